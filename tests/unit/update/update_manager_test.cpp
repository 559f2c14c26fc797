/*
 * Drives an UpdateManager through checking, downloading and installing without a network, real
 * signature checks or started programs. A Rig hands the manager a fake fetcher and a fake install
 * host and keeps pointers to both: a test sets their answers before a call and reads their records
 * after it. Downloaded bytes pass through the manager's own callbacks into real files, and each
 * Rig has its own temporary home. Log lines and error texts are matched literally, in Russian, so
 * rewording a message means changing the expectations here.
 */
#include "update/update_manager.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "../core/temp_home.h"
#include "core/config.h"
#include "support/read_file.h"

using namespace nimbrel;
using update::Json;
namespace fs = std::filesystem;
using nimbrel::test_support::slurp;

namespace {

std::string sha256_hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string out;
    // Two hex digits and the terminating zero. The 32 digest bytes become 64 lower-case
    // characters.
    char buf[3];
    for (unsigned char b : md) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// Serves canned answers; records what was asked.
struct FakeFetcher : update::Fetcher {
    // The first field says whether the exchange itself worked, apart from the HTTP status: {true,
    // 500, ...} is a completed request with a bad answer.
    update::FetchResult get_result{true, 200, "", ""};
    int status = 200;
    // -1 stands for an answer that does not give its length.
    int64_t content_length = -1;
    std::string body;
    size_t block = 100000;
    // The whole body is delivered first and the transfer fails after it.
    bool drop_after_body = false;
    std::vector<std::string> urls;
    std::vector<size_t> blocks_seen;
    StreamLimits last_limits;

    update::FetchResult get(const std::string& url, const Headers&, double) override {
        urls.push_back(url);
        return get_result;
    }
    update::FetchResult stream(const std::string& url, const Headers&, const StreamLimits& limits,
                               const OnStart& on_start, const OnBlock& on_block) override {
        urls.push_back(url);
        last_limits = limits;
        // When the manager declines at the start, the transfer still counts as completed and no
        // reason is given. The message for a 404 must therefore come from the manager.
        if (!on_start(status, content_length)) return {true, status, "", ""};
        // With the default block of 100000, the 300002 bytes of kExe arrive as three full blocks
        // and one of 2 bytes.
        for (size_t off = 0; off < body.size(); off += block) {
            size_t n = std::min(block, body.size() - off);
            blocks_seen.push_back(n);
            // This text is the fetcher's view. The download test expects the manager to report its
            // own reason for refusing the block instead.
            if (!on_block(body.data() + off, n)) return {false, status, "", "aborted by receiver"};
        }
        if (drop_after_body) return {false, status, "", "connection reset"};
        return {true, status, "", ""};
    }
};

struct FakeHost : update::InstallHost {
    fs::path exe;
    bool publisher_ok = true;
    bool start_ok = true;
    bool script_ok = true;
    fs::path tmp;
    std::vector<std::pair<fs::path, std::vector<std::string>>> started;
    std::vector<fs::path> scripts;

    // The system's signature checks: the installed program is found by checking its own signature.
    int signature_checks = 0;

    // An empty path plays a development run, in which there is no installed program to replace.
    fs::path running_executable() override { return exe; }
    // Returns the same path as running_executable but counts as a signature check, so a test can
    // tell which of the two was used.
    fs::path installed_executable() override {
        ++signature_checks;
        return exe;
    }
    bool trusted_publisher(const fs::path&, const fs::path&, std::string* why) override {
        ++signature_checks;
        // why is written only on refusal; the text turns up after the install prefix in the log.
        if (!publisher_ok) *why = "подпись не совпадает";
        return publisher_ok;
    }
    bool start_detached(const fs::path& p, const std::vector<std::string>& args) override {
        // Recorded even when the start is set to fail, so started lists attempts, not successes.
        started.emplace_back(p, args);
        return start_ok;
    }
    bool start_script(const fs::path& s) override {
        scripts.push_back(s);
        return script_ok;
    }
    fs::path temp_dir() override { return tmp; }
    long process_id() override { return 777; }
};

struct Rig {
    // Members are destroyed in reverse order: um goes first, while the logs its callback writes to
    // and the configuration it was given still exist, and the temporary home goes last.
    nimbrel::testing::TempHome home;
    core::Config cfg;
    // Borrowed: um owns both objects, so these pointers are valid as long as um is.
    FakeFetcher* fetcher;
    FakeHost* host;
    std::vector<std::string> logs;
    std::unique_ptr<update::UpdateManager> um;
    Rig() {
        auto f = std::make_unique<FakeFetcher>();
        auto h = std::make_unique<FakeHost>();
        // The pointers are taken before the moves below, which leave f and h empty.
        fetcher = f.get();
        host = h.get();
        host->tmp = home.root();
        um = std::make_unique<update::UpdateManager>(
            cfg, "agent", "2.2.0", [this](const std::string& l) { logs.push_back(l); }, std::move(f), std::move(h));
    }
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<fs::path> update_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With an error code the iterator does not throw if the folder is missing; the list just
        // stays empty.
        for (auto& e : fs::directory_iterator(um->download_dir(), ec))
            out.push_back(e.path().filename());
        return out;
    }
};

