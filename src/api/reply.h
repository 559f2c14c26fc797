// The value every service call returns instead of failing.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::api {

using Json = nlohmann::ordered_json;

// `status` is the HTTP status, or 0 when no response arrived; `body` is always a JSON object.
struct Reply {
    int status = 0;
    Json body = Json::object();
};

// Deeper nesting than any answer of the service needs; deeper input is treated as malformed, so no recursive
// walk over a parsed value (copy, dump, comparison) can run out of stack.
inline constexpr size_t MAX_JSON_DEPTH = 128;

// The JSON value of a received text, or a discarded value when the text is not JSON or nests deeper than
// MAX_JSON_DEPTH.
Json parse_answer(std::string_view text);

// A text the service sent (an `error`, say), cut to MAX_SERVER_TEXT characters and with its secrets masked.
inline constexpr size_t MAX_SERVER_TEXT = 2000;
std::string server_text(std::string_view text, const std::vector<std::string>& secrets = {});

// The reply pair for a received answer: the JSON object as sent (its `error` text as a server text), any other JSON
// value under `data`, and a body that is not JSON as `error` (its first 300 characters, or "HTTP <status>" when
// empty).
// `secrets` are the credentials the request carried, masked wherever they are echoed.
Reply reply_from_answer(int status, std::string_view body, const std::vector<std::string>& secrets = {});

// Status 200 with `success` = true: how the service says an operation was carried out.
bool reports_success(const Reply& reply);

// A sink for one line of text; may be empty, then lines are dropped.
using Logger = std::function<void(const std::string&)>;

}  // namespace nimbrel::api
