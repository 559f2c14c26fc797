#include "api/api_client.h"
#include "api/text.h"
#include "cli/cli.h"
#include "core/config.h"

namespace nimbrel::cli {

int cmd_servers(Session& s, const std::vector<std::string>& args) {
    std::string error;
    auto opts = parse_options(args, {{"--json", false}}, error);
    if (!opts) {
        s.err << "nimbrel-cli servers: " << error << '\n';
        return EXIT_USAGE;
    }
    auto servers = s.api().fetch_servers(s.config().get_string("api_key"));
    if (opts->count("--json")) {
        s.out << api::Json(servers).dump(2, ' ', false, api::Json::error_handler_t::replace) << '\n';
    } else {
        // One server a line, tab-separated: id, name, base URL, sponsor.
        for (const auto& r : servers)
            s.out << printable(api::field_text(r, "id")) << '\t' << printable(api::field_text(r, "name")) << '\t'
                  << printable(api::field_text(r, "server")) << '\t' << printable(api::field_text(r, "sponsor"))
                  << '\n';
    }
    if (servers.empty()) {
        s.err << "nimbrel-cli servers: сервис не вернул ни одного сервера\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace nimbrel::cli
