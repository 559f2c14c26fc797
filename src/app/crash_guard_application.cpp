/*
 * Wraps Qt's event delivery so that an exception leaving a handler is written to the crash log
 * before the process exits with code 1.
 */
#include "crash_guard_application.h"

#include <cstdio>
#include <cstdlib>

#include "core/crash_log.h"

namespace nimbrel::app {

CrashGuardApplication::CrashGuardApplication(int& argc, char** argv, std::filesystem::path crash_log)
    : QApplication(argc, argv), crash_log_(std::move(crash_log)) {}

bool CrashGuardApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        core::CrashLog(crash_log_).log_fatal(core::describe_current_exception());
        // _Exit need not flush stdio buffers, so this is done first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

}  // namespace nimbrel::app