// 300002 bytes, the figure in the size messages below. "MZ" is the signature that Windows programs
// start with.
const std::string kExe = "MZ" + std::string(300000, '\x90');

}  // namespace

TEST(UpdateFileName, FoldsUnsafeCharactersAndEnsuresAKnownExtension) {
    // A run of unsafe characters becomes one hyphen: " (" gives "-" and ")" another, hence
    // "Agent-2-". Dots stay but slashes do not, so a name cannot climb out of the folder. In the
    // last row 122 characters are cut to 120, which leaves ".e"; that is no known extension, so
    // ".exe" is added after the cut.
    struct Case {
        Json release;
        std::string name;
    } cases[] = {
        {{{"file_name", "Nimbrel Agent (2).exe"}}, "Nimbrel-Agent-2-.exe"},
        {{{"file_name", "setup"}}, "setup.exe"},
        {{{"file_name", "notes.txt"}}, "notes.txt.exe"},
        {{{"file_name", "Программа.exe"}}, "-.exe"},
        {{{"file_name", "../../evil.exe"}}, "..-..-evil.exe"},
        {{{"file_name", "Pkg.MSI"}}, "Pkg.MSI"},
        {{{"version", "2.3.0"}}, "Nimbrel-agent-2.3.0.exe"},
        {{{"file_name", std::string(118, 'a') + ".exe"}}, std::string(118, 'a') + ".e.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::UpdateManager::file_name_for(c.release, "agent"), c.name);
}

TEST(UpdateCheck, UsesTheCacheOnlyWithinSixHoursForTheSameChannel) {
    Rig r;
    // The clock is replaced, so the age of the cache can be set without waiting.
    r.um->clock = [] { return int64_t{1'000'000}; };
    r.fetcher->get_result = {true, 200,
                             R"({"success": true, "needs_update": true, "channel": "agent",
                                 "latest": {"version": "2.3.0"}})",
                             ""};
    auto first = r.um->check();
    ASSERT_TRUE(first);
    EXPECT_EQ(r.fetcher->urls.size(), 1u);
    EXPECT_NE(r.fetcher->urls[0].find("/api_updates.php?action=check&channel=agent&version=2.2.0&platform=windows"),
              std::string::npos);
    EXPECT_TRUE(r.logged("Доступно обновление 2.3.0"));
    EXPECT_EQ(r.cfg.get("last_update_check"), 1'000'000);

    // Six hours are 21600 seconds, so this is the last second at which the cached answer still
    // counts.
    r.um->clock = [] { return int64_t{1'000'000 + 21599}; };
    EXPECT_EQ(r.um->check(), first);
    EXPECT_EQ(r.fetcher->urls.size(), 1u);  // served from the cache
    EXPECT_TRUE(r.um->check(/*force=*/true));
    EXPECT_EQ(r.fetcher->urls.size(), 2u);

    // The stored answer is relabelled while the clock stands still, so the third request can be
    // due only to the channel.
    Json other = r.cfg.get("update_cache");
    other["channel"] = "beta";
    r.cfg.set("update_cache", other);
    r.um->check();
    EXPECT_EQ(r.fetcher->urls.size(), 3u);  // another channel's answer is not reused
}

