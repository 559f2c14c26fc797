/*
 * Brings the whole service up in one function, waits for a stop signal and takes it down again.
 * The data folder, TLS files, database and stores come first, then the context that links them,
 * then the listening sockets, and only after that the serving threads and the ready line. The
 * stores and tables are locals that the context merely points to, so they are declared ahead of
 * the servers and outlive them. Failures reported by the setup steps end the run with a message
 * and status 1.
 */
#include "dev_service.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "account_store.h"
#include "admin_ops.h"
#include "api_server.h"
#include "crypto.h"
#include "database.h"
#include "fault_table.h"
#include "journal.h"
#include "measure_server.h"
#include "monitor_store.h"
#include "release_store.h"
#include "request_log.h"
#include "schema.h"
#include "service_context.h"
#include "tls_material.h"

namespace nimbrel::devservice {
namespace {

// 8 * 1048576 = 8388608 bytes (8 MiB).
constexpr size_t kRandomBytes = 8u << 20;

int fail(const std::string& message) {
    std::fprintf(stderr, "nimbrel-devservice: %s\n", message.c_str());
    return 1;
}

// The mode given to open() applies only when the file is created, so fchmod() also narrows one
// left by an earlier run. A short write or a failed close counts as failure; the file is then left
// as it is.
bool write_private_file(const std::filesystem::path& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

int run_service(const ServeOptions& options) {
    // Keys, password hashes and API keys live in the data folder: nothing in it is for other users.
    ::umask(077);
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);
    if (ec) return fail("cannot create " + options.data_dir.string() + ": " + ec.message());
    // Later paths are built on the absolute form, so they do not depend on the working directory.
    const std::filesystem::path dir = std::filesystem::absolute(options.data_dir, ec);

    // Signals are taken by sigwait on the main thread; every thread started below inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string error;
    TlsMaterial tls;
    if (!ensure_tls_material(dir, tls, error)) return fail(error);
    // Owned here and lent to the measurement servers as a raw pointer; being declared before them,
    // it is freed after them.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> measure_tls(create_server_context(tls, error), SSL_CTX_free);
    if (!measure_tls) return fail(error);

    Database db;
    if (!db.open(dir / "service.sqlite", error)) return fail("database: " + error);
    create_schema(db);
    AccountStore accounts(db);
    MonitorStore monitor(db);
    ReleaseStore releases(db, dir);
    Journal journal;
    FaultTable faults;
    RequestLog log(stdout);
    ServiceSettings settings;
    settings.measure_chunked = options.chunked;

    ServiceContext ctx;
    ctx.data_dir = dir;
    ctx.accounts = &accounts;
    ctx.monitor = &monitor;
    ctx.releases = &releases;
    ctx.journal = &journal;
    ctx.faults = &faults;
    ctx.log = &log;
    ctx.settings = &settings;
    // Each start makes a new token of 24 bytes, 48 hex characters, and overwrites the file, so
    // clients must read it again after a restart.
    ctx.admin_token = random_hex(24);
    if (!write_private_file(dir / "admin.token", ctx.admin_token)) return fail("cannot write admin.token");

    // Filled once, as making random data per download would be costly, and declared before the
    // servers that receive it so that it outlives them.
    std::vector<char> random(kRandomBytes);
    RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size()));

    ApiServer api(ctx, tls);
    // With port 0 the real number is known only after binding. The server refers to `ctx` itself,
    // so values filled in from here on reach it too.
    ctx.api_port = api.bind(options.port, error);
    if (ctx.api_port < 0) return fail(error);
    std::vector<std::unique_ptr<MeasureServer>> measure;
    for (int i = 0; i < options.measure_ports; ++i) {
        auto server = std::make_unique<MeasureServer>(ctx, measure_tls.get(), random);
        // With port 8443 and two measurement ports these become 8444 and 8445; with port 0 each
        // server gets a free port of its own.
        int port = server->bind(options.port == 0 ? 0 : options.port + 1 + i, error);
        if (port < 0) return fail(error);
        ctx.measure_ports.push_back(port);
        measure.push_back(std::move(server));
    }

    nlohmann::ordered_json ready = {
        {"api_port", ctx.api_port}, {"measure_ports", ctx.measure_ports}, {"ca", tls.ca_cert.string()}};
    if (options.seed_demo) {
        // Seeding needs the bound port for its base URL, and it finishes before the API thread
        // starts serving.
        AdminOps ops(accounts, monitor, releases, "https://127.0.0.1:" + std::to_string(ctx.api_port));
        ready["demo"] = ops.seed_demo();
    }
    // service.json lets the admin command line name download URLs; it holds ports only, no secrets.
    nlohmann::json state = {{"api_port", ctx.api_port}, {"measure_ports", ctx.measure_ports}, {"pid", ::getpid()}};
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the API thread starts.
    std::ofstream(dir / "service.json") << state.dump() << "\n";

    std::thread api_thread([&api] { api.run(); });
    for (auto& server : measure)
        server->start();
    // The thread must be joined before returning on failure, because destroying a joinable
    // std::thread terminates the process.
    if (!api.wait_until_running()) {
        api.stop();
        api_thread.join();
        return fail("the API server did not start");
    }
    // Printed only once the API server accepts connections, so a parent process may connect as
    // soon as it reads the line.
    log.ready(ready);

    int signal_number = 0;
    // A signal that arrived during start-up is still pending because it was blocked, and is picked
    // up here at once.
    sigwait(&stop_signals, &signal_number);
    log.note(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    for (auto& server : measure)
        server->stop();
    // run() blocks until stop(), so the join has to follow it, and `api` must not be destroyed
    // before the join.
    api.stop();
    api_thread.join();
    // The error_code overload does not throw, so a file that is already gone leaves the exit
    // status at 0.
    std::filesystem::remove(dir / "service.json", ec);
    return 0;
}

}  // namespace nimbrel::devservice
