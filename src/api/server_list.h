// Turns whatever list of servers the service sent into clean server records.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace nimbrel::api {

using Json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_SERVER_NAME = "Сервер";
inline constexpr const char* DEFAULT_DL_URL = "garbage.php";
inline constexpr const char* DEFAULT_UL_URL = "empty.php";
inline constexpr const char* DEFAULT_PING_URL = "empty.php";

// Server records (`id`, `name`, `server`, `dl_url`, `ul_url`, `ping_url`, `sponsor`, `sponsor_url`, `ping`,
// `jitter`) in the order received. Elements that are not objects or name no base address are dropped, and so is
// every repeat of an (https base, name) pair. A `raw` that is not an array gives an empty list.
std::vector<Json> normalize_servers(const Json& raw);

}  // namespace nimbrel::api
