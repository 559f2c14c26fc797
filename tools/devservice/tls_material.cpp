/*
 * Creates a small private CA and a server certificate signed by it, stores them as PEM files, and
 * loads the server pair into an OpenSSL context. ensure_tls_material has to succeed first, because
 * it fills in the paths that create_server_context reads. Keys and certificates are made in memory
 * before anything is written, so a failure to generate them leaves the folder as it was. Existing
 * files are reused without being parsed; a damaged one shows up only when the context is created.
 */
#include "tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::devservice {
namespace {

// One deleter with an overload per OpenSSL type, so the smart pointers release each object with
// its matching function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// Three years of 365 days, 94608000 seconds. Nothing here renews a certificate when that time is
// over.
constexpr long kValiditySeconds = 3L * 365 * 24 * 3600;

KeyPtr make_key() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the subject and issuer from which key identifiers are derived.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension made here must be freed on success as well as
    // on failure.
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes the certificate self-signed. The order matters: the public key is set before
// the extensions because the subject key identifier is a hash of it, and signing comes last
// because the signature covers everything else.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so that the serial is a positive number of at most 16 bytes; a first byte
    // of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starts an hour in the past, so a client whose clock runs slightly behind still accepts a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbrel dev service"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (is_ca) {
        // A path length of 0 lets this CA sign server certificates but no further CA below it.
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these names, so a connection by any other address or name
        // fails verification.
        ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
        // Copied from the issuer's subject key identifier, and an error if it has none; the CA
        // branch above adds one.
        ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// Writes through a file created with mode `mode` so a private key is never readable by others, not even briefly.
bool write_pem(const std::filesystem::path& path, mode_t mode, const std::function<bool(BIO*)>& writer) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<BIO, Free> bio(BIO_new_fp(f, BIO_CLOSE));
    if (!bio) {
        std::fclose(f);
        return false;
    }
    bool ok = writer(bio.get());
    // Closes the file through the BIO, which owns it, and so flushes the data before the rename
    // makes it visible.
    bio.reset();
    std::error_code ec;
    if (ok) std::filesystem::rename(tmp, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

bool ensure_tls_material(const std::filesystem::path& dir, TlsMaterial& out, std::string& error) {
    out.ca_cert = dir / "ca.pem";
    out.server_cert = dir / "server.pem";
    out.server_key = dir / "server.key";
    std::error_code ec;
    // The CA key is not part of this test, since serving needs only these three files. If one of
    // them is missing, all are made anew, including the CA, and clients must then trust the new
    // ca.pem.
    if (std::filesystem::exists(out.ca_cert, ec) && std::filesystem::exists(out.server_cert, ec) &&
        std::filesystem::exists(out.server_key, ec)) {
        return true;
    }
    KeyPtr ca_key = make_key();
    KeyPtr server_key = make_key();
    if (!ca_key || !server_key) {
        error = "cannot generate keys";
        return false;
    }
    CertPtr ca = make_cert(ca_key.get(), "Nimbrel dev service CA", nullptr, nullptr, true);
    if (!ca) {
        error = "cannot create the CA certificate";
        return false;
    }
    CertPtr server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    if (!server) {
        error = "cannot create the server certificate";
        return false;
    }
    // The chain stops at the first failed write. In a fresh folder ca.pem appears last, so an
    // interrupted run fails the test above and the next start begins again.
    bool ok =
        write_pem(dir / "ca.key", 0600,
                  [&](BIO* b) {
                      return PEM_write_bio_PrivateKey(b, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                  }) &&
        write_pem(out.server_key, 0600,
                  [&](BIO* b) {
                      return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                  }) &&
        write_pem(
            out.server_cert, 0644,
            [&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1 && PEM_write_bio_X509(b, ca.get()) == 1; }) &&
        write_pem(out.ca_cert, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    if (!ok) {
        error = "cannot write certificate files in " + dir.string();
        return false;
    }
    return true;
}

// The caller owns the returned context and releases it with SSL_CTX_free.
SSL_CTX* create_server_context(const TlsMaterial& material, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "SSL_CTX_new failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // The chain file must hold the server certificate first and the CA after it, as written above.
    // The last check catches a key that does not belong to the certificate.
    if (SSL_CTX_use_certificate_chain_file(ctx, material.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, material.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        error = "cannot load " + material.server_cert.string() + " / " + material.server_key.string();
        return nullptr;
    }
    return ctx;
}

}  // namespace nimbrel::devservice
