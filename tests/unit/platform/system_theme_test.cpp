// The desktop's colour preference read from a fake settings portal on a private session bus.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace nimbrel::platform {
namespace {

// Answers org.freedesktop.portal.Settings.Read as a portal does: the value inside two variants (older portals
// and ReadOne use one).
class FakePortal {
  public:
    enum class Answer { value, error };

    // Failures go into error_ instead of being thrown, and the serving thread starts only once the
    // name is owned. A test has to check error() before it relies on the fake.
    explicit FakePortal(const std::string& address) {
        DBusError err;
        dbus_error_init(&err);
        // A private connection is not shared with other libdbus users in this process, so stop()
        // can close it without cutting off the code under test.
        conn_ = dbus_connection_open_private(address.c_str(), &err);
        // A connection opened by address has not greeted the bus yet. It must register before the
        // bus accepts other messages from it.
        if (!conn_ || !dbus_bus_register(conn_, &err)) {
            error_ = err.message ? err.message : "cannot connect";
            dbus_error_free(&err);
            return;
        }
        // DO_NOT_QUEUE makes a name that is already taken fail at once instead of leaving the fake
        // waiting in line, where its questions would go to the other owner.
        const int got =
            dbus_bus_request_name(conn_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        if (got != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            error_ = "cannot own the portal's name";
            dbus_error_free(&err);
            return;
        }
        // From here on conn_ belongs to the serving thread. The test's thread touches it again in
        // stop(), after the join.
        thread_ = std::thread([this] { serve(); });
    }

    ~FakePortal() { stop(); }

    // Gives up the name before returning, so a question asked afterwards finds no portal.
    void stop() {
        // Not joinable when the constructor failed or when stop() has already run, so the
        // destructor may call it again after a test did.
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            DBusError err;
            dbus_error_init(&err);
            dbus_bus_release_name(conn_, "org.freedesktop.portal.Desktop", &err);
            dbus_error_free(&err);
        }
        if (conn_) {
            // libdbus requires a private connection to be closed before its last reference is
            // dropped.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
            conn_ = nullptr;
        }
    }

    const std::string& error() const { return error_; }

    // These four are atomic because the test sets or reads them while the serving thread answers.
    // wraps is the number of variants around the value.
    std::atomic<Answer> answer{Answer::value};
    std::atomic<dbus_uint32_t> value{0};
    std::atomic<int> wraps{2};
    std::atomic<int> questions{0};

    // Sends SettingChanged for `key` with `value` from the portal's own thread.
    void announce(const char* key, dbus_uint32_t value) {
        // Only queues the signal; serve() sends it in its next round, in the order of the calls.
        std::lock_guard lock(announce_mu_);
        announcements_.emplace_back(key, value);
    }

