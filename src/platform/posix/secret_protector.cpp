/*
 * Seals texts with AES-256-GCM and stores them as a marker followed by the base64 of nonce,
 * ciphertext and tag. protect creates the key file on first use, while unprotect only reads it,
 * since a fresh key could open nothing sealed earlier. Once loaded, the key is kept in Impl under
 * a mutex and the file is not read again. Losing the key file makes the values sealed with it
 * unreadable.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace nimbrel::platform {
namespace {

constexpr std::string_view kMarker = "nblsec1:";
constexpr const char* kKeyFile = ".nbl_key";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::string b64encode(const unsigned char* data, size_t len) {
    // Four characters for each started group of three bytes: 29 bytes give 4 * ((29 + 2) / 3) =
    // 40. The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((len + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::optional<std::string> b64decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut here: 40 characters
    // ending in one '=' decode to 30 bytes, of which 29 are kept.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// read may return less than asked, hence the loop; an early end of the file is a failure, so a
// short key is not used.
bool read_exact(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = ::read(fd, buf + got, len - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

struct SecretProtector::Impl {
    std::filesystem::path key_path;
    std::mutex mu;
    std::optional<std::array<unsigned char, kKeyLen>> key;

    // Loads the key, creating it (0600, exclusive create so two processes agree on one) when missing.
    const std::array<unsigned char, kKeyLen>* load_key(bool create) {
        std::lock_guard lock(mu);
        // Once set, the key is not replaced, so the pointer returned stays valid after the mutex
        // is released, for as long as Impl lives.
        if (key) return &*key;
        std::array<unsigned char, kKeyLen> k{};
        int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = read_exact(fd, k.data(), k.size());
            ::close(fd);
            // A key file that is too short gives no key rather than a new one, and is left as it
            // is.
            if (!ok) return nullptr;
            key = k;
            return &*key;
        }
        if (!create) return nullptr;
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return nullptr;
        std::filesystem::path tmp = key_path;
        tmp += ".tmp" + std::to_string(::getpid());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        // The key is written and flushed before link gives it its final name, so another process
        // cannot read it half-written.
        bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
        ::close(fd);
        // link() fails when another process created the key first; then that key wins.
        if (ok && ::link(tmp.c_str(), key_path.c_str()) != 0) ok = false;
        ::unlink(tmp.c_str());
        // Reached after a failed write as well as a lost race: a key already in place replaces the
        // one made here, and with none there the call fails.
        if (!ok) {
            fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return nullptr;
            ok = read_exact(fd, k.data(), k.size());
            ::close(fd);
            if (!ok) return nullptr;
        }
        key = k;
        return &*key;
    }
};

SecretProtector::SecretProtector(std::filesystem::path key_dir) : impl_(std::make_unique<Impl>()) {
    impl_->key_path = std::move(key_dir) / kKeyFile;
}

SecretProtector::~SecretProtector() = default;

bool SecretProtector::is_protected(std::string_view stored) {
    return stored.substr(0, kMarker.size()) == kMarker;
}

std::string SecretProtector::protect(std::string_view plain) const {
    if (plain.empty()) return {};
    const auto* key = impl_->load_key(true);
    if (!key) return {};
    // GCM adds no padding, so the ciphertext is as long as the text: 5 bytes make a blob of 12 + 5
    // + 16 = 33.
    std::string blob(kNonceLen + plain.size() + kTagLen, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    auto* ct = nonce + kNonceLen;
    // Each call needs a new nonce, because repeating one under the same key breaks GCM; it also
    // makes equal texts seal differently.
    if (RAND_bytes(nonce, kNonceLen) != 1) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return {};
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, ct + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    return std::string(kMarker) + b64encode(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
}

std::optional<std::string> SecretProtector::unprotect(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    auto blob = b64decode(stored.substr(kMarker.size()));
    // Fewer than 28 bytes cannot hold nonce and tag, and the subtraction for `ct_len` would wrap
    // around.
    if (!blob || blob->size() < kNonceLen + kTagLen) return std::nullopt;
    const auto* key = impl_->load_key(false);
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob->data());
    const auto* ct = nonce + kNonceLen;
    size_t ct_len = blob->size() - kNonceLen - kTagLen;
    std::string plain(ct_len, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0;
    unsigned char tag[kTagLen];
    std::memcpy(tag, ct + ct_len, kTagLen);
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                static_cast<int>(ct_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The tag is checked only in EVP_DecryptFinal_ex, after `plain` has been filled, so the text
    // must not be returned unless every step succeeded.
    if (!ok) return std::nullopt;
    return plain;
}

}  // namespace nimbrel::platform
