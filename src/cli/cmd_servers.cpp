/*
 * Lists the servers the service offers, as JSON or as tab-separated lines. With --ipv4 or --ipv6
 * each server's host is resolved first and those without a usable address are left out. Standard
 * output carries only the list; skipped servers and errors go to standard error.
 */
#include "api/api_client.h"
#include "api/text.h"
#include "cli/cli.h"
#include "core/config.h"
#include "engine/resolver_cache.h"
#include "engine/speed_test_engine.h"

namespace nimbrel::cli {

int cmd_servers(Session& s, const std::vector<std::string>& args) {
    std::string error;
    auto opts = parse_options(args, {{"--json", false}, {"--ipv4", false}, {"--ipv6", false}}, error);
    std::optional<core::IpFamily> family = opts ? family_option(*opts, error) : std::nullopt;
    // family_option returns nullopt both for no option and for the two together, so only the error
    // text tells a conflict from "any family".
    if (!opts || !error.empty()) {
        s.err << "nimbrel-cli servers: " << error << '\n';
        return EXIT_USAGE;
    }
    auto servers = s.api().fetch_servers(s.config().get_string("api_key"));
    if (family) {
        // Only the servers a measurement over that family could use; the others are named with the reason.
        engine::ResolverCache cache(*family);
        std::vector<api::Json> kept;
        for (auto& r : servers) {
            auto [host, port, scheme] = engine::SpeedTestEngine::_host_port(api::field_text(r, "server"));
            // A server without a host is not looked up; its empty Lookup has no addresses, which
            // sends it to the skip branch, where the missing host is the first reason tried.
            engine::ResolverCache::Lookup lookup =
                host.empty() ? engine::ResolverCache::Lookup{} : cache.addresses(host, static_cast<uint16_t>(port));
            if (!lookup.addresses.empty()) {
                kept.push_back(std::move(r));
                continue;
            }
            std::string why = host.empty()            ? "нет адреса сервера"
                              : lookup.family_missing ? engine::skipped_family_text(*family)
                                                      : lookup.failure.detail;
            s.err << "nimbrel-cli servers: пропущен " << printable(api::field_text(r, "name")) << ": " << printable(why)
                  << '\n';
        }
        servers = std::move(kept);
    }
    if (opts->count("--json")) {
        // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
        s.out << api::Json(servers).dump(2, ' ', false, api::Json::error_handler_t::replace) << '\n';
    } else {
        // One server a line, tab-separated: id, name, base URL, sponsor.
        for (const auto& r : servers)
            s.out << printable(api::field_text(r, "id")) << '\t' << printable(api::field_text(r, "name")) << '\t'
                  << printable(api::field_text(r, "server")) << '\t' << printable(api::field_text(r, "sponsor"))
                  << '\n';
    }
    // An empty list is a failure even with --json: standard output then holds [] and the exit code
    // is 1.
    if (servers.empty()) {
        s.err << "nimbrel-cli servers: "
              << (family ? "нет серверов с адресом " + std::string(core::ip_family_label(*family))
                         : std::string("сервис не вернул ни одного сервера"))
              << '\n';
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace nimbrel::cli