  private:
    void send_announcements() {
        std::vector<std::pair<std::string, dbus_uint32_t>> pending;
        {
            // The list is swapped out under the lock and sent after the lock is released, so
            // announce() does not have to wait for the bus.
            std::lock_guard lock(announce_mu_);
            pending.swap(announcements_);
        }
        for (const auto& [key, value] : pending) {
            DBusMessage* sig = dbus_message_new_signal("/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "SettingChanged");
            // libdbus takes the address of each value, for a string the address of the char
            // pointer, hence the named locals.
            const char* ns = "org.freedesktop.appearance";
            const char* k = key.c_str();
            DBusMessageIter it, var;
            dbus_message_iter_init_append(sig, &it);
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &ns);
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &k);
            // The signal carries its number in one variant, whatever wraps says; that setting
            // applies to answers.
            dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &var);
            dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT32, &value);
            dbus_message_iter_close_container(&it, &var);
            dbus_connection_send(conn_, sig, nullptr);
            dbus_connection_flush(conn_);
            dbus_message_unref(sig);
        }
    }

    // Each round sends what is queued, gives the socket up to 20 ms and then empties the incoming
    // queue. Those 20 ms also bound how long an idle loop takes to notice stop_ or a new
    // announcement.
    void serve() {
        while (!stop_) {
            send_announcements();
            dbus_connection_read_write(conn_, 20);
            // read_write fills the queue but dispatches nothing, so messages are popped and
            // released by hand. Whatever is not a Read call is dropped unanswered.
            while (DBusMessage* msg = dbus_connection_pop_message(conn_)) {
                if (dbus_message_is_method_call(msg, "org.freedesktop.portal.Settings", "Read")) reply(msg);
                dbus_message_unref(msg);
            }
        }
    }

    void reply(DBusMessage* call) {
        // Counted before the answer goes out, so the figure is already up to date when the caller
        // gets its reply and the test compares it.
        ++questions;
        const char* ns = nullptr;
        const char* key = nullptr;
        DBusError err;
        dbus_error_init(&err);
        const bool args =
            dbus_message_get_args(call, &err, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
        dbus_error_free(&err);
        DBusMessage* out = nullptr;
        // args is tested first: if the arguments did not parse, ns and key may still be null, and
        // strcmp must not see them.
        if (!args || std::strcmp(ns, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0 ||
            answer == Answer::error) {
            out = dbus_message_new_error(call, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        } else {
            out = dbus_message_new_method_return(call);
            DBusMessageIter it;
            dbus_message_iter_init_append(out, &it);
            DBusMessageIter outer, inner;
            // libdbus reads the number through a plain pointer, so the atomic is copied into a
            // local first.
            const dbus_uint32_t v = value;
            if (wraps == 2) {
                // Containers open from the outside in and must close in the reverse order. The
                // result is a variant holding a variant holding the uint32.
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "v", &outer);
                dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
                dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &v);
                dbus_message_iter_close_container(&outer, &inner);
                dbus_message_iter_close_container(&it, &outer);
            } else {
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &outer);
                dbus_message_iter_append_basic(&outer, DBUS_TYPE_UINT32, &v);
                dbus_message_iter_close_container(&it, &outer);
            }
        }
        dbus_connection_send(conn_, out, nullptr);
        dbus_connection_flush(conn_);
        dbus_message_unref(out);
    }

    DBusConnection* conn_ = nullptr;
    std::mutex announce_mu_;
    std::vector<std::pair<std::string, dbus_uint32_t>> announcements_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string error_;
};

// Gives each test a session bus of its own and puts the caller's bus address back afterwards.
class SystemThemeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (old) saved_address_ = old;
        // Tells an unset variable from an empty one, so TearDown can restore either exactly.
        had_address_ = old != nullptr;
        // A bus of its own, so whatever desktop runs the tests cannot answer for the fake.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>&1", "r");
        ASSERT_NE(out, nullptr);
        // The daemon prints its address on the first line and its process id on the second, then
        // goes on in the background.
        char line[512] = {};
        if (std::fgets(line, sizeof line, out)) address_ = line;
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
            address_.pop_back();
        // Error output was merged into the pipe, so if the daemon could not start, address_ holds
        // its complaint and the failure message shows it.
        ASSERT_EQ(address_.rfind("unix:", 0), 0u)
            << "dbus-daemon (from scripts/install-deps) did not start: " << address_;
        ASSERT_GT(pid_, 0);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    void TearDown() override {
        // TearDown runs even when an ASSERT in SetUp failed. pid_ may then be 0, and kill with 0
        // would signal the test's own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (had_address_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    std::string address_;
    pid_t pid_ = 0;
    std::string saved_address_;
    bool had_address_ = false;
};

