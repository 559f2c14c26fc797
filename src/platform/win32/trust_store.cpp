// clang-format off
// The chain parameters' later fields (the URL retrieval time-out) are declared only on request.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/trust_store.h"
#include "platform/win32/wide_text.h"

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

// Fetching a root on demand, or an issuer named by the server's certificate, waits at most this long.
constexpr DWORD URL_RETRIEVAL_MS = 15000;

#ifndef CERT_TRUST_IS_EXPLICIT_DISTRUST
#define CERT_TRUST_IS_EXPLICIT_DISTRUST 0x04000000
#endif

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

std::optional<bool> system_trusts_server_chain(const std::vector<std::string>& chain, const std::string& host) {
    if (chain.empty()) return false;
    // The certificates the server sent, for the chain engine to find its intermediates among.
    HCERTSTORE sent = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!sent) return false;
    PCCERT_CONTEXT leaf = nullptr;
    for (size_t i = 0; i < chain.size(); ++i) {
        const bool added = CertAddEncodedCertificateToStore(
            sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[i].data()),
            static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf : nullptr);
        if (!added && i == 0) {
            CertCloseStore(sent, 0);
            return false;
        }
    }
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    para.dwUrlRetrievalTimeout = URL_RETRIEVAL_MS;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // The current user's engine, the one Windows' own TLS uses: it installs on-demand roots while it builds.
    bool trusted = CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built) && built;
    if (trusted) {
        std::wstring name = win32::widen(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.empty() ? nullptr : name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        // The SSL policy fails an untrusted or distrusted root, a wrong purpose, an expired certificate and a
        // wrong name; a certificate of the Disallowed store is refused whatever the policy says.
        trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status) &&
                  status.dwError == 0 && !(built->TrustStatus.dwErrorStatus & CERT_TRUST_IS_EXPLICIT_DISTRUST);
    }
    if (built) CertFreeCertificateChain(built);
    CertFreeCertificateContext(leaf);
    CertCloseStore(sent, 0);
    return trusted;
}

}  // namespace nimbrel::platform
