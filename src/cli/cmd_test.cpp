// One measurement in the terminal: live progress on standard error, the result on standard output.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>

#include "agent/measurement_history.h"
#include "api/url.h"
#include "cli/cli.h"
#include "cli/history_note.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "engine/speed_test_engine.h"
#include "engine/url.h"
#include "platform/console.h"

namespace nimbrel::cli {

namespace {

// The shell convention for a program stopped by a signal: 128 plus the number of SIGINT, 2.
constexpr int EXIT_CANCELLED = 130;

// Set by the signal handler and polled by the wait loop in cmd_test. The handler does no more than
// store the flag, since little else is allowed in signal context; the cancelling itself happens on
// the main thread.
std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) {
    g_interrupted = true;
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

// Anything other than "download" gets the upload word, so a new phase name would need its own case
// here.
std::string phase_word(const std::string& phase) {
    return phase == "download" ? "ЗАГРУЗКА" : "ОТДАЧА";
}

// Renders engine events on standard error: a line rewritten in place on a terminal, plain lines otherwise.
class Progress {
  public:
    Progress(std::ostream& err, bool live) : err_(err), live_(live) {}

    // Ticks are dropped when the output is not live, so a redirected stream gets only whole lines.
    // Event types without a branch here are ignored.
    void show(const core::Event& event) {
        if (auto* t = std::get_if<core::TickEvent>(&event)) {
            if (!live_) return;
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.0f с", t->elapsed);
            // \r goes back to the first column and \033[K erases to the end of the line, so a
            // shorter text leaves no tail of a longer one. No newline follows, hence the explicit
            // flush.
            err_ << "\r\033[K" << phase_word(t->phase) << "  " << core::format_speed(t->speed) << "  ·  "
                 << core::format_bytes(t->total) << "  ·  " << elapsed << std::flush;
            open_ = true;
        } else if (auto* s = std::get_if<core::StatusEvent>(&event)) {
            line(s->text);
        } else if (auto* e = std::get_if<core::ErrorEvent>(&event)) {
            // A later error replaces an earlier one; cmd_test passes the survivor to the history
            // record.
            last_error_ = e->message;
            line(e->message);
        } else if (auto* d = std::get_if<core::PhaseDoneEvent>(&event)) {
            line(phase_word(d->phase) + ": " + core::format_speed(d->speed));
        } else if (auto* p = std::get_if<core::PingEvent>(&event)) {
            char jitter[32];
            std::snprintf(jitter, sizeof jitter, "%.1f", p->jitter);
            line("Пинг " + core::format_ms(p->ping) + " мс, джиттер " + jitter + " мс");
        }
    }

    // The run's last error, the reason a failed run gave no result.
    const std::string& last_error() const { return last_error_; }

    // Call it after the last event is shown: it wipes a tick line still standing, so the next
    // output starts on an empty line. A repeated call does nothing.
    void finish() {
        if (open_) err_ << "\r\033[K" << std::flush;
        open_ = false;
    }

  private:
    // Erases a standing tick line before writing, otherwise the text would run on from it. The
    // next tick then opens a new line below.
    void line(const std::string& text) {
        if (open_) err_ << "\r\033[K";
        open_ = false;
        err_ << printable(text) << '\n' << std::flush;
    }

    std::ostream& err_;
    bool live_;
    bool open_ = false;
    std::string last_error_;
};

}  // namespace

// Option errors are gathered in `error` and checked once, before the engine exists. The
// measurement then runs on its own thread while this one shows events and watches for Ctrl-C. The
// history record is written on each path that gets past the run without an exception, cancelled
// and failed ones included.
int cmd_test(Session& s, const std::vector<std::string>& args) {
    std::string error;
    // --no-load-probes is left out of the usage text: it only serves to measure what the probes cost.
    auto opts = parse_options(args,
                              {{"--server", true},
                               {"--seconds", true},
                               {"--threads", true},
                               {"--json", false},
                               {"--ipv4", false},
                               {"--ipv6", false},
                               {"--no-load-probes", false}},
                              error);
    std::optional<core::IpFamily> family = opts ? family_option(*opts, error) : std::nullopt;
    std::optional<engine::Json> server;
    std::optional<double> seconds;
    std::optional<int> threads;
    if (opts && opts->count("--server")) {
        // The host is checked on the normalized form, the same text that then serves as both name
        // and address of the server. Its id is null, as it comes from the command line and not
        // from a list.
        std::string base = api::normalize_base_url(opts->at("--server"));
        if (engine::Url::parse(base).host.empty()) {
            error = "в --server нет адреса сервера";
        } else {
            server = engine::Json{{"id", nullptr}, {"name", base}, {"server", base}};
        }
    }
    try {
        if (opts && opts->count("--seconds")) {
            size_t used = 0;
            // std::stod stops at the first character it cannot use, so "10s" yields 10 with `used`
            // 2 against a size of 3 and is refused. Writing the test as !(x > 0) refuses NaN too.
            // The throw joins std::stod's own exceptions in the catch below, giving one message
            // for all of them.
            seconds = std::stod(opts->at("--seconds"), &used);
            if (used != opts->at("--seconds").size() || !(*seconds > 0)) throw std::invalid_argument("seconds");
        }
    } catch (...) {
        error = "--seconds ждёт положительное число секунд";
    }
    try {
        if (opts && opts->count("--threads")) {
            size_t used = 0;
            // The same whole-text check: "4.5" parses as 4 with `used` 1 of 3 and is refused.
            threads = std::stoi(opts->at("--threads"), &used);
            if (used != opts->at("--threads").size() || *threads < 1) throw std::invalid_argument("threads");
        }
    } catch (...) {
        error = "--threads ждёт целое число потоков";
    }
    // Past this point `opts` is known to be set. With several bad options the message assigned
    // last is the one printed.
    if (!opts || !error.empty()) {
        s.err << "nimbrel-cli test: " << error << '\n';
        return EXIT_USAGE;
    }
    bool json = opts->count("--json") > 0;

    core::EventQueue events;
    engine::SpeedTestEngine engine(&s.config(), &events);
    if (threads) engine.set_threads_override(threads);
    if (family) engine.set_ip_family_override(family);
    if (opts->count("--no-load-probes")) engine.set_load_probes(false);

    // Cleared before the handler is installed; the other way round, a Ctrl-C arriving in between
    // would be wiped out.
    g_interrupted = false;
    auto previous = std::signal(SIGINT, on_interrupt);
    engine::RunFailures failures;
    // The task uses `engine`, `server`, `seconds` and `failures` by reference. `run` is declared
    // after them and so destroyed first, and the destructor of a std::async future waits for the
    // task, so they outlive it even if an exception leaves this function early.
    auto run = std::async(std::launch::async, [&] { return engine.run_test(server, seconds, false, &failures); });

    Progress progress(s.err, platform::stderr_is_terminal());
    bool cancelled = false;
    for (;;) {
        // The wait doubles as the polling period, so a Ctrl-C is noticed within about 100 ms.
        // `done` is read before the queue is emptied, which gives events posted just before the
        // end one more pass.
        bool done = run.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
        // Cancels once; the loop then goes on showing events until the task has really returned.
        if (g_interrupted && !cancelled) {
            cancelled = true;
            engine.cancel();
        }
        for (const auto& e : events.take())
            progress.show(e);
        if (done) break;
    }
    // The task has ended, so this collects what the last pass may have left in the queue.
    for (const auto& e : events.take(1000000))
        progress.show(e);
    progress.finish();
    // SIG_ERR reports that installing the handler failed and is not a handler itself, so the
    // default is put back in that case.
    std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);

