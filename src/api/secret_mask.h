// Keeps credentials out of every text that leaves the client: log lines, `error` texts, crash-log entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::api {

inline constexpr std::string_view MASK = "***";

// `text` with each of the given secrets (as written, percent-encoded or form-encoded) replaced by MASK, and then
// with the values of credential-bearing parts replaced as well, even when the secret itself is not known here:
// "Bearer …", header lines (Authorization, X-API-KEY, X-AGENT-TOKEN, Cookie), query or form parameters and
// JSON string fields whose names speak of a token, key, password or secret.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets = {});

// True for header, parameter and field names that carry credentials ("X-API-KEY", "refresh_token", "password").
bool names_a_secret(std::string_view name);

}  // namespace nimbrel::api
