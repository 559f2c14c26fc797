#include "api_server.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "journal.h"
#include "request_log.h"
#include "socket_util.h"

namespace nimbrel::devservice {
namespace {

// A connection holds its thread while it is kept alive, and a delayed or dripped reply holds it
// for the whole wait, so this also limits how many clients are served at once.
constexpr size_t kThreads = 64;
// Upper bound for one read in a content provider, so a large file is never held in memory as a
// whole.
constexpr size_t kFileBlock = 512 * 1024;

// Per-request state between the library's callbacks, which all run on the connection's thread.
thread_local std::chrono::steady_clock::time_point t_started;
// Tells replies made by dispatch from those the library makes alone. Threads are reused, so it has
// to be cleared between requests.
thread_local bool t_dispatched = false;
thread_local uint64_t t_reply_bytes = 0;

const char* const kProxyPage =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

// The library adds these four to the header list itself. Dropping them keeps the journal and the
// handlers to headers the client sent; a client header of the same name is lost too.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string origin_of(const httplib::Request& req, int port) {
    static const std::regex allowed(R"((127\.0\.0\.1|localhost):\d{1,5})");
    std::string host = req.get_header_value("Host");
    if (std::regex_match(host, allowed)) return "https://" + host;
    return "https://127.0.0.1:" + std::to_string(port);
}

// The natural body of a reply as bytes, or nothing for a file.
std::optional<std::string> body_text(const ApiReply& reply) {
    // The order matters: a file wins over raw, and raw over json. Code that replaces a body must
    // therefore clear file first.
    if (reply.file) return std::nullopt;
    if (reply.raw) return *reply.raw;
    // Bytes that are not valid UTF-8 are replaced; the default mode would throw, and write_reply
    // runs outside the try blocks of dispatch.
    return reply.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ApiServer::ApiServer(ServiceContext& ctx, const TlsMaterial& tls)
    : ctx_(ctx),
      server_(std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str())),
      account_(ctx),
      monitor_(ctx),
      public_(ctx),
      updates_(ctx),
      admin_(ctx) {
    // The library takes ownership of the pool returned here.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(5);
    server_->set_read_timeout(30);
    server_->set_write_timeout(30);
    // Bodies above 64 MiB are refused by the library before dispatch, so they appear in the log
    // but not in the journal.
    server_->set_payload_max_length(64 * 1024 * 1024);
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_started = std::chrono::steady_clock::now();
        t_dispatched = false;
        t_reply_bytes = 0;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One handler serves every path and method registered here, so unknown paths reach route() and
    // are journaled too. The library sends HEAD through the Get handlers.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    // Failures the library answers itself (malformed request, body too large) also get a JSON error.
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // The library calls this for error statuses set by dispatch as well; Unhandled leaves
            // their body alone, including one shaped by a fault.
            if (t_dispatched) return httplib::Server::HandlerResponse::Unhandled;
            nlohmann::json body = {{"success", false}, {"error", "HTTP " + std::to_string(res.status)}};
            res.set_content(body.dump(), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_started).count();
        std::string query;
        if (size_t q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
        // A streamed reply leaves res.body empty, so the size noted by write_reply is used. That
        // is the declared size, even if a fault cuts the stream short.
        uint64_t bytes = t_dispatched ? t_reply_bytes : res.body.size();
        ctx_.log->request("api", port_, req.method, req.path, query, res.status, bytes, ms);
        // A malformed request can fail before the pre-routing handler runs, so the flag must not
        // survive from the previous request on this thread.
        t_dispatched = false;
    });
}

ApiServer::~ApiServer() = default;

// Port 0 lets the system choose a free port. Returns the real port, or -1 with error filled; port_
// is also what the log, the journal and fault matching use.
int ApiServer::bind(int port, std::string& error) {
    if (!server_->is_valid()) {
        error = "cannot load the server certificate";
        return -1;
    }
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ < 0) error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return port_;
}

void ApiServer::run() {
    server_->listen_after_bind();
}

bool ApiServer::wait_until_running() const {
    // Polls for at most 500 × 10 ms, about five seconds, then reports whatever state the server is
    // in.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_->is_running();
}

void ApiServer::stop() {
    // The flag is set first so that handlers waiting in pause give up and free their threads;
    // otherwise the shutdown would have to wait for the longest delay.
    stopping_ = true;
    server_->stop();
}

// Returns false if the service began to stop during the wait. Sleeping in slices of at most 20 ms
// bounds how late that is noticed; a 50 ms pause takes about 20, 20 and 10.
bool ApiServer::pause(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        auto left = end - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return !stopping_;
}

