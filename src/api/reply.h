// The value every service call returns instead of failing.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace nimbrel::api {

using Json = nlohmann::ordered_json;

// `status` is the HTTP status, or 0 when no response arrived; `body` is always a JSON object.
struct Reply {
    int status = 0;
    Json body = Json::object();
};

// A sink for one line of text; may be empty, then lines are dropped.
using Logger = std::function<void(const std::string&)>;

}  // namespace nimbrel::api
