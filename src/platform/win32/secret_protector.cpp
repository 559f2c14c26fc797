/*
 * Turns a secret into storable text and back. protect seals it with DPAPI, encodes the bytes as
 * base64 and puts the marker in front; unprotect undoes these steps in reverse. Text without the
 * marker comes back from unprotect unchanged, while marked text that cannot be decoded or opened
 * gives nullopt.
 */
#include <array>

#include "platform/platform.h"
#include "platform/win32/dpapi.h"

namespace nimbrel::platform {
namespace {

// The same marker as elsewhere: a value sealed on another system is then recognised and refused, never
// mistaken for a plain credential.
constexpr std::string_view kMarker = "nblsec1:";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64encode(std::string_view data) {
    std::string out;
    out.reserve(4 * ((data.size() + 2) / 3));
    for (size_t i = 0; i < data.size(); i += 3) {
        // Missing bytes count as zero bits and show as '='. The single byte 0x4D gives n =
        // 0x4D0000, so indexes 19 and 16, and the text "TQ==".
        uint32_t n = static_cast<uint8_t>(data[i]) << 16;
        if (i + 1 < data.size()) n |= static_cast<uint8_t>(data[i + 1]) << 8;
        if (i + 2 < data.size()) n |= static_cast<uint8_t>(data[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::optional<std::string> b64decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    value.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int>(i);
    std::string out;
    out.reserve(3 * text.size() / 4);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t n = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding is accepted only in the last two places of the final group; any other
            // character after it is refused below. "TQ==" ends with pad 2 and n = 0x4D0000, so
            // only the byte 0x4D is written.
            if (c == '=' && last && j >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            int v = value[static_cast<uint8_t>(c)];
            if (v < 0 || pad > 0) return std::nullopt;
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace

// DPAPI binds the value to the signed-in account; there is no key file to keep.
struct SecretProtector::Impl {};

SecretProtector::SecretProtector(std::filesystem::path) : impl_(std::make_unique<Impl>()) {}

SecretProtector::~SecretProtector() = default;

bool SecretProtector::is_protected(std::string_view stored) {
    // substr stops at the end of a shorter text, which then simply compares unequal.
    return stored.substr(0, kMarker.size()) == kMarker;
}

std::string SecretProtector::protect(std::string_view plain) const {
    // An empty result therefore means either an empty secret or a failed sealing; the caller tells
    // them apart by its own input.
    if (plain.empty()) return {};
    auto sealed = win32::dpapi_protect(plain);
    if (!sealed) return {};
    return std::string(kMarker) + b64encode(*sealed);
}

std::optional<std::string> SecretProtector::unprotect(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    auto blob = b64decode(stored.substr(kMarker.size()));
    // The marker alone decodes to nothing and is refused before DPAPI is asked.
    if (!blob || blob->empty()) return std::nullopt;
    return win32::dpapi_unprotect(*blob);
}

}  // namespace nimbrel::platform
