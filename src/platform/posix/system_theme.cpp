// The desktop's colour preference through the freedesktop settings portal on the session bus.
#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace nimbrel::platform {

namespace {

constexpr int CALL_TIMEOUT_MS = 500;
// color-scheme: 0 no preference (the desktop's default look, which is light), 1 prefer dark, 2 prefer light.
constexpr std::uint32_t NO_PREFERENCE = 0;
constexpr std::uint32_t PREFER_LIGHT = 2;

// Only an address the session names: libdbus would otherwise try to launch a bus of its own.
std::string session_bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    const std::filesystem::path bus = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    return std::filesystem::exists(bus, ec) ? "unix:path=" + bus.string() : std::string();
}

struct Connection {
    std::string address;
    DBusConnection* conn = nullptr;

    void drop() {
        if (conn) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
        conn = nullptr;
        address.clear();
    }
};

// Asked every few seconds while the window follows the system: one private connection is kept and made again
// when the session's address changes or the bus goes away.
DBusConnection* connection_for(Connection& cached, const std::string& address) {
    if (cached.conn && (cached.address != address || !dbus_connection_get_is_connected(cached.conn))) cached.drop();
    if (cached.conn) return cached.conn;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    if (!conn) {
        dbus_error_free(&err);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    if (!dbus_bus_register(conn, &err)) {
        dbus_error_free(&err);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return nullptr;
    }
    cached.conn = conn;
    cached.address = address;
    return conn;
}

// The portal wraps the value in one or two variants depending on its version.
bool read_uint(DBusMessageIter* it, std::uint32_t* out) {
    for (int depth = 0; depth < 4; ++depth) {
        const int type = dbus_message_iter_get_arg_type(it);
        if (type == DBUS_TYPE_UINT32) {
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(it, &v);
            *out = v;
            return true;
        }
        if (type == DBUS_TYPE_INT32) {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(it, &v);
            if (v < 0) return false;
            *out = static_cast<std::uint32_t>(v);
            return true;
        }
        if (type != DBUS_TYPE_VARIANT) return false;
        DBusMessageIter inner;
        dbus_message_iter_recurse(it, &inner);
        *it = inner;
    }
    return false;
}

std::optional<std::uint32_t> portal_color_scheme() {
    static std::mutex mu;
    static Connection cached;
    const std::string address = session_bus_address();
    if (address.empty()) return std::nullopt;
    std::lock_guard lock(mu);
    DBusConnection* conn = connection_for(cached, address);
    if (!conn) return std::nullopt;

    DBusMessage* call = dbus_message_new_method_call(
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read");
    if (!call) return std::nullopt;
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    // A portal that is not running must not be started by this question.
    dbus_message_set_auto_start(call, FALSE);
    if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return std::nullopt;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, CALL_TIMEOUT_MS, &err);
    dbus_message_unref(call);
    if (!reply) {
        dbus_error_free(&err);
        return std::nullopt;
    }
    std::optional<std::uint32_t> result;
    DBusMessageIter it;
    std::uint32_t value = 0;
    if (dbus_message_iter_init(reply, &it) && read_uint(&it, &value)) result = value;
    dbus_message_unref(reply);
    return result;
}

bool scheme_is_light(std::optional<std::uint32_t> scheme) {
    // Only a portal that answers can make the window light; without one it keeps its own default, dark.
    return scheme && (*scheme == NO_PREFERENCE || *scheme == PREFER_LIGHT);
}

constexpr const char* SETTING_CHANGED_RULE =
    "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
    "path='/org/freedesktop/portal/desktop',arg0='org.freedesktop.appearance',arg1='color-scheme'";

// The value of a SettingChanged signal for the colour scheme, if that is what it carries.
std::optional<std::uint32_t> changed_color_scheme(DBusMessage* msg) {
    if (!dbus_message_is_signal(msg, "org.freedesktop.portal.Settings", "SettingChanged")) return std::nullopt;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return std::nullopt;
    const char* texts[2] = {nullptr, nullptr};
    for (auto& text : texts) {
        if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
        dbus_message_iter_get_basic(&it, &text);
        if (!dbus_message_iter_next(&it)) return std::nullopt;
    }
    if (std::strcmp(texts[0], "org.freedesktop.appearance") != 0 || std::strcmp(texts[1], "color-scheme") != 0)
        return std::nullopt;
    std::uint32_t value = 0;
    if (!read_uint(&it, &value)) return std::nullopt;
    return value;
}

}  // namespace

bool system_prefers_light() {
    return scheme_is_light(portal_color_scheme());
}

struct SystemThemeWatch::Impl {
    std::function<void(bool)> changed;
    std::atomic<bool> stop{false};
    std::atomic<bool> listening{false};
    std::mutex mu;
    std::condition_variable wake;
    std::thread thread;

    void run() {
        // Reconnects while the session has no bus yet or the bus goes away; a stop ends every wait.
        while (!stop) {
            listen_once();
            listening = false;
            std::unique_lock lock(mu);
            wake.wait_for(lock, std::chrono::seconds(2), [this] { return stop.load(); });
        }
    }

    void listen_once() {
        const std::string address = session_bus_address();
        if (address.empty()) return;
        Connection conn;
        if (!connection_for(conn, address)) return;
        DBusError err;
        dbus_error_init(&err);
        dbus_bus_add_match(conn.conn, SETTING_CHANGED_RULE, &err);
        if (dbus_error_is_set(&err)) {
            dbus_error_free(&err);
            conn.drop();
            return;
        }
        listening = true;
        // Short waits keep the stop prompt without a second wake-up channel.
        while (!stop && dbus_connection_read_write(conn.conn, 100)) {
            while (DBusMessage* msg = dbus_connection_pop_message(conn.conn)) {
                const auto scheme = changed_color_scheme(msg);
                dbus_message_unref(msg);
                if (!scheme) continue;
                try {
                    if (changed) changed(scheme_is_light(scheme));
                } catch (...) {
                    // The periodic question still follows the desktop.
                }
            }
        }
        conn.drop();
    }
};

SystemThemeWatch::SystemThemeWatch(std::function<void(bool prefers_light)> changed) : impl_(std::make_unique<Impl>()) {
    impl_->changed = std::move(changed);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SystemThemeWatch::~SystemThemeWatch() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stop = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool SystemThemeWatch::listening() const {
    return impl_->listening;
}

}  // namespace nimbrel::platform