    // Rethrows whatever run_test threw, which main then reports. Progress is finished and the
    // signal handler restored by now.
    std::optional<engine::Json> result = run.get();
    // What the phases moved, warm-up included: beside the result record, which the service receives unchanged.
    const engine::Json bytes = {{"bytes_down", failures.download.bytes}, {"bytes_up", failures.upload.bytes}};
    // An empty object when there is no result, so the loop below can add its keys either way.
    engine::Json r = result ? *result : engine::Json::object();
    // A server that moved nothing still gives 0.0, as the result must; the reason goes beside it: the user's
    // words, a code scripts can keep to, and the library's own words (also in the crash log). A run without a
    // result keeps the reasons in its history record only.
    for (const auto& [phase, phase_failures] : failures.phases()) {
        // Null means there is nothing to report for this phase. Otherwise a phase named "download"
        // adds the keys download_error, download_error_code and download_error_detail.
        const engine::TransferFailure* f = phase_failures->nothing_moved_failure();
        if (!f) continue;
        r[phase + "_error"] = engine::failure_text(*f);
        r[phase + "_error_code"] = std::string(engine::failure_code_name(f->code));
        r[phase + "_error_detail"] = f->detail;
        if (!result || cancelled) continue;
        s.err << printable(*phase_failures->nothing_moved(phase)) << '\n';
        core::CrashLog(s.config().dir() / std::string(CRASH_LOG))
            .log_error("test:" + phase, std::string(engine::failure_code_name(f->code)) + ": " + f->detail);
    }
    engine::LoadedLatency load = engine.loaded_latency();
    engine::ConnectedPath path = engine.connected_path();
    // Kept before it is shown, so a result on the screen is always one the history holds.
    note_in_history(s, agent::measurement_record(cancelled ? std::nullopt : result, load, path, failures, "cli",
                                                 cancelled, progress.last_error(), server));
    // Tested before the result: a run that finished despite the cancel still exits with the cancel
    // code and prints no result.
    if (cancelled) return EXIT_CANCELLED;
    if (!result) return EXIT_FAILED;
    engine::Json shown = r;
    shown.update(engine::loaded_latency_json(load));
    shown.update(engine::connected_path_json(path));
    shown.update(bytes);
    if (json) {
        // -1 keeps the JSON on one line, and the replace handler puts U+FFFD for invalid UTF-8,
        // where the default handler would throw.
        s.out << shown.dump(-1, ' ', false, engine::Json::error_handler_t::replace) << '\n';
    } else {
        s.out << "Загрузка:  " << core::format_speed(r["dl"]) << '\n'
              << "Отдача:    " << core::format_speed(r["ul"]) << '\n'
              << "Пинг:      " << core::format_ms(r["ping"]) << " мс (джиттер " << r["jitter"].get<double>() << " мс)\n"
              << "Сервер:    " << printable(r["server"].get<std::string>()) << " — "
              << printable(r["server_url"].get<std::string>()) << '\n';
        if (std::string line = engine::connected_path_line(path); !line.empty()) s.out << line << '\n';
        s.out << "Трафик:    " << core::format_bytes(failures.download.bytes + failures.upload.bytes) << " (↓ "
              << core::format_bytes(failures.download.bytes) << " · ↑ " << core::format_bytes(failures.upload.bytes)
              << ")\n";
        s.out << engine::loaded_latency_line(load) << '\n';
        if (load.up.counted_as_sent)
            s.out << "Отдача посчитана по отправленным байтам: система не сообщает подтверждённые.\n";
    }
    return EXIT_OK;
}

}  // namespace nimbrel::cli
