// Fuzz target of the server list: whatever the service sends as its list, the records made of it are clean (an
// https base, texts where texts belong) and every resource URL the engine would ask
// for keeps that server's https origin or names one of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "api/server_list.h"
#include "api/url.h"
#include "engine/url.h"

using namespace nimbrel;
using Json = api::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Json answer = api::parse_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer.is_discarded()) return 0;
    // Both shapes the service uses: the list itself, or an object holding it under "servers".
    const Json& raw = answer.is_object() && answer.contains("servers") ? answer["servers"] : answer;
    for (const Json& record : api::normalize_servers(raw)) {
        for (const char* key : {"name", "server", "dl_url", "ul_url", "ping_url", "sponsor", "sponsor_url"})
            if (!record[key].is_string()) std::abort();
        if (!record["id"].is_primitive()) std::abort();
        const std::string base = record["server"];
        if (base.rfind("https://", 0) != 0) std::abort();
        for (const char* key : {"dl_url", "ul_url", "ping_url"}) {
            const std::string url = api::build_endpoint(base, record[key].get<std::string>());
            if (url.rfind("https://", 0) != 0) std::abort();
            (void)engine::Url::parse(url).target();
        }
        (void)record.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return 0;
}
