// nimbrel: the desktop application.
#include <QGuiApplication>
#include <QMetaObject>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "agent_app.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/files.h"
#include "crash_guard_application.h"
#include "platform/platform.h"
#include "update/update_manager.h"

namespace {
// How long a start with "--updated" waits for the instance that started it to let go of the instance lock.
constexpr std::chrono::seconds UPDATED_START_WAIT{15};
}  // namespace

int main(int argc, char** argv) {
    using namespace nimbrel;
    // Fixed before anything else; computing it creates the data folder.
    std::filesystem::path crash_log;
    try {
        crash_log = core::app_data_dir(CONFIG_FOLDER) / std::string(CRASH_LOG);
    } catch (...) {
        crash_log = std::filesystem::path(std::string(CRASH_LOG));
    }
    core::log_terminations(crash_log);
    platform::enable_dpi_awareness();

    int code = 0;
    try {
        const std::string title = std::string(APP_TITLE) + " " + std::string(APP_VERSION);
        // An updated program is started by the old one while that one is still quitting: wait for it to go.
        bool updated = false;
        for (int i = 1; i < argc; ++i)
            updated = updated || std::strcmp(argv[i], "--updated") == 0;
        auto instance = platform::SingleInstance::acquire(MUTEX_NAME, title,
                                                          updated ? UPDATED_START_WAIT : std::chrono::seconds(0));
        if (!instance) return 0;  // the running instance has been asked to come forward

        update::cleanup_old_executable();
        app::log_toolkit_fatals(crash_log);
        app::CrashGuardApplication qt(argc, argv, crash_log);
        // Matches the installed launcher entry, so a Linux desktop shows the window under its entry and icon.
        QGuiApplication::setDesktopFileName(QStringLiteral("example.nimbrel.Nimbrel"));
        app::AppOptions options;
        options.args = qt.arguments();
        app::AgentApp window(std::move(options));
        instance->on_activate([&window] {
            // Called on the listener's thread; the window is touched on its own.
            QMetaObject::invokeMethod(
                &window, [&window] { window.bring_forward(); }, Qt::QueuedConnection);
        });
        // Stops the listener's calls into the window before the window goes, whichever way this block ends.
        struct ForgetWindow {
            platform::SingleInstance& instance;
            ~ForgetWindow() { instance.on_activate(nullptr); }
        } forget_window{*instance};
        window.show();
        code = qt.exec();
    } catch (...) {
        core::CrashLog(crash_log).log_fatal(core::describe_current_exception());
        code = 1;
    }
    // Quitting ends the process at once: workers still running (a measurement, a report) are abandoned.
    app::end_process(code);
}