// Accounts and downloads match by the start of the path, and the handler reads the rest. The
// others need the exact path, so a trailing slash ends in 404.
ApiReply ApiServer::route(const ApiRequest& req) {
    if (req.path.rfind(AccountApi::kPrefix, 0) == 0) return account_.handle(req);
    if (req.path == MonitorApi::kPath) return monitor_.handle(req);
    if (req.path == PublicApi::kPath) return public_.handle(req);
    if (req.path == UpdatesApi::kPath) return updates_.handle(req);
    if (req.path.rfind(UpdatesApi::kDownloads, 0) == 0) return updates_.download(req);
    return ApiReply::error(404, "no such endpoint " + req.path);
}

void ApiServer::dispatch(const httplib::Request& hreq, httplib::Response& res) {
    t_dispatched = true;
    ApiRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    if (size_t q = hreq.target.find('?'); q != std::string::npos) req.query = hreq.target.substr(q + 1);
    // emplace does not overwrite, so for "a=1&a=2" the first value, 1, is kept.
    for (const auto& [k, v] : hreq.params)
        req.params.emplace(k, v);
    for (const auto& [k, v] : hreq.headers) {
        if (!is_pseudo_header(k)) req.headers.emplace_back(k, v);
    }
    req.body = hreq.body;
    req.origin = origin_of(hreq, port_);

    // Handled ahead of the journal and the faults, so a fault matching any path cannot block the
    // call that removes it, and admin calls do not mix with the traffic under test.
    if (req.path.rfind(AdminApi::kPrefix, 0) == 0) {
        ApiReply reply;
        try {
            reply = admin_.handle(req);
        } catch (const std::exception& e) {
            reply = ApiReply::error(500, std::string("admin failure: ") + e.what());
        }
        write_reply(hreq, res, std::move(reply), std::nullopt);
        return;
    }

    JournalEntry entry;
    entry.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    entry.server = "api";
    entry.port = port_;
    entry.method = req.method;
    entry.path = req.path;
    entry.query = req.query;
    entry.headers = req.headers;
    entry.body = req.body;
    entry.body_size = req.body.size();
    // Added before a fault is taken, so a request that is delayed or refused is in the journal
    // already; finish completes the entry through this id.
    int64_t journal_id = ctx_.journal->add(std::move(entry));

    std::optional<Fault> fault = ctx_.faults->take(req.path, req.param("action"), req.method, port_);
    ApiReply reply;
    // A finished delay makes this condition false and the chain goes on, so a delay combines with
    // the other effects: 200 ms plus a redirect port waits and then answers 302. Only a stop
    // during the wait ends here.
    if (fault && fault->delay_ms > 0 && !pause(fault->delay_ms)) {
        reply = ApiReply::error(503, "the service is stopping");
    } else if (fault && fault->max_body >= 0 && static_cast<int64_t>(req.body.size()) > fault->max_body) {
        // Zero is a real limit that refuses any non-empty body; a negative max_body turns the
        // check off.
        reply = ApiReply::error(413, "request body too large");
        reply.headers.emplace_back("Connection", "close");
    } else if (fault && fault->redirect_port > 0) {
        reply = ApiReply::ok({{"success", false}, {"error", "moved"}});
        reply.status = 302;
        // The raw target is appended, so path and query string reach the other port unchanged.
        reply.headers.emplace_back("Location",
                                   "https://127.0.0.1:" + std::to_string(fault->redirect_port) + hreq.target);
    } else if (fault && !fault->handle) {
        // A failure in front of the service (a proxy, an overloaded front end): the request never reaches it.
        const int status = fault->status ? fault->status : 503;
        reply = ApiReply::error(status, "HTTP " + std::to_string(status));
    } else {
        // Also reached with a fault whose handle is set: the request takes full effect, and
        // write_reply then spoils only the answer.
        try {
            reply = route(req);
        } catch (const std::exception& e) {
            reply = ApiReply::error(500, std::string("internal failure: ") + e.what());
        }
    }
    // Uses the same rule as write_reply: a nonzero status in the fault replaces the one of the
    // reply.
    ctx_.journal->finish(journal_id, fault && fault->status ? fault->status : reply.status, req.body.size());
    write_reply(hreq, res, std::move(reply), fault);
}

