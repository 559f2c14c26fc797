// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/trust_store.h"

namespace nimbrel::platform {

namespace {

// A root limited to other purposes (code signing, mail) must not vouch for a server. No usage list at all
// means every purpose.
bool serves_server_auth(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return GetLastError() == CRYPT_E_NOT_FOUND;
    std::vector<unsigned char> buf(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
    if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
    if (usage->cUsageIdentifier == 0) return GetLastError() == CRYPT_E_NOT_FOUND;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> system_root_certificates() {
    std::vector<std::string> out;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return out;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
         cert = CertEnumCertificatesInStore(store, cert)) {
        if (!(cert->dwCertEncodingType & X509_ASN_ENCODING) || !serves_server_auth(cert)) continue;
        out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return out;
}

}  // namespace nimbrel::platform