TEST_F(SystemThemeTest, PortalColourSchemeDecidesAndOnlyDarkOrNoAnswerIsDark) {
    FakePortal portal(address_);
    ASSERT_TRUE(portal.error().empty()) << portal.error();
    const struct {
        FakePortal::Answer answer;
        dbus_uint32_t value;
        int wraps;
        bool light;
        const char* what;
    } rows[] = {
        {FakePortal::Answer::value, 2, 2, true, "prefer light"},
        {FakePortal::Answer::value, 1, 2, false, "prefer dark"},
        {FakePortal::Answer::value, 2, 1, true, "prefer light, one variant"},
        {FakePortal::Answer::value, 0, 2, true, "no preference: the desktop's default look, light"},
        {FakePortal::Answer::value, 0, 1, true, "no preference, one variant"},
        {FakePortal::Answer::value, 7, 2, false, "a value the portal does not define"},
        {FakePortal::Answer::error, 2, 2, false, "the portal knows no such setting"},
    };
    for (const auto& r : rows) {
        portal.answer = r.answer;
        portal.value = r.value;
        portal.wraps = r.wraps;
        // A row that expects dark would also pass if nobody had been asked. The count, up by
        // exactly one, shows that this call put its question to the portal.
        const int before = portal.questions;
        EXPECT_EQ(system_prefers_light(), r.light) << r.what;
        EXPECT_EQ(portal.questions, before + 1) << r.what << ": the portal was asked";
    }

    // The portal goes away: the same bus now has nobody to answer.
    portal.value = 2;
    // The value was set to 2, which reads as light while the portal answers, so false can come
    // only from the missing answer.
    portal.stop();
    EXPECT_FALSE(system_prefers_light()) << "no portal";
}

// The portal's SettingChanged signal reaches the watch as it is sent, read the same way as an answer; other
// settings are not reported.
TEST_F(SystemThemeTest, WatchReportsTheDesktopsAnnouncedChanges) {
    FakePortal portal(address_);
    ASSERT_TRUE(portal.error().empty()) << portal.error();
    std::mutex mu;
    std::vector<bool> reported;
    // The watch is declared after the portal, mu and reported, so it is destroyed before the
    // things its callback uses.
    SystemThemeWatch watch([&](bool light) {
        std::lock_guard lock(mu);
        reported.push_back(light);
    });
    // Bounded polls: they only keep a broken run from hanging.
    const auto until = [](const std::function<bool()>& done) {
        // At most 1000 x 10 ms, about 10 seconds; the condition is asked once more at the end and
        // that answer counts.
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The bus does not keep signals for later subscribers, so anything announced before the watch
    // listens would be lost.
    ASSERT_TRUE(until([&] { return watch.listening(); }));
    // Takes mu itself, so it must not be called while the caller holds the lock: std::mutex is not
    // recursive.
    const auto count = [&] {
        std::lock_guard lock(mu);
        return reported.size();
    };
    // Three of the five are reported: 1 gives false, 2 gives true and 0 gives true. The last two
    // look alike, so a signal is passed on even when light or dark stays the same.
    const struct {
        const char* key;
        dbus_uint32_t value;
    } sent[] = {{"accent-color", 2}, {"color-scheme", 1}, {"color-scheme", 2}, {"contrast", 1}, {"color-scheme", 0}};
    for (const auto& s : sent)
        portal.announce(s.key, s.value);
    ASSERT_TRUE(until([&] { return count() == 3; })) << count() << " reports";
    // Declared last and so released first: mu is free again when the watch is destroyed.
    std::lock_guard lock(mu);
    EXPECT_EQ(reported, (std::vector<bool>{false, true, true})) << "dark, light, no preference (light)";
}

TEST_F(SystemThemeTest, NoBusMeansDark) {
    FakePortal portal(address_);
    ASSERT_TRUE(portal.error().empty()) << portal.error();
    // With 2 set, the true that follows shows that bus and portal work, so the later false answers
    // are due to the address.
    portal.value = 2;
    ASSERT_TRUE(system_prefers_light());
    // The session bus address changes to one where no bus listens.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nbl-no-bus", 1);
    EXPECT_FALSE(system_prefers_light());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // With no address set, libdbus can still look for a bus in the runtime folder, so that
    // variable has to lead nowhere as well.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A copy, since the setenv that follows may invalidate the pointer from getenv.
    const std::string saved_runtime = runtime ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    EXPECT_FALSE(system_prefers_light()) << "no address at all";
    if (runtime)
        ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace nimbrel::platform
