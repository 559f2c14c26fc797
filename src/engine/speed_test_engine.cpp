/*
 * Provides what the engine's measurements stand on: event posting, the server list, endpoint URLs,
 * the run's resolver cache, and the set-up and tear-down of connections. _connect() registers a
 * socket, takes the host's addresses from the cache, connects and, for https, starts TLS;
 * _close_conn() takes the socket out of the set again. cancel() and the destructor reach sockets
 * that other threads are using through that set. It holds raw pointers, so a socket must leave it
 * before it is destroyed.
 */
#include "engine/speed_test_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "api/api_client.h"
#include "api/url.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "engine/connection.h"
#include "engine/record_text.h"
#include "engine/tcp_socket.h"
#include "engine/tls_context.h"
#include "engine/upload_payload.h"
#include "engine/url.h"

namespace nimbrel::engine {

SpeedTestEngine::SpeedTestEngine(core::Config* config, core::EventQueue* progress, std::shared_ptr<Clock> clock)
    : config_(config),
      own_queue_(progress ? nullptr : std::make_unique<core::EventQueue>()),
      progress_(progress ? progress : own_queue_.get()),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      _ssl_ctx(std::make_unique<TlsContext>()),
      _payload(UploadPayload::zeros(UPLOAD_CHUNK)) {}

// Sockets are shut down first so that a worker blocked on one returns, since reaping then waits
// for every leftover worker.
SpeedTestEngine::~SpeedTestEngine() {
    _close_all_sockets();
    reap_lingering(true);
}

// An event that cannot be queued is dropped, so reporting progress never throws into a
// measurement.
void SpeedTestEngine::emit(core::Event event) {
    try {
        progress_->put(std::move(event));
    } catch (...) {
    }
}

void SpeedTestEngine::log(const std::string& text) {
    emit(core::StatusEvent{text});
}

std::vector<Json> SpeedTestEngine::servers() const {
    std::lock_guard lock(servers_lock_);
    return servers_;
}

void SpeedTestEngine::set_servers(std::vector<Json> list) {
    std::lock_guard lock(servers_lock_);
    servers_ = std::move(list);
}

std::vector<Json> SpeedTestEngine::load_servers(const std::string& api_key) {
    std::unique_ptr<core::Config> own;
    core::Config* config = config_;
    // Without a configuration of its own the engine opens one for this call; `own` is declared
    // before the client, so it outlives the reference the client was given.
    if (!config) {
        own = std::make_unique<core::Config>(CONFIG_FOLDER);
        config = own.get();
    }
    api::ApiClient client(*config, [this](const std::string& line) { log(line); });
    std::vector<Json> list = client.fetch_servers(api_key);
    // Stored only after the fetch returned, so an exception from it leaves the earlier list in
    // place.
    set_servers(list);
    return list;
}

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// Any phase other than "download" gets the upload path. With the default ck_size, a download URL
// ending in garbage.php gains "?ckSize=30", and one that already has a query gains "&ckSize=30".
// The search runs on a lower-case copy, so a size given in any letter case is kept, while the URL
// itself keeps its case.
std::string SpeedTestEngine::_endpoint(const Json& server, const std::string& phase) const {
    bool download = phase == "download";
    std::string path = record_text(server, download ? "dl_url" : "ul_url");
    if (path.empty()) path = download ? "garbage.php" : "empty.php";
    std::string url = api::build_endpoint(record_text(server, "server"), path);
    if (download) {
        std::string low = lower(url);
        if (low.find("garbage.php") != std::string::npos && low.find("cksize=") == std::string::npos)
            url += (url.find('?') != std::string::npos ? "&" : "?") + std::string("ckSize=") + std::to_string(ck_size);
    }
    return url;
}

std::tuple<std::string, int, std::string> SpeedTestEngine::_host_port(const std::string& url) {
    Url u = Url::parse(url);
    return {u.host, u.port, u.scheme};
}

bool SpeedTestEngine::register_socket(TcpSocket* socket, const std::atomic<bool>* phase_stop) {
    std::lock_guard lock(_sockets_lock);
    // Checked under the lock the close-all pass holds: a worker either registers before that pass (and is shut
    // down by it) or sees the stop flag, so nothing connects after a phase has been told to stop.
    if (phase_stop && (phase_stop->load() || stop_event.load())) return false;
    _sockets.insert(socket);
    // Counts registrations, so an attempt whose look-up or connect fails later is included.
    connections_opened_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void SpeedTestEngine::unregister_socket(TcpSocket* socket) {
    std::lock_guard lock(_sockets_lock);
    _sockets.erase(socket);
}

// The override wins over the configuration; with neither, both families are allowed.
core::IpFamily SpeedTestEngine::ip_family() const {
    if (family_override_) return *family_override_;
    return config_ ? core::ip_family_from(config_->get("ip_family")) : core::IpFamily::AUTO;
}

void SpeedTestEngine::set_resolver(ResolveFn resolve) {
    std::lock_guard lock(cache_lock_);
    resolver_ = std::move(resolve);
}

// Outside a run each call makes a new cache that is not kept, so nothing is shared between such
// calls. Callers hold a shared pointer, so closing or replacing the run's cache does not take it
// from under a connect in progress.
std::shared_ptr<ResolverCache> SpeedTestEngine::run_cache() {
    std::lock_guard lock(cache_lock_);
    if (run_cache_) return run_cache_;
    return std::make_shared<ResolverCache>(ip_family(), resolver_);
}

bool SpeedTestEngine::open_run_cache(bool fresh) {
    std::lock_guard lock(cache_lock_);
    if (run_cache_ && !fresh) return false;
    run_cache_ = std::make_shared<ResolverCache>(ip_family(), resolver_);
    return true;
}

void SpeedTestEngine::close_run_cache() {
    std::lock_guard lock(cache_lock_);
    run_cache_.reset();
}

SpeedTestEngine::ConnectResult SpeedTestEngine::_connect(const std::string& url, const std::atomic<bool>* phase_stop) {
    ConnectResult result;
    Url u = Url::parse(url);
    if (u.host.empty()) {
        result.no_host = true;
        return result;
    }
    // Registered before the connection is set up, so a cancel also breaks a connect or handshake in progress.
    auto socket = std::make_unique<TcpSocket>();
    if (!register_socket(socket.get(), phase_stop)) {
        result.error = {FailureCode::interrupted, "measurement stopped"};
        return result;
    }
    auto conn = std::make_unique<Connection>(std::move(socket));
    const std::shared_ptr<ResolverCache> cache = run_cache();
    // A slow look-up is waited for no longer than the caller would wait for anything else: a worker until its
    // phase stops, the unflagged fallback probe until a cancel.
    ResolverCache::Lookup lookup = cache->addresses(u.host, u.port, [this, phase_stop] {
        return phase_stop ? phase_stop->load() || stop_event.load() : _cancelled.load();
    });
    bool ok = !lookup.addresses.empty();
    if (!ok) result.error = lookup.failure;
    if (ok) ok = conn->socket().connect_to(lookup.addresses, CONNECT_TIMEOUT, &result.error);
    // Recorded before TLS: the address has answered even if the handshake then fails.
    if (ok) cache->connected(u.host, *conn->socket().connected_address());
    // The handshake's deadline is set only now, so it gets 6 s of its own whatever the connect
    // used up.
    if (ok && u.scheme == "https")
        ok = conn->start_tls(*_ssl_ctx, u.host, u.port, deadline_after(CONNECT_TIMEOUT), &result.error);
    if (!ok) {
        // The socket is already registered, so a failed set-up must go through _close_conn()
        // rather than simply drop the connection.
        _close_conn(std::move(conn));
        return result;
    }
    result.conn = std::move(conn);
    return result;
}

void SpeedTestEngine::_close_conn(std::unique_ptr<Connection> conn) {
    if (!conn) return;
    // Unregistering waits for the lock, so a close-all pass under way finishes with the pointer
    // before the socket is destroyed.
    unregister_socket(&conn->socket());
    conn.reset();
}

// Only shuts the sockets down and forgets them; their owners still destroy them, and the later
// unregister_socket() finds nothing to erase.
void SpeedTestEngine::_close_all_sockets() {
    std::lock_guard lock(_sockets_lock);
    for (TcpSocket* socket : _sockets)
        socket->shutdown_both();
    _sockets.clear();
}

// The flags go up before the pass. In the other order a phase worker could register just after the
// pass, see no stop and connect unhindered.
void SpeedTestEngine::cancel() {
    _cancelled = true;
    stop_event = true;
    _close_all_sockets();
}

size_t SpeedTestEngine::_socket_count() const {
    std::lock_guard lock(_sockets_lock);
    return _sockets.size();
}

void SpeedTestEngine::reap_lingering(bool wait_all) {
    std::vector<WorkerThread> done;
    {
        std::lock_guard lock(lingering_lock_);
        if (wait_all) {
            done = std::move(lingering_);
            lingering_.clear();
        } else {
            // Partition puts the running workers first: with A running, B finished and C running,
            // B moves to `done` while A and C stay, so this call does not wait for a running
            // worker.
            auto it = std::partition(lingering_.begin(), lingering_.end(),
                                     [](const WorkerThread& w) { return !w.finished(); });
            std::move(it, lingering_.end(), std::back_inserter(done));
            lingering_.erase(it, lingering_.end());
        }
    }
    done.clear();  // joins outside the lock
}

}  // namespace nimbrel::engine