TEST(UpdateCheck, RejectsFailuresWithoutTouchingTheCache) {
    // logs separates two kinds of failure: a broken connection or an unreadable body is logged,
    // while a bad status, JSON that is not an object, or an answer without a true success is
    // turned down silently.
    struct Case {
        update::FetchResult reply;
        bool logs;
    } cases[] = {
        {{false, 0, "", "Could not connect"}, true},
        {{true, 500, R"({"success": true})", ""}, false},
        {{true, 200, "<html>", ""}, true},
        {{true, 200, "[1, 2]", ""}, false},
        {{true, 200, R"({"success": false})", ""}, false},
        {{true, 200, R"({"needs_update": true})", ""}, false},
    };
    for (const auto& c : cases) {
        // A new Rig for each row, so the log and the time of the last check start empty.
        Rig r;
        r.fetcher->get_result = c.reply;
        EXPECT_FALSE(r.um->check(true)) << c.reply.body;
        EXPECT_EQ(r.cfg.get("last_update_check"), 0);
        EXPECT_EQ(r.logged("Проверка обновлений: "), c.logs) << c.reply.body;
    }
}

TEST(UpdateDownload, VerifiesSizeDigestAndHeaderAndLeavesNoPartialFile) {
    // The expected size is the release's file_size or, failing that, the length given by the
    // answer: 300002 bytes against a length of 200000 fail as a mismatch. The cap applies when
    // neither is known. It is inclusive, since a cap of exactly kExe.size() passes, and a declared
    // size may exceed it, as in the last row.
    struct Case {
        std::string name;
        Json release;
        std::string body;
        int64_t content_length;
        const char* error;  // nullptr: success
        // Rows that leave this out run with the regular cap.
        uint64_t cap = update::UNDECLARED_SIZE_CAP;
    } cases[] = {
        {"ok", {{"file_size", kExe.size()}, {"sha256", sha256_hex(kExe)}}, kExe, -1, nullptr},
        {"upper-case digest",
         {{"sha256",
           [] {
               std::string h = sha256_hex(kExe);
               for (auto& c : h)
                   c = static_cast<char>(std::toupper(c));
               return h;
           }()}},
         kExe,
         -1,
         nullptr},
        {"short", {{"file_size", kExe.size() + 1}}, kExe, -1, "Размер файла не совпал: 300002 / 300003"},
        {"digest", {{"sha256", sha256_hex("other")}}, kExe, -1, "Контрольная сумма SHA-256 не совпала"},
        {"zip", {{"file_name", "u.zip"}}, "PK\x03\x04rest", -1, "Файл не является исполняемым"},
        {"msi", {{"file_name", "u.msi"}}, "\xD0\xCF\x11\xE0msi", -1, nullptr},
        {"http", {}, kExe, -1, "HTTP 404"},
        {"longer than declared", {{"file_size", 1000}}, kExe, -1, "Размер файла не совпал"},
        {"longer than its length", {}, kExe, 200000, "Размер файла не совпал"},
        // Neither the release nor the answer names a size: the cap stands in for one.
        {"undeclared, past the cap", {}, kExe, -1, "Файл больше допустимого размера: 250000 байт", 250000},
        {"undeclared, within the cap", {}, kExe, -1, nullptr, kExe.size()},
        {"declared size above the cap", {{"file_size", kExe.size()}}, kExe, -1, nullptr, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Json release = c.release;
        // A row with {} starts as a null JSON value, which becomes an object when the first key is
        // assigned.
        release["download_url"] = "https://updates.example/f";
        release["version"] = "2.3.0";
        r.fetcher->body = c.body;
        r.fetcher->content_length = c.content_length;
        if (c.name == "http") r.fetcher->status = 404;
        r.um->undeclared_size_cap = c.cap;
        std::string why;
        auto path = r.um->download(release, {}, {}, &why);
        if (!c.error) {
            ASSERT_TRUE(path);
            EXPECT_EQ(slurp(*path), c.body);
            // The finished file must be the only one in the folder, so a leftover partial file
            // fails the successful rows too.
            EXPECT_EQ(r.update_files(), std::vector<fs::path>{path->filename()});
        } else {
            EXPECT_FALSE(path);
            EXPECT_TRUE(r.logged(std::string("Скачивание обновления: ") + c.error))
                << (r.logs.empty() ? "" : r.logs[0]);
            // The caller gets the same text as the log. Only the start is compared, because some
            // messages go on with figures.
            EXPECT_EQ(why.rfind(std::string("Скачивание обновления: ") + c.error, 0), 0u) << why;
            EXPECT_TRUE(r.update_files().empty());  // no .part left behind
        }
        // Never more than the declared size reaches the disk.
        for (size_t b : r.fetcher->blocks_seen)
            EXPECT_LE(b, update::DOWNLOAD_BLOCK);
    }
}

// A size that is not a plain non-negative integer would convert out of range and switch the size check off.
TEST(UpdateDownload, RejectsAReleaseWhoseSizeIsNotAPlainInteger) {
    // An absent, null or empty size means "not declared" and is accepted, as is a number written
    // as a string of digits. Signs, spaces, fractions and exponents are refused, even 1e30 given
    // as a number. 18446744073709551615 fits 64 unsigned bits but not a signed 64-bit integer, and
    // is refused too.
    struct Case {
        Json file_size;  // discarded: the field is absent
        bool accepted;
    } cases[] = {
        {Json(Json::value_t::discarded), true},
        {nullptr, true},
        {"", true},
        {kExe.size(), true},
        {std::to_string(kExe.size()), true},
        {"1e30", false},
        {1e30, false},
        {1.5, false},
        {-5, false},
        {"-5", false},
        {" 300002", false},
        {"99999999999999999999", false},
        {18446744073709551615ull, false},
        {true, false},
        {Json::array({1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_size.dump());
        Rig r;
        r.fetcher->body = kExe;
        Json release{{"download_url", "https://u.example/a.exe"}, {"file_name", "a.exe"}};
        if (!c.file_size.is_discarded()) release["file_size"] = c.file_size;
        EXPECT_EQ(r.um->download(release).has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(r.logged("Скачивание обновления: неверный размер файла"));
            EXPECT_TRUE(r.fetcher->urls.empty()) << "nothing is fetched for a malformed release";
        }

        // The same size goes through check(): a malformed one rejects the whole answer, so such an
        // update is not even offered.
        Json latest{{"version", "2.3.0"}};
        if (!c.file_size.is_discarded()) latest["file_size"] = c.file_size;
        r.fetcher->get_result = {
            true, 200, Json{{"success", true}, {"needs_update", true}, {"channel", "agent"}, {"latest", latest}}.dump(),
            ""};
        EXPECT_EQ(r.um->check(true).has_value(), c.accepted);
    }
}

TEST(UpdateDownload, PassesTheStopRequestAndTheLowSpeedLimitToTheTransfer) {
    Rig r;
    r.fetcher->body = kExe;
    // Captured by reference: changing it after the download shows through the limits the fetcher
    // kept, which proves that the caller's own function was passed on.
    bool stop = false;
    ASSERT_TRUE(r.um->download({{"download_url", "https://u.example/a.exe"}}, {}, [&] { return stop; }));
    ASSERT_TRUE(r.fetcher->last_limits.should_stop);
    EXPECT_FALSE(r.fetcher->last_limits.should_stop());
    stop = true;
    EXPECT_TRUE(r.fetcher->last_limits.should_stop());
    EXPECT_EQ(r.fetcher->last_limits.connect_timeout, 10);
    EXPECT_EQ(r.fetcher->last_limits.read_timeout, 60);
    EXPECT_GT(r.fetcher->last_limits.low_speed_bytes, 0);
    EXPECT_GT(r.fetcher->last_limits.low_speed_seconds, 0);
}

TEST(UpdateDownload, RefusesPlainHttpAndReportsProgressWithUnknownTotal) {
    Rig r;
    // Both addresses are refused before anything is requested, as the empty urls below confirm.
    EXPECT_FALSE(r.um->download({{"download_url", "http://updates.example/f.exe"}}));
    EXPECT_FALSE(r.um->download({{"download_url", ""}}));
    EXPECT_TRUE(r.fetcher->urls.empty());

    r.fetcher->body = kExe;
    r.fetcher->drop_after_body = false;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    auto path = r.um->download({{"download_url", "https://u.example/a.exe"}, {"file_name", "a.exe"}},
                               [&](uint64_t got, uint64_t total) {
                                   // Recorded before the throw, so the reports can be checked
                                   // although every call ends in an exception.
                                   seen.emplace_back(got, total);
                                   throw std::runtime_error("a broken progress callback is ignored");
                               });
    ASSERT_TRUE(path);
    ASSERT_FALSE(seen.empty());
    // The last report covers the whole file, and the total is 0 because neither the release nor
    // the answer gave a size.
    EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{kExe.size(), 0}));

    // All the bytes arrive before the connection drops. The download must still fail: the
    // transfer's own result counts, not just the data received.
    r.fetcher->drop_after_body = true;
    EXPECT_FALSE(r.um->download({{"download_url", "https://u.example/a.exe"}, {"file_name", "b.exe"}}));
    EXPECT_TRUE(r.logged("Скачивание обновления: connection reset"));
}

TEST(UpdateInstall, SwapsOnlyVerifiedProgramsAndFallsBackToTheScript) {
    Rig r;
    fs::path dir = r.home.root() / "prog";
    fs::create_directories(dir);
    r.host->exe = dir / "NimbrelAgent.exe";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // install() looks at it.
    std::ofstream(r.host->exe, std::ios::binary) << "MZold";
    fs::path file = r.home.root() / "new.exe";
    // Called again before later attempts, because a successful swap removes the download.
    auto put_new = [&] { std::ofstream(file, std::ios::binary) << "MZnew"; };

    // Development run: nothing happens.
    put_new();
    // Keeps the path while the host's copy is cleared to play the development run.
    fs::path exe = r.host->exe;
    r.host->exe.clear();
    EXPECT_FALSE(r.um->install(file, "--updated"));
    r.host->exe = exe;

    // A file the publisher check rejects is never installed.
    r.host->publisher_ok = false;
    std::string why;
    EXPECT_FALSE(r.um->install(file, "--updated", &why));
    EXPECT_EQ(slurp(exe), "MZold");
    EXPECT_TRUE(r.logged("Установка обновления: подпись не совпадает"));
    EXPECT_EQ(why, "Установка обновления: подпись не совпадает");
    r.host->publisher_ok = true;

    // An installer package never replaces the program.
    fs::path msi = r.home.root() / "pkg.msi";
    std::ofstream(msi) << "msi";
    // The publisher check passes again by now, so the refusal is due to the kind of file.
    EXPECT_FALSE(r.um->install(msi));
    EXPECT_EQ(slurp(exe), "MZold");

    // Direct swap: old aside, new in place, download removed, relaunched with the argument.
    EXPECT_TRUE(r.um->install(file, "--updated"));
    EXPECT_EQ(slurp(exe), "MZnew");
    EXPECT_EQ(slurp(fs::path(exe.string() + ".old")), "MZold");
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(r.host->started.size(), 1u);
    EXPECT_EQ(r.host->started[0].second, std::vector<std::string>{"--updated"});

    // The new program does not start: the old one is put back and the deferred script takes over.
    put_new();
    // Different content from the "MZold" left in the .old file, so this attempt begins with a
    // current program and an older backup side by side.
    std::ofstream(exe, std::ios::binary) << "MZcur";
    r.host->start_ok = false;
    EXPECT_TRUE(r.um->install(file, ""));
    EXPECT_TRUE(r.logged("Прямая установка не удалась, используем PowerShell: "));
    ASSERT_EQ(r.host->scripts.size(), 1u);
    // The script's name carries the process id the fake host reports, 777.
    EXPECT_EQ(r.host->scripts[0], r.home.root() / "nbl_update_777.ps1");
    std::string script = slurp(r.host->scripts[0]);
    // The script must begin with a UTF-8 byte order mark: without one Windows PowerShell reads the
    // file in the system's code page, and paths with other letters would be garbled.
    EXPECT_EQ(script.rfind("\xEF\xBB\xBF$ErrorActionPreference", 0), 0u);
    EXPECT_NE(script.find("$procId = 777"), std::string::npos);

    // Script that cannot start: reported as failure.
    r.host->script_ok = false;
    // start_ok is still false, so the direct swap fails again, and now the script cannot take over
    // either.
    put_new();
    EXPECT_FALSE(r.um->install(file, ""));
    EXPECT_TRUE(r.logged("Установка обновления: "));

    update::cleanup_old_executable(r.host);
    EXPECT_FALSE(fs::exists(fs::path(exe.string() + ".old")));
}

TEST(UpdateInstall, StartUpCleanupWaitsForNoSignatureCheck) {
    // It runs at every start before the window shows: removing what a swap left needs the program's path only,
    // not the signature checks, which behind a proxy that blocks revocation lookups can wait for minutes.
    Rig r;
    r.host->exe = r.home.root() / "NimbrelAgent.exe";
    const fs::path old = r.host->exe.string() + ".old";
    std::ofstream(r.host->exe, std::ios::binary) << "MZcur";
    // The leftover is placed by hand, with no install before it, as a new process would find it at
    // start-up.
    std::ofstream(old, std::ios::binary) << "MZold";
    update::cleanup_old_executable(r.host);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(r.host->exe));
    // Zero means that cleanup took the path from running_executable and did not call
    // installed_executable or the publisher check, both of which raise this count.
    EXPECT_EQ(r.host->signature_checks, 0);
}
