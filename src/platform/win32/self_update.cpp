// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/self_update.h"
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

// How long a signature check waits for a revocation server that the system's cache cannot answer for. Behind a
// proxy that blocks those lookups the system's own retrieval would wait for minutes at every start and install.
constexpr auto REVOCATION_WAIT = std::chrono::seconds(15);

enum class Revocation { cache_only, online, none };

struct Verdict {
    LONG status = TRUST_E_NOSIGNATURE;
    CertPtr signer;
};

// One Authenticode check of `path`: signature and chain always, revocation of the whole chain as `revocation` says.
Verdict verify_once(const std::wstring& path, Revocation revocation) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = revocation == Revocation::none ? WTD_REVOKE_NONE : WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = revocation == Revocation::none ? WTD_REVOCATION_CHECK_NONE : WTD_REVOCATION_CHECK_CHAIN;
    if (revocation == Revocation::cache_only) data.dwProvFlags |= WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    Verdict verdict;
    verdict.status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (verdict.status == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* sgnr = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
        if (cert && cert->pCert) verdict.signer.reset(CertDuplicateCertificateContext(cert->pCert));
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

// The revocation status could not be learnt (no cached answer, server unreachable or blocked); a revoked
// certificate is a different status and is never taken for this.
bool revocation_unknown(LONG status) {
    return status == static_cast<LONG>(CERT_E_REVOCATION_FAILURE) ||
           status == static_cast<LONG>(CRYPT_E_REVOCATION_OFFLINE) ||
           status == static_cast<LONG>(CRYPT_E_NO_REVOCATION_CHECK);
}

// Cache first. A status the cache cannot give is looked up on a thread of its own and waited for at most
// REVOCATION_WAIT; a thread still waiting for its server after that is left to end on its own. When the status
// stays unknown, the signature and chain still have to be good, checked without revocation: an unreachable
// revocation server must not refuse every update, while a revoked certificate always does.
Verdict verify(const std::wstring& path) {
    Verdict cached = verify_once(path, Revocation::cache_only);
    if (!revocation_unknown(cached.status)) return cached;
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Verdict verdict;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, path] {
            Verdict online = verify_once(path, Revocation::online);
            std::lock_guard lock(lookup->mu);
            lookup->verdict = std::move(online);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
        std::unique_lock lock(lookup->mu);
        if (lookup->cv.wait_for(lock, REVOCATION_WAIT, [&] { return lookup->done; }) &&
            !revocation_unknown(lookup->verdict.status))
            return std::move(lookup->verdict);
    } catch (const std::system_error&) {
        // No thread for the lookup: the status stays unknown.
    }
    return verify_once(path, Revocation::none);
}

// The certificate that signed `file`, once its Authenticode signature and chain are good and no certificate of the
// chain is known to be revoked.
CertPtr verified_signer(const std::filesystem::path& file, std::string* why) {
    Verdict verdict = verify(file.wstring());
    if (!verdict.signer && why) {
        const LONG status = verdict.status == ERROR_SUCCESS ? TRUST_E_NOSIGNATURE : verdict.status;
        if (status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN)
            *why = "файл не подписан: " + win32::narrow(file.filename().wstring());
        else
            *why = "подпись файла недействительна (" + hex_status(status) +
                   "): " + win32::narrow(file.filename().wstring());
    }
    return std::move(verdict.signer);
}

// The running program's file does not change while it runs: its signer is checked once per process, so an install
// does not wait for the same revocation lookup again.
CertPtr running_signer(const std::filesystem::path& exe, std::string* why) {
    static std::mutex mu;
    static bool checked = false;
    static CertPtr signer;
    static std::string reason;
    std::lock_guard lock(mu);
    if (!checked) {
        signer = verified_signer(exe, &reason);
        checked = true;
    }
    if (!signer) {
        if (why) *why = reason;
        return {};
    }
    return CertPtr(CertDuplicateCertificateContext(signer.get()));
}

CertPtr signer_of(const std::filesystem::path& file, std::string* why) {
    std::error_code ec;
    const std::filesystem::path exe = executable_path();
    if (!exe.empty() && std::filesystem::equivalent(file, exe, ec)) return running_signer(exe, why);
    return verified_signer(file, why);
}

}  // namespace

std::filesystem::path self_update_target() {
    auto exe = executable_path();
    if (exe.empty()) return {};
    // Only a published (signed) build replaces itself; a development build never swaps its own file.
    return running_signer(exe, nullptr) ? exe : std::filesystem::path();
}

std::filesystem::path self_update_file() {
    return executable_path();
}

bool verify_same_publisher(const std::filesystem::path& file, const std::filesystem::path& running, std::string* why) {
    CertPtr incoming = verified_signer(file, why);
    if (!incoming) return false;
    CertPtr ours = signer_of(running, why);
    if (!ours) return false;
    // The publisher is the subject: a renewed certificate of the same publisher must still be accepted.
    if (!CertCompareCertificateName(X509_ASN_ENCODING, &incoming->pCertInfo->Subject, &ours->pCertInfo->Subject)) {
        if (why) *why = "файл подписан другим издателем";
        return false;
    }
    return true;
}

}  // namespace nimbrel::platform
