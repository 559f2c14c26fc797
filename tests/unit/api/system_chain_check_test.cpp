// When OpenSSL cannot reach a root it loaded, the system's chain engine is asked, and only then; its "no", or no
// engine at all, leaves the chain refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/system_chain_check.h"

namespace {

using nimbrel::api::SystemChainCheck;
using nimbrel::api::verify_server_chain;

// Deleters that let unique_ptr release OpenSSL objects through OpenSSL's own free functions.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Makes a fresh P-256 key pair, owned by the caller. Root, intermediate and server each get their
// own.
Key new_key() {
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Adds one X.509v3 extension, given in OpenSSL's text notation. The ASSERT leaves only this
// function, so the caller goes on building its certificate after a failure.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Tells the extension code which certificates are issuer and subject, for values that are
    // derived from them.
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    // X509_add_ext stores a copy, at the end because of the -1, so ext still belongs to this
    // function and is freed next.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (itself when null), valid from `from` to `to` seconds from now.
Cert make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long from = -3600,
               long to = 86400) {
    // Shared by all calls, so no two certificates of a run carry the same serial number.
    static long serial = 1;
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Chain building matches this name against the subject of the candidate issuer; a self-signed
    // root names itself.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    // OpenSSL accepts a certificate as an issuer only if it is marked as a CA, which root and
    // intermediate need and the server certificate must not have.
    add_ext(cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // The DNS name that the host check in the test below is matched against.
    if (!ca) add_ext(cert.get(), issuer, NID_subject_alt_name, "DNS:speed.example");
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

// Returns the DER bytes of a certificate. With a null out pointer i2d_X509 allocates the buffer
// itself, so it has to be released with OPENSSL_free after the copy.
std::string der(X509* cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return s;
}

TEST(SystemChainCheck, TheSystemIsAskedOnlyWhenOpenSslCannotReachARoot) {
    Key root_key = new_key(), mid_key = new_key(), leaf_key = new_key();
    Cert root = make_cert("Test Root", root_key.get(), nullptr, nullptr, true);
    Cert mid = make_cert("Test Intermediate", mid_key.get(), root.get(), root_key.get(), true);
    Cert leaf = make_cert("speed.example", leaf_key.get(), mid.get(), mid_key.get(), false);
    // Valid from two hours ago until one hour ago, with the same key and issuer as leaf, so only
    // the dates tell them apart.
    Cert expired = make_cert("speed.example", leaf_key.get(), mid.get(), mid_key.get(), false, -7200, -3600);

    // Each row sets up the store, the certificate and the system's answer, then gives the expected
    // outcome. In the last row the system would say yes, but it must not be asked: expiry is a
    // different error from a root that cannot be reached, and a yes must not cover it.
    struct Case {
        const char* name;
        bool root_loaded;
        bool leaf_expired;
        std::optional<bool> system;  // the system's verdict
        bool asked;
        int result;
        int error;
    } cases[] = {
        {"a loaded root: OpenSSL's answer", true, false, false, false, 1, X509_V_OK},
        {"no loaded root, the system trusts the chain", false, false, true, true, 1, X509_V_OK},
        {"no loaded root, the system refuses", false, false, false, true, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"no loaded root, no chain engine", false, false, std::nullopt, true, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"an expired certificate under a loaded root is no missing root", true, true, true, false, 0,
         X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so a root loaded for one does not carry over to the next.
        // Adding root takes a reference of its own, and the Cert above stays valid.
        X509_STORE* store = X509_STORE_new();
        if (c.root_loaded) X509_STORE_add_cert(store, root.get());
        X509* server = c.leaf_expired ? expired.get() : leaf.get();
        STACK_OF(X509)* sent = sk_X509_new_null();
        sk_X509_push(sent, server);  // as a TLS handshake hands it over: the server's own first
        sk_X509_push(sent, mid.get());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, server, sent), 1);
        // Sets the name OpenSSL checks the certificate against; the same name is expected to reach
        // the system check as its host.
        X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "speed.example", 0);

        bool asked = false;
        std::vector<std::string> chain_seen;
        std::string host_seen;
        // Takes the place of the system's chain engine: it records what it was given and returns
        // the verdict of the row, where nullopt means there is no engine.
        SystemChainCheck check = [&](const std::vector<std::string>& chain, const std::string& host) {
            asked = true;
            chain_seen = chain;
            host_seen = host;
            return c.system;
        };
        EXPECT_EQ(verify_server_chain(ctx, check), c.result);
        // The error has to agree with the result: a yes from the system also clears the missing
        // issuer error to X509_V_OK.
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), c.error);
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            // The system gets the chain as DER, server certificate first and then the
            // intermediate, in the order it was sent.
            EXPECT_EQ(chain_seen, (std::vector<std::string>{der(server), der(mid.get())}));
            EXPECT_EQ(host_seen, "speed.example");
        }
        // The context goes first, since it refers to the stack and the store without owning them.
        // sk_X509_free releases only the stack, not the certificates, which belong to the Cert
        // variables.
        X509_STORE_CTX_free(ctx);
        sk_X509_free(sent);
        X509_STORE_free(store);
    }
}

}  // namespace
