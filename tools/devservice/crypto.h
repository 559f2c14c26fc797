#pragma once

#include <string>
#include <string_view>

namespace nimbrel::devservice {

// Random bytes from OpenSSL's CSPRNG, hex-encoded (2 characters per byte).
std::string random_hex(size_t bytes);

std::string sha256_hex(std::string_view data);

// Lower-case hex HMAC-SHA-256 of `data` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Salted PBKDF2-HMAC-SHA-256, stored as "pbkdf2-sha256$iterations$salt_hex$hash_hex".
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace nimbrel::devservice
