// The measurement engine: server selection and latency, parallel HTTP/1.1 transfer workers, timed phases and
// the whole test run. One object per application, reused for every measurement.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/ip_family.h"
#include "engine/clock.h"
#include "engine/connected_path.h"
#include "engine/loaded_latency.h"
#include "engine/phase_failures.h"
#include "engine/phase_state.h"
#include "engine/resolver_cache.h"
#include "engine/worker_thread.h"

namespace nimbrel::core {
class Config;
class EventQueue;
}  // namespace nimbrel::core

namespace nimbrel::engine {

using Json = nlohmann::ordered_json;

class Connection;
class TcpSocket;
class TlsContext;
class UploadPayload;

class SpeedTestEngine {
  public:
    static constexpr size_t READ_BUFFER = 2097152;
    static constexpr size_t UPLOAD_CHUNK = 16777216;
    static constexpr size_t UPLOAD_STEP = 1048576;
    static constexpr size_t UPLOAD_FALLBACK = 2097152;
    static constexpr double CONNECT_TIMEOUT = 6.0;
    static constexpr int CK_SIZE = 30;
    static constexpr int DOWNLOAD_THREADS = 32;
    static constexpr double WARMUP_SECONDS = 2.0;
    static constexpr double MAX_SPEED_MBPS = 100000.0;

    // Both pointers may be null and must otherwise outlive the engine. Without a queue the engine posts to a
    // private one; without a clock it uses the steady clock.
    explicit SpeedTestEngine(core::Config* config = nullptr, core::EventQueue* progress = nullptr,
                             std::shared_ptr<Clock> clock = nullptr);
    virtual ~SpeedTestEngine();
    SpeedTestEngine(const SpeedTestEngine&) = delete;
    SpeedTestEngine& operator=(const SpeedTestEngine&) = delete;

    // ---- events and servers ----

    void emit(core::Event event);
    void log(const std::string& text);
    core::EventQueue& progress() { return *progress_; }

    std::vector<Json> servers() const;
    void set_servers(std::vector<Json> list);
    std::vector<Json> load_servers(const std::string& api_key = "");

    // A worker count used instead of the configured `threads` (the command line's --threads).
    void set_threads_override(std::optional<int> threads) { threads_override_ = threads; }

    // The family every connection of a run uses, instead of the configured `ip_family` (the command line's
    // --ipv4 / --ipv6).
    void set_ip_family_override(std::optional<core::IpFamily> family) { family_override_ = family; }
    core::IpFamily ip_family() const;
    // The look-ups of every later run (tests count them, or give a name both families); null: the system's.
    void set_resolver(ResolveFn resolve);

    // The selection's probe of one base URL (`quick_ping`'s, unless replaced in tests). It may outlive the
    // selection, so it must not refer to the engine.
    using Probe = std::function<std::optional<double>(const std::string& base)>;
    void set_selection_probe(Probe probe) { selection_probe_ = std::move(probe); }

    // ---- latency and selection ----

    std::string _endpoint(const Json& server, const std::string& phase) const;
    // (host in lower case or empty, port, scheme)
    static std::tuple<std::string, int, std::string> _host_port(const std::string& url);
    std::optional<double> _tcp_ping(const std::string& url, double timeout = 1.0);
    std::optional<double> quick_ping(const Json& server);
    // (ping, jitter) in ms; (-1, -1) when the server gave no answer.
    std::pair<double, double> measure_ping(const Json& server, int count = 8);
    // The chosen server as a copy carrying `ping` and `jitter`. Servers whose probe has not answered within the
    // 6-s collection limit are left out like unreachable ones.
    std::optional<Json> find_best_server(const std::optional<std::vector<Json>>& list = std::nullopt,
                                         bool silent = false);

    // ---- connections ----

    struct ConnectResult {
        std::unique_ptr<Connection> conn;
        bool no_host = false;
        TransferFailure error;
    };
    // With `phase_stop`, refuses to open anything once that flag or `stop_event` is raised, and a wait for the
    // host's look-up ends then too; without it, such a wait ends on a cancel.
    ConnectResult _connect(const std::string& url, const std::atomic<bool>* phase_stop = nullptr);
    void _close_conn(std::unique_ptr<Connection> conn);
    // Shuts every open measurement socket down in both directions; each is then released by its owner.
    void _close_all_sockets();
    void cancel();

