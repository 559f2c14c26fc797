// Fuzz target of the API client's reply path: an answer body becomes a reply pair, and the texts taken from it
// are cut and masked. Whatever the body, this must neither crash nor recurse without bound, every text must stay
// bounded, and the reply must serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "api/secret_mask.h"
#include "api/text.h"

using namespace nimbrel::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the status class the answer came with.
    const int status = 200 + 100 * (data[0] % 4);
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> secrets = {"SECRET-TOKEN", "k3y"};

    Reply reply = reply_from_answer(status, body, secrets);
    if (!reply.body.is_object()) std::abort();
    (void)reply.body.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const char* field : {"error", "token", "user", "servers", "commands", "message"}) {
        const std::string text = server_text(field_text(reply.body, field), secrets);
        if (text.size() > 4 * MAX_SERVER_TEXT) std::abort();
        if (text.find("SECRET-TOKEN") != std::string::npos) std::abort();
    }
    auto error = reply.body.find("error");
    if (error != reply.body.end() && error->is_string() &&
        error->get_ref<const std::string&>().size() > 4 * MAX_SERVER_TEXT)
        std::abort();
    (void)mask_secrets(body, secrets);
    return 0;
}
