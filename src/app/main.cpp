// nimbrel: the desktop application.
#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent_app.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/files.h"
#include "crash_guard_application.h"
#include "platform/platform.h"
#include "update/update_manager.h"

int main(int argc, char** argv) {
    using namespace nimbrel;
    // Fixed before anything else; computing it creates the data folder.
    std::filesystem::path crash_log;
    try {
        crash_log = core::app_data_dir(CONFIG_FOLDER) / std::string(CRASH_LOG);
    } catch (...) {
        crash_log = std::filesystem::path(std::string(CRASH_LOG));
    }
    platform::enable_dpi_awareness();

    int code = 0;
    try {
        const std::string title = std::string(APP_TITLE) + " " + std::string(APP_VERSION);
        auto instance = platform::SingleInstance::acquire(MUTEX_NAME, title);
        if (!instance) return 0;  // the running instance has been asked to come forward

        update::cleanup_old_executable();
        app::CrashGuardApplication qt(argc, argv, crash_log);
        app::AppOptions options;
        options.args = qt.arguments();
        app::AgentApp window(std::move(options));
        instance->on_activate([&window] {
            // Called on the listener's thread; the window is touched on its own.
            QMetaObject::invokeMethod(
                &window, [&window] { window.bring_forward(); }, Qt::QueuedConnection);
        });
        window.show();
        code = qt.exec();
    } catch (...) {
        core::CrashLog(crash_log).log_fatal(core::describe_current_exception());
        code = 1;
    }
    // Quitting ends the process at once: workers still running (a measurement, a report) are abandoned.
    std::fflush(nullptr);
    std::_Exit(code);
}
