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

// The reply pair for a received answer: the JSON object as sent (its `error` text masked), any other JSON value
// under `data`, and a body that is not JSON as `error` (its first 300 characters, or "HTTP <status>" when empty).
// `secrets` are the credentials the request carried, masked wherever they are echoed.
Reply reply_from_answer(int status, std::string_view body, const std::vector<std::string>& secrets = {});

// Status 200 with `success` = true: how the service says an operation was carried out.
bool reports_success(const Reply& reply);

// A sink for one line of text; may be empty, then lines are dropped.
using Logger = std::function<void(const std::string&)>;

}  // namespace nimbrel::api
