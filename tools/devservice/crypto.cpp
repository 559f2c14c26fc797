/*
 * Produces and checks the hex-encoded secrets of the service on top of OpenSSL: random tokens,
 * SHA-256 digests, HMACs and salted password hashes. Raw bytes are turned into text by one
 * lower-case encoder, and password checking decodes that text again before deriving a fresh hash
 * to compare. The functions share no state, only the size and iteration constants. A failing
 * random generator or key derivation throws std::runtime_error, while a malformed stored hash just
 * counts as a failed check.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace nimbrel::devservice {
namespace {

// Affects new hashes only: verify_password() takes the count from the stored text, so hashes made
// with another value still verify.
constexpr int kPbkdf2Iterations = 120000;
constexpr size_t kSaltBytes = 16;
// Part of the stored format: verify_password() rejects a hash of another length, so changing this
// invalidates the passwords already stored.
constexpr size_t kHashBytes = 32;

std::string to_hex(const unsigned char* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Accepts either letter case; "7f" becomes 7 << 4 | 15 = 127. Empty input succeeds with no bytes.
// After a false return `out` may hold the bytes decoded before the bad digit.
bool from_hex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int iterations) {
    std::vector<unsigned char> out(kHashBytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

}  // namespace

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    return to_hex(buf.data(), buf.size());
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return to_hex(digest, sizeof digest);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &len);
    return to_hex(digest, len);
}

// CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
// first.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A new salt for each call gives equal passwords different hashes. With the present constants the
// text has 14 + 6 + 1 + 32 + 1 + 64 = 118 characters.
std::string hash_password(std::string_view password) {
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    auto hash = pbkdf2(password, salt, kPbkdf2Iterations);
    return "pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" + to_hex(salt.data(), salt.size()) + "$" +
           to_hex(hash.data(), hash.size());
}

bool verify_password(std::string_view password, std::string_view stored) {
    // Format: pbkdf2-sha256$ITER$SALT$HASH
    constexpr std::string_view prefix = "pbkdf2-sha256$";
    if (stored.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = stored.substr(prefix.size());
    size_t d1 = rest.find('$');
    if (d1 == std::string_view::npos) return false;
    size_t d2 = rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    int iterations = 0;
    for (char c : rest.substr(0, d1)) {
        // The limit is tested before the multiplication, so the value peaks at 10000000 * 10 + 9 =
        // 100000009 and cannot overflow an int.
        if (c < '0' || c > '9' || iterations > 10000000) return false;
        iterations = iterations * 10 + (c - '0');
    }
    if (iterations <= 0) return false;
    std::vector<unsigned char> salt, expected;
    // For "120000$ab$cd", d1 is 6 and d2 is 9, so the salt is the 2 characters from 7. A further
    // '$' would land in the hash part and fail as a non-hex digit.
    if (!from_hex(rest.substr(d1 + 1, d2 - d1 - 1), salt) || !from_hex(rest.substr(d2 + 1), expected)) return false;
    if (expected.size() != kHashBytes) return false;
    auto actual = pbkdf2(password, salt, iterations);
    return CRYPTO_memcmp(actual.data(), expected.data(), kHashBytes) == 0;
}

}  // namespace nimbrel::devservice
