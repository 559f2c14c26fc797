// The server list: the account API first, the public API with the user's key when that yields nothing.
#include "api/api_client.h"
#include "api/http_transport.h"
#include "api/server_list.h"
#include "api/url.h"
#include "core/constants.h"

namespace nimbrel::api {

namespace {

// Gets the server list from the account API and, when that gives no entries, from the public API,
// then passes whatever was found to normalize_servers. A failed call, a status other than 200, a
// missing `servers` array and an empty one all lead to the second request. If that fails too, the
// list being normalized is empty.
Json non_empty_list(const Json& object, const char* key) {
    if (!object.is_object()) return Json::array();
    auto it = object.find(key);
    return (it != object.end() && it->is_array()) ? *it : Json::array();
}

}  // namespace

std::vector<Json> ApiClient::fetch_servers(const std::string& api_key) {
    Json raw = Json::array();
    Reply primary = request("GET", "servers", std::nullopt, 15);
    if (primary.status == 200) raw = non_empty_list(primary.body, "servers");

    if (raw.empty()) {
        HttpRequest req;
        req.url = PUBLIC_API() + "?action=get-servers";
        req.headers = {
            {"User-Agent", std::string(USER_AGENT)}, {"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
        // Without a key the public request still goes out, only without credentials. The key is
        // encoded for the query but sent as it stands in the header.
        if (!api_key.empty()) {
            req.url += "&api_key=" + form_encode(api_key);
            req.headers.emplace_back("X-API-KEY", api_key);
        }
        req.timeout = 15;
        HttpResponse res = send(req, {api_key});
        const std::string prefix = "Список серверов (резервный путь): ";
        if (!res.ok) {
            log(prefix + res.error);
        } else if (res.status == 200) {
            // Both shapes are accepted: a bare array, or an object holding it under `servers`.
            Json parsed = parse_answer(res.body);
            if (parsed.is_discarded())
                log(prefix + "ответ сервера не является JSON", {api_key});
            else
                raw = parsed.is_array() ? parsed : non_empty_list(parsed, "servers");
        }
    }
    return normalize_servers(raw);
}

}  // namespace nimbrel::api
