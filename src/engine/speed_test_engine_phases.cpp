// Timed phases and the whole test run.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/config.h"
#include "core/constants.h"
#include "core/format.h"
#include "engine/phase_load_meter.h"
#include "engine/record_text.h"
#include "engine/speed_test_engine.h"
#include "engine/upload_payload.h"
#include "platform/platform.h"

namespace nimbrel::engine {

namespace {

// The loop wakes about every LOOP_PAUSE (0.08 s), so this limit is met on every second pass and a
// speed figure spans about 0.16 s.
constexpr double SAMPLE_INTERVAL = 0.15;
constexpr double LOOP_PAUSE = 0.08;
constexpr double WORKER_WAIT = 1.0;
constexpr double SETTLE_PAUSE = 0.05;
constexpr double DEFAULT_SECONDS = 10.0;

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

// An integer from a stored setting, the way a user might have written it; nullopt when it is not one.
std::optional<long long> integer_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    // A fraction is cut towards zero: 7.9 gives 7, and 0.5 gives 0, which configured_threads()
    // then treats as unset.
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        try {
            size_t used = 0;
            long long n = std::stoll(s, &used);
            // Only blanks may follow the number: "16 " gives 16, while "16x" and "7.5" end up as
            // nullopt. Text that stoll rejects, or a number too large for it, throws and ends
            // there too.
            if (s.find_first_not_of(" \t", used) == std::string::npos) return n;
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace

int SpeedTestEngine::configured_threads() const {
    if (threads_override_) return *threads_override_;
    if (!config_) return DOWNLOAD_THREADS;
    auto n = integer_of(config_->get("threads"));
    // Zero counts as unset. The wide clamp comes before the cast so that a huge setting keeps its
    // sign and size class when narrowed to int; worker_counts() applies the real limits.
    return n && *n != 0 ? static_cast<int>(std::clamp<long long>(*n, -1000000, 1000000)) : DOWNLOAD_THREADS;
}

// Upload gets three quarters of the configured count but at least 12, and both stay within 96. For
// example, 32 gives {32, 24}, 8 gives {8, 12}, 200 gives {96, 96} and -5 gives {2, 12}.
std::pair<int, int> SpeedTestEngine::worker_counts() const {
    int n = configured_threads();
    int upload = std::max(12, static_cast<int>(std::floor(3.0 * n / 4.0)));
    return {std::clamp(n, 2, 96), std::clamp(upload, 2, 96)};
}

std::vector<WorkerThread> SpeedTestEngine::_start_workers(const std::string& phase, std::shared_ptr<PhaseState> state) {
    return phase == "download" ? _run_download_workers(std::move(state)) : _run_upload_workers(std::move(state));
}

// Returns the mean speed in Mbit/s over the part of the phase after the warm-up, or 0.0 when the
// server yields no URL. The workers only add to counters in the shared PhaseState; this thread
// samples them, emits ticks and tears everything down.
double SpeedTestEngine::run_phase(const std::string& phase, const Json& server, double seconds,
                                  std::optional<int> threads, bool silent, PhaseFailures* failures) {
    stop_event = false;
    std::string url = _endpoint(server, phase);
    if (url.empty()) return 0.0;
    reap_lingering(false);
    // A phase run on its own looks its hosts up once too.
    struct CacheScope {
        SpeedTestEngine& engine;
        bool owner;
        ~CacheScope() {
            // Runs on every way out, exceptions included, but only for the call that opened the
            // cache. Within run_test() the cache has to outlast the phase, because path_of() still
            // reads it afterwards.
            if (owner) engine.close_run_cache();
        }
    } scope{*this, open_run_cache(false)};

    auto [download_count, upload_count] = worker_counts();
    int count = threads ? std::clamp(*threads, 2, 96) : phase == "download" ? download_count : upload_count;
    auto state = std::make_shared<PhaseState>(url, static_cast<size_t>(count));
    if (phase == "upload") {
        std::lock_guard lock(payload_lock_);
        // A 413 or 414 answer in an earlier phase may have left the smaller fallback payload here.
        // Restore the full size before the workers start, since _run_upload_workers() takes its
        // initial body size from _payload.
        if (_payload->size() != UPLOAD_CHUNK) _payload = UploadPayload::zeros(UPLOAD_CHUNK);
    }
    ck_size = CK_SIZE;

    std::vector<WorkerThread> workers = _start_workers(phase, state);
    PhaseLoadMeter load(record_text(server, "server"), state->segments, load_probes_, run_cache());

    const double start = clock_->now();
    // Three tenths of the phase, at least 0.8 s and at most WARMUP_SECONDS: a 4-s phase warms up
    // for 1.2 s unless that cap is lower.
    const double warmup = std::min(WARMUP_SECONDS, std::max(0.8, 0.3 * seconds));
    const double warmup_end = start + warmup;
    const double phase_end = start + seconds;
    // end_time stays equal to start until the loop reaches phase_end. The code after the loop
    // relies on this to tell a full window from one that was cut short.
    double last_time = start, speed_now = 0.0, base_time = start, end_time = start;
    uint64_t last_total = 0, base_total = 0, end_total = 0;
    bool measuring = false;
    LoadShare load_share;

    for (;;) {
        double now = clock_->now();
        if (stop_event || state->stop) break;
        uint64_t total = state->total();
        if (now - last_time >= SAMPLE_INTERVAL) {
            if (measuring) {
                // The totals are unsigned, so the comparison keeps a smaller total from wrapping
                // into a huge figure. As an example, 3,000,000 bytes in 0.16 s show as 150 Mbit/s.
                double moved = total > last_total ? static_cast<double>(total - last_total) : 0.0;
                speed_now = moved * 8 / (now - last_time) / 1e6;
            }
            last_total = total;
            last_time = now;
        }
        double elapsed = now - start;
        if (!measuring && now >= warmup_end) {
            // Bytes that have arrived but are still unread belong to the time before the window.
            // With 10 MB counted and 1 MB waiting the base is 11 MB; if the end sees 60 MB and 2
            // MB waiting, the window carried 51 MB.
            base_total = total + state->backlog.waiting();
            base_time = now;
            // Restarts the sampling as well, so the first speed shown holds no warm-up traffic.
            last_total = total;
            last_time = now;
            speed_now = 0.0;
            measuring = true;
            load.open();
            load_share.open(now, total);
        }
        if (measuring) load_share.observe(now, total);
        if (!silent) {
            // Stays at 0 through the warm-up, then covers the window alone: with 10 s and a
            // warm-up of 3 s, 6.5 s elapsed gives 0.5. The 0.01 floor avoids a division by zero
            // when the phase is no longer than its warm-up.
            double progress = std::min(1.0, std::max(0.0, (elapsed - warmup) / std::max(0.01, seconds - warmup)));
            emit(core::TickEvent{phase, std::max(0.0, speed_now), progress, elapsed, total});
        }
        if (now >= phase_end) {
            end_total = total + state->backlog.waiting();
            end_time = now;
            break;
        }
        clock_->sleep(LOOP_PAUSE);
    }

    {
        PhaseLoad figures = load.close();
        figures.counted_as_sent = state->counted_as_sent.load();
        figures.requests = state->requests.load();
        figures.reused = state->reused.load();
        figures.opened = state->opened.load();
        bool reached_end = end_time > base_time;
        // The latency figures are kept only if the load check accepts the window; the request and
        // connection counts stay either way. A phase that was stopped early is judged up to the
        // present moment.
        if (!load_share.carried(reached_end ? end_time : clock_->now(), reached_end ? end_total : state->total())) {
            figures.median_ms.reset();
            figures.p90_ms.reset();
            figures.rpm.reset();
        }
        std::lock_guard lock(loaded_lock_);
        (phase == "download" ? loaded_.down : loaded_.up) = figures;
    }
    if (auto probe = load.take_unfinished()) {
        std::lock_guard lock(lingering_lock_);
        lingering_.push_back(std::move(*probe));
    }

    // Sockets first, so blocked workers fail at once; then one shared 1-s limit for all of them, which keeps
    // each wait within 1 s and the whole tear-down bounded whatever the worker count.
    state->stop = true;
    stop_event = true;
    _close_all_sockets();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(WORKER_WAIT);
    for (auto& w : workers) {
        if (w.wait_for(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()))) continue;
        std::lock_guard lock(lingering_lock_);
        // A late worker holds its own pointer to the PhaseState, so that outlives this call, but
        // it also uses the engine through `this`.
        lingering_.push_back(std::move(w));
    }
    workers.clear();
    // Up to 96 freed 2-MiB receive buffers would otherwise stay with the allocator between measurements.
    platform::release_free_memory();
    // Lowered again only after the waits, because measure_ping() and later look-ups give up while
    // it is set. Late workers still stop, as state->stop stays true.
    stop_event = false;
    clock_->sleep(SETTLE_PAUSE);

    double now = clock_->now();
    // No window was opened: the phase was stopped during the warm-up or was shorter than it. The
    // average then covers everything since the start.
    if (!measuring) {
        base_total = 0;
        base_time = start;
        end_total = state->total();
        end_time = std::max(now, start + 0.01);
    } else if (end_time <= base_time) {
        end_total = state->total();
        end_time = std::max(now, base_time + 0.01);
    }
    if (failures) *failures = state->failures();
    double bytes = end_total > base_total ? static_cast<double>(end_total - base_total) : 0.0;
    double duration = std::max(0.01, end_time - base_time);
    double speed = std::min(MAX_SPEED_MBPS, bytes * 8 / duration / 1e6);
    if (!silent) emit(core::PhaseDoneEvent{phase, speed});
    return speed;
}

LoadedLatency SpeedTestEngine::loaded_latency() const {
    std::lock_guard lock(loaded_lock_);
    return loaded_;
}

ConnectedPath SpeedTestEngine::connected_path() const {
    std::lock_guard lock(loaded_lock_);
    return path_;
}

namespace {

// NaN would never reach the end of a phase (every comparison with it is false) and hold the test lock for good.
double configured_seconds(core::Config* config) {
    if (!config) return DEFAULT_SECONDS;
    Json v = config->get("test_seconds");
    // A value that is not truthy counts as unset, whereas text that is no number throws;
    // run_test() turns that into an error event.
    if (!core::truthy(v)) return DEFAULT_SECONDS;
    if (auto n = core::to_number(v)) return std::isfinite(*n) ? *n : DEFAULT_SECONDS;
    throw std::runtime_error("test_seconds is not a number: " + (v.is_string() ? v.get<std::string>() : v.dump()));
}

}  // namespace

// Reports the address the run's cache recorded when a connection to the host succeeded, so it has
// to be called before run_test() closes that cache. With no recorded address, family and address
// keep their defaults.
ConnectedPath SpeedTestEngine::path_of(const Json& server, long long timestamp) {
    ConnectedPath path;
    path.timestamp = timestamp;
    const std::shared_ptr<ResolverCache> cache = run_cache();
    // The transfers' host first: the download resource may live on another host than the base URL.
    std::optional<platform::net::Address> address =
        cache->connected_address(std::get<0>(_host_port(_endpoint(server, "download"))));
    if (!address) address = cache->connected_address(std::get<0>(_host_port(record_text(server, "server"))));
    if (address) {
        path.family = family_name(*address);
        path.address = platform::net::address_text(*address);
    }
    return path;
}

// Gives a record only when both phases ran to their end without a cancel; otherwise nullopt, with
// the reason sent as an event.
std::optional<Json> SpeedTestEngine::run_test(const std::optional<Json>& server, std::optional<double> seconds,
                                              bool silent, RunFailures* failures) {
    if (failures) *failures = RunFailures{};
    stop_event = false;
    // Each phase resets stop_event, so it cannot carry a cancel from one phase to the next. This
    // flag lasts for the whole run and is what the checks between the steps read.
    _cancelled = false;
    {
        std::lock_guard lock(loaded_lock_);
        loaded_ = {};
        path_ = {};
    }
    open_run_cache(true);
    std::optional<Json> result;
    auto post = [&](core::Event e) {
        if (!silent) emit(std::move(e));
    };
    try {
        std::optional<Json> chosen = server;
        if (!chosen) {
            if (servers().empty()) load_servers(config_ ? config_->get_string("api_key") : "");
            chosen = find_best_server(std::nullopt, silent);
        }
        std::optional<std::string> missing;
        // Needed only for a server the caller named: find_best_server() already leaves out those
        // without an address of the forced family.
        if (chosen && server && ip_family() != core::IpFamily::AUTO) {
            auto [host, port, scheme] = _host_port(record_text(*chosen, "server"));
            if (!host.empty() &&
                run_cache()
                    ->addresses(host, static_cast<uint16_t>(port), [this] { return stop_event.load(); })
                    .family_missing)
                missing = missing_family_text(ip_family());
        }
        if (!chosen) {
            post(core::ErrorEvent{"Нет доступных серверов"});
        } else if (missing) {
            post(core::ErrorEvent{*missing});
        } else {
            post(core::StatusEvent{"Проверка задержки: " + record_text(*chosen, "name")});
            auto [ping, jitter] = measure_ping(*chosen);
            if (ping < 0) {
                post(core::ErrorEvent{"Сервер не отвечает"});
            } else {
                Json copy = *chosen;
                copy["ping"] = ping;
                copy["jitter"] = jitter;
                post(core::PingEvent{ping, jitter});
                // A NaN would pass through the clamp below unchanged, so a length that is not
                // finite gives way to the setting. After the clamp 60 becomes 30 and 2 becomes 4,
                // which always leaves time beyond the warm-up.
                double length = seconds && std::isfinite(*seconds) ? *seconds : configured_seconds(config_);
                length = std::clamp(length, 4.0, 30.0);
                double dl = 0, ul = 0;
                bool done = false;
                if (!_cancelled) {
                    post(core::StatusEvent{"Скачивание"});
                    post(core::PhaseEvent{"download"});
                    dl = run_phase("download", copy, length, std::nullopt, silent,
                                   failures ? &failures->download : nullptr);
                    if (!_cancelled) {
                        post(core::StatusEvent{"Отдача"});
                        post(core::PhaseEvent{"upload"});
                        ul = run_phase("upload", copy, length, std::nullopt, silent,
                                       failures ? &failures->upload : nullptr);
                        done = !_cancelled;
                    }
                }
                if (done) {
                    Json record = Json::object();
                    record["dl"] = round2(dl);
                    record["ul"] = round2(ul);
                    record["ping"] = round2(ping);
                    record["jitter"] = round2(jitter);
                    record["server_id"] = copy.contains("id") ? copy["id"] : Json(nullptr);
                    record["server"] = record_text(copy, "name");
                    record["server_url"] = record_text(copy, "server");
                    record["timestamp"] = core::now_ts();
                    record["version"] = std::string(APP_VERSION);
                    {
                        std::lock_guard lock(loaded_lock_);
                        // Latency figures and path get the record's own timestamp, so a reader can
                        // match them to it.
                        loaded_.timestamp = record["timestamp"].get<long long>();
                        path_ = path_of(copy, record["timestamp"].get<long long>());
                    }
                    post(core::StatusEvent{"Замер завершён"});
                    result = std::move(record);
                }
            }
        }
    } catch (const std::exception& e) {
        post(core::ErrorEvent{std::string("Ошибка замера: ") + e.what()});
        result.reset();
    } catch (...) {
        post(core::ErrorEvent{"Ошибка замера: неизвестная ошибка"});
        result.reset();
    }
    // Also reached after a failure, since both handlers above swallow the exception.
    close_run_cache();
    if (_cancelled) {
        // Uses emit, not post, so a silent run reports a cancel too. A cancel that came after the
        // record was built still discards it.
        emit(core::StatusEvent{"Замер отменён"});
        result.reset();
    }
    return result;
}

}  // namespace nimbrel::engine
