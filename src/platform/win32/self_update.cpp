// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <cstdio>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace nimbrel::platform {

namespace {

struct CertDeleter {
    void operator()(const CERT_CONTEXT* c) const {
        if (c) CertFreeCertificateContext(c);
    }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

std::string hex_status(LONG status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(status));
    return buf;
}

// The certificate that signed `file`, once its Authenticode signature, chain and revocation status are good.
CertPtr verified_signer(const std::filesystem::path& file, std::string* why) {
    std::wstring path = file.wstring();
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    CertPtr signer;
    if (status == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* sgnr = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
        if (cert && cert->pCert) signer.reset(CertDuplicateCertificateContext(cert->pCert));
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (!signer && why) {
        if (status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN)
            *why = "файл не подписан: " + win32::narrow(file.filename().wstring());
        else
            *why = "подпись файла недействительна (" + hex_status(status) +
                   "): " + win32::narrow(file.filename().wstring());
    }
    return signer;
}

}  // namespace

std::filesystem::path self_update_target() {
    auto exe = executable_path();
    if (exe.empty()) return {};
    // Only a published (signed) build replaces itself; a development build never swaps its own file.
    return verified_signer(exe, nullptr) ? exe : std::filesystem::path();
}

bool verify_same_publisher(const std::filesystem::path& file, const std::filesystem::path& running, std::string* why) {
    CertPtr incoming = verified_signer(file, why);
    if (!incoming) return false;
    CertPtr ours = verified_signer(running, why);
    if (!ours) return false;
    // The publisher is the subject: a renewed certificate of the same publisher must still be accepted.
    if (!CertCompareCertificateName(X509_ASN_ENCODING, &incoming->pCertInfo->Subject, &ours->pCertInfo->Subject)) {
        if (why) *why = "файл подписан другим издателем";
        return false;
    }
    return true;
}

}  // namespace nimbrel::platform