    // ---- transfers and phases ----

    std::vector<WorkerThread> _run_download_workers(std::shared_ptr<PhaseState> phase);
    std::vector<WorkerThread> _run_upload_workers(std::shared_ptr<PhaseState> phase);
    // Worker counts of a phase when the caller gives none: (download, upload).
    std::pair<int, int> worker_counts() const;
    // `failures`, when given, receives the phase's failed requests by reason and the bytes it moved.
    double run_phase(const std::string& phase, const Json& server, double seconds = 10.0,
                     std::optional<int> threads = std::nullopt, bool silent = false, PhaseFailures* failures = nullptr);
    // `failures`, when given, receives those of each phase that ran.
    std::optional<Json> run_test(const std::optional<Json>& server = std::nullopt,
                                 std::optional<double> seconds = std::nullopt, bool silent = false,
                                 RunFailures* failures = nullptr);

    // Latency under load and retransmissions of the latest run, beside its result record (filled phase by phase,
    // cleared when a run starts).
    LoadedLatency loaded_latency() const;
    // The address family and server address of the latest completed run, beside its result record.
    ConnectedPath connected_path() const;
    // Off: no latency probes during the phases (to measure what they cost).
    void set_load_probes(bool on) { load_probes_ = on; }

    std::atomic<bool> stop_event{false};
    std::atomic<bool> _cancelled{false};
    int ck_size = CK_SIZE;

    // Observability for tests and diagnostics.
    size_t _socket_count() const;
    uint64_t connections_opened() const { return connections_opened_.load(); }

  protected:
    // Starts the transfer workers of a phase; tests replace it to feed the phase loop synthetic byte counts.
    virtual std::vector<WorkerThread> _start_workers(const std::string& phase, std::shared_ptr<PhaseState> state);

  private:
    void download_worker(size_t index, std::shared_ptr<PhaseState> phase);
    void upload_worker(size_t index, std::shared_ptr<PhaseState> phase,
                       std::shared_ptr<std::atomic<uint64_t>> body_size);
    bool register_socket(TcpSocket* socket, const std::atomic<bool>* phase_stop);
    void unregister_socket(TcpSocket* socket);
    std::optional<double> http_ping(const Json& server);
    void reap_lingering(bool wait_all);
    int configured_threads() const;
    // The current run's look-ups, or a fresh set outside a run. `open_run_cache` starts the run's (a fresh one, or
    // only when none is open) and says whether the caller is to close it.
    std::shared_ptr<ResolverCache> run_cache();
    bool open_run_cache(bool fresh);
    void close_run_cache();
    // Where the run's connections to `server` went, from the look-ups of the run.
    ConnectedPath path_of(const Json& server, long long timestamp);

    core::Config* config_;
    std::unique_ptr<core::EventQueue> own_queue_;
    core::EventQueue* progress_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<TlsContext> _ssl_ctx;
    std::optional<int> threads_override_;
    std::optional<core::IpFamily> family_override_;
    mutable std::mutex cache_lock_;
    ResolveFn resolver_;
    std::shared_ptr<ResolverCache> run_cache_;
    Probe selection_probe_;

    mutable std::mutex servers_lock_;
    std::vector<Json> servers_;

    mutable std::mutex _sockets_lock;
    std::unordered_set<TcpSocket*> _sockets;
    std::atomic<uint64_t> connections_opened_{0};

    // The upload body: zero bytes, shared by every upload worker and never copied per request.
    std::mutex payload_lock_;
    std::shared_ptr<const UploadPayload> _payload;

    std::atomic<bool> load_probes_{true};
    mutable std::mutex loaded_lock_;
    LoadedLatency loaded_;
    ConnectedPath path_;

    std::mutex lingering_lock_;
    std::vector<WorkerThread> lingering_;  // workers that outlived their phase's 1-s wait
};

}  // namespace nimbrel::engine
