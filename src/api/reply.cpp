#include "api/reply.h"

#include "api/secret_mask.h"
#include "api/text.h"

namespace nimbrel::api {

Reply reply_from_answer(int status, std::string_view body, const std::vector<std::string>& secrets) {
    Reply reply{status, Json::object()};
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        // The page is the only hint of what went wrong (a proxy's error page, say); it may echo what was sent.
        // Masking goes first so that a secret cut at the 300th character cannot leave a visible prefix.
        reply.body = Json{{"error", body.empty() ? "HTTP " + std::to_string(status)
                                                 : first_chars(mask_secrets(first_chars(body, 2000), secrets), 300)}};
    } else if (parsed.is_object()) {
        reply.body = std::move(parsed);
        auto err = reply.body.find("error");
        if (err != reply.body.end() && err->is_string()) *err = mask_secrets(err->get<std::string>(), secrets);
    } else {
        reply.body = Json{{"data", std::move(parsed)}};
    }
    return reply;
}

bool reports_success(const Reply& reply) {
    return reply.status == 200 && reply.body.is_object() && reply.body.value("success", Json(false)) == Json(true);
}

}  // namespace nimbrel::api
