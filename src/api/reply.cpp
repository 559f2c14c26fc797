#include "api/reply.h"

#include "api/secret_mask.h"
#include "api/text.h"
#include "core/files.h"

namespace nimbrel::api {

Json parse_answer(std::string_view text) {
    if (core::json_nests_deeper_than(text, MAX_JSON_DEPTH)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

std::string server_text(std::string_view text, const std::vector<std::string>& secrets) {
    // Masked before the final cut, so a secret straddling the cut cannot leave a visible prefix.
    return first_chars(mask_secrets(first_chars(text, 2 * MAX_SERVER_TEXT), secrets), MAX_SERVER_TEXT);
}

Reply reply_from_answer(int status, std::string_view body, const std::vector<std::string>& secrets) {
    Reply reply{status, Json::object()};
    Json parsed = parse_answer(body);
    if (parsed.is_discarded()) {
        // The page is the only hint of what went wrong (a proxy's error page, say); it may echo what was sent.
        reply.body = Json{
            {"error", body.empty() ? "HTTP " + std::to_string(status) : first_chars(server_text(body, secrets), 300)}};
    } else if (parsed.is_object()) {
        reply.body = std::move(parsed);
        auto err = reply.body.find("error");
        if (err != reply.body.end() && err->is_string()) *err = server_text(err->get<std::string>(), secrets);
    } else {
        reply.body = Json{{"data", std::move(parsed)}};
    }
    return reply;
}

bool reports_success(const Reply& reply) {
    return reply.status == 200 && reply.body.is_object() && reply.body.value("success", Json(false)) == Json(true);
}

}  // namespace nimbrel::api
