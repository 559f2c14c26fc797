#include "api/server_list.h"

#include <set>
#include <string>
#include <utility>

#include "api/text.h"
#include "api/url.h"
#include "core/config.h"

namespace nimbrel::api {

namespace {

// The field's text, or `fallback` when it is absent, null, false, zero or empty.
std::string text_or(const Json& entry, const char* key, const std::string& fallback) {
    auto it = entry.find(key);
    if (it == entry.end() || !core::truthy(*it)) return fallback;
    return text_of(*it);
}

}  // namespace

std::vector<Json> normalize_servers(const Json& raw) {
    std::vector<Json> records;
    if (!raw.is_array()) return records;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& entry : raw) {
        if (!entry.is_object()) continue;
        std::string base = text_or(entry, "server_url", "");
        base = trim(base.empty() ? text_or(entry, "host", "") : base);
        if (base.empty()) continue;
        base = normalize_base_url(base);
        // "http://" alone or a path with no host names no server: every URL made from it would be broken.
        constexpr size_t HOST_AT = std::string_view("https://").size();
        if (base.size() == HOST_AT || std::string_view("/?#").find(base[HOST_AT]) != std::string_view::npos) continue;
        if (!seen.emplace(base, text_or(entry, "name", "")).second) continue;

        // An id is kept as sent (0 and "" are real identifiers); only a missing or non-scalar one is null.
        auto id = entry.find("id");
        Json record = Json::object();
        record["id"] = (id != entry.end() && id->is_primitive()) ? *id : Json(nullptr);
        record["name"] = text_or(entry, "name", DEFAULT_SERVER_NAME);
        record["server"] = base;
        record["dl_url"] = text_or(entry, "dl_url", DEFAULT_DL_URL);
        record["ul_url"] = text_or(entry, "ul_url", DEFAULT_UL_URL);
        record["ping_url"] = text_or(entry, "ping_url", DEFAULT_PING_URL);
        record["sponsor"] = text_or(entry, "sponsor_name", "");
        record["sponsor_url"] = text_or(entry, "sponsor_url", "");
        record["ping"] = -1.0;
        record["jitter"] = -1.0;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace nimbrel::api