void ApiServer::write_reply(const httplib::Request& hreq, httplib::Response& res, ApiReply reply,
                            const std::optional<Fault>& fault) {
    if (fault) {
        if (fault->status) reply.status = fault->status;
        // An explicit body_json takes precedence over the body kind. The branches clear file
        // because body_text would otherwise pick it before raw.
        if (fault->body_json) {
            reply.file.reset();
            reply.raw = fault->body_json->dump();
            reply.content_type = "application/json";
        } else if (fault->body == Fault::Body::non_json) {
            reply.file.reset();
            reply.raw = kProxyPage;
            reply.content_type = "text/html";
        } else if (fault->body == Fault::Body::empty) {
            reply.file.reset();
            reply.raw = "";
            // With the type cleared as well, the plain path below skips set_content and sends no
            // Content-Type.
            reply.content_type.clear();
        } else if (fault->body == Fault::Body::json_array) {
            // The natural answer's first list (e.g. the server list) as a bare array, else an empty array.
            nlohmann::json array = nlohmann::json::array();
            if (!reply.file && !reply.raw) {
                // Items come in key order, so the first list is the first by name: {"b": [2], "a":
                // [1]} gives [1].
                for (const auto& [k, v] : reply.json.items()) {
                    if (v.is_array()) {
                        array = v;
                        break;
                    }
                }
            }
            reply.file.reset();
            reply.raw = array.dump();
            reply.content_type = "application/json";
        }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
        res.set_header(k, v);
    res.set_header("Cache-Control", "no-store");

    std::optional<std::string> text = body_text(reply);
    uint64_t size = 0;
    if (text) {
        size = text->size();
    } else {
        std::error_code ec;
        size = std::filesystem::file_size(*reply.file, ec);
        if (ec) {
            // The status was copied to res above, so it has to be set again. The new reply has no
            // file, so body_text returns its JSON.
            reply = ApiReply::error(404, "no such file");
            res.status = 404;
            text = body_text(reply);
            size = text->size();
        }
    }
    t_reply_bytes = size;
    // reset_after 0 is valid and cuts the connection before the first body byte; a negative value
    // means no reset.
    const bool reset = fault && fault->reset_after >= 0;
    const bool drip = fault && fault->drip_bytes > 0;
    if (!reset && !drip) {
        if (text) {
            if (!text->empty() || !reply.content_type.empty()) res.set_content(*text, reply.content_type);
            return;
        }
        // The provider runs after this function has returned, so the lambda must share ownership
        // of the stream. It is called again with a growing offset until size bytes are sent; a
        // file that has become shorter reads 0 bytes, and the false result ends the transfer.
        auto file = std::make_shared<std::ifstream>(*reply.file, std::ios::binary);
        res.set_content_provider(size, reply.content_type,
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buf(std::min(length, kFileBlock));
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     std::streamsize n = file->gcount();
                                     return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
                                 });
        return;
    }

    // Faults that shape the body stream: the declared length stays the full size, the bytes come slowly or stop.
    auto source = std::make_shared<std::string>(text ? std::move(*text) : std::string());
    auto file = text ? nullptr : std::make_shared<std::ifstream>(*reply.file, std::ios::binary);
    // With size 1000, reset_after 300 and drip_bytes 128 the pieces are 128, 128 and 44 bytes,
    // then the connection is aborted while the client still expects 700. A reset_after of 1000 or
    // more sends this body whole, because the library never asks for an offset at the limit.
    const uint64_t limit = reset ? std::min<uint64_t>(static_cast<uint64_t>(fault->reset_after), size) : size;
    const size_t step = drip ? static_cast<size_t>(fault->drip_bytes) : kFileBlock;
    const int interval = drip ? fault->drip_interval_ms : 0;
    // The pointer stays usable in the provider, which runs while this connection is still open.
    const SSL* ssl = hreq.ssl;
    res.set_content_provider(size, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
                             [=, this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Checked before reading, so exactly limit bytes have been handed
                                 // over when the socket under the TLS session is aborted.
                                 if (offset >= limit) {
                                     abort_connection(SSL_get_fd(ssl));
                                     return false;
                                 }
                                 size_t n = std::min<size_t>({length, step, static_cast<size_t>(limit - offset)});
                                 std::vector<char> buf(n);
                                 if (file) {
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buf.data(), static_cast<std::streamsize>(n));
                                     // A short read shrinks n to what was really read, and 0 ends
                                     // the transfer below.
                                     n = static_cast<size_t>(std::max<std::streamsize>(0, file->gcount()));
                                 } else {
                                     std::copy_n(source->data() + offset, n, buf.data());
                                 }
                                 if (n == 0 || !sink.write(buf.data(), n)) return false;
                                 // Waits only between pieces, not after the last one. With 1024
                                 // bytes every 100 ms the client gets at most about 10 KiB per
                                 // second; false from pause ends the transfer when the service
                                 // stops.
                                 if (interval > 0 && offset + n < limit && !pause(interval)) return false;
                                 return true;
                             });
}

}  // namespace nimbrel::devservice
