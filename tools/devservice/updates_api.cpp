/*
 * Answers update checks and serves the published files. A check compares the client's version with
 * the newest release of its channel and platform and returns that release with a download URL
 * built on the request's origin. The client then requests that URL's path, which download looks up
 * among the published releases.
 */
#include "updates_api.h"

#include <system_error>

#include "release_store.h"

namespace nimbrel::devservice {

ApiReply UpdatesApi::handle(const ApiRequest& req) {
    if (!req.has_param("action")) return ApiReply::error(400, "parameter 'action' is required");
    if (req.param("action") != "check") return ApiReply::error(400, "unknown action '" + req.param("action") + "'");
    if (req.method != "GET") {
        ApiReply reply = ApiReply::error(405, "action check needs GET");
        reply.headers.emplace_back("Allow", "GET");
        return reply;
    }
    std::string channel = req.param("channel");
    std::string version = req.param("version");
    // A missing platform means windows, but one given as empty is an error further down.
    std::string platform = req.has_param("platform") ? req.param("platform") : "windows";
    if (channel.empty()) return ApiReply::error(400, "parameter 'channel' is required");
    if (version.empty()) return ApiReply::error(400, "parameter 'version' is required");
    if (platform.empty()) return ApiReply::error(400, "parameter 'platform' must not be empty");

    auto latest = ctx_.releases->latest(channel, platform);
    // A client on 2.9.0 with 2.10.0 published needs the update; one on an equal or newer version
    // does not. With nothing published the answer is still a success, with false and an empty
    // object.
    bool needs_update = latest && compare_versions(latest->version, version) > 0;
    return ApiReply::ok({{"success", true},
                         {"channel", channel},
                         {"platform", platform},
                         {"current_version", version},
                         {"needs_update", needs_update},
                         {"latest", latest ? latest->to_json(req.origin) : nlohmann::json::object()}});
}

ApiReply UpdatesApi::download(const ApiRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") {
        ApiReply reply = ApiReply::error(405, "downloads are fetched with GET");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    // Only paths recorded at publishing are served, so no request can name another file of the machine.
    auto release = ctx_.releases->by_url_path(req.path);
    // With the error code, an unreadable path counts as no file instead of throwing, so a record
    // whose file has gone answers 404.
    std::error_code ec;
    if (!release || !std::filesystem::is_regular_file(release->stored_path, ec)) {
        return ApiReply::error(404, "no such file");
    }
    ApiReply reply;
    reply.file = release->stored_path;
    reply.content_type = "application/octet-stream";
    // Uses the last part of the URL rather than the advertised name. Publishing limited that part
    // to letters, digits, '.', '_' and '-', so it cannot contain a quote that would end the header
    // value early.
    reply.headers.emplace_back(
        "Content-Disposition",
        "attachment; filename=\"" + release->url_path.substr(release->url_path.rfind('/') + 1) + "\"");
    return reply;
}

}  // namespace nimbrel::devservice
