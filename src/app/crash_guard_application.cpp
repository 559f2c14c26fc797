/*
 * Ends the process with a crash log entry and status 1 when a C++ exception escapes event delivery
 * or the toolkit reports a fatal message. Both paths meet in one helper that never returns. The
 * message handler is a plain function with no object behind it, so what it needs lives in one
 * process-wide record, and the log path must be stored there before the handler is installed.
 */
#include "crash_guard_application.h"

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/crash_log.h"

namespace nimbrel::app {

namespace {
[[noreturn]] void log_and_exit(const std::filesystem::path& crash_log, const std::string& description) {
    core::CrashLog(crash_log).log_fatal(description);
    // `_Exit` need not write out buffered streams, so without this flush the last printed lines
    // could be lost.
    std::fflush(nullptr);
    std::_Exit(1);
}

struct FatalLog {
    std::filesystem::path path;
    QtMessageHandler previous = nullptr;
    std::mutex mu;
    // The toolkit's fatal message is generic ("no Qt platform plugin could be initialized"); the warning before
    // it says why ("could not connect to display :0").
    std::string last_warning;
};

FatalLog& fatal_log() {
    static FatalLog log;
    return log;
}

void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    FatalLog& log = fatal_log();
    if (log.previous) log.previous(type, context, message);
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        // Messages can arrive from several threads. The previous handler runs before the lock is
        // taken, because a message it logs itself would come back here and block on the same
        // mutex.
        std::lock_guard lock(log.mu);
        log.last_warning = message.toStdString();
    }
    if (type != QtFatalMsg) return;
    std::string description = "toolkit fatal error: " + message.toStdString();
    {
        std::lock_guard lock(log.mu);
        if (!log.last_warning.empty()) description += "\nlast warning: " + log.last_warning;
    }
    log_and_exit(log.path, description);
}
}  // namespace

CrashGuardApplication::CrashGuardApplication(int& argc, char** argv, std::filesystem::path crash_log)
    : QApplication(argc, argv), crash_log_(std::move(crash_log)) {}

bool CrashGuardApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        log_and_exit(crash_log_, core::describe_current_exception());
    }
}

void log_toolkit_fatals(std::filesystem::path crash_log) {
    fatal_log().path = std::move(crash_log);
    QtMessageHandler previous = qInstallMessageHandler(on_toolkit_message);
    // A second call gets this handler back as the previous one; storing it would make the handler
    // call itself without end.
    if (previous != on_toolkit_message) fatal_log().previous = previous;
}

}  // namespace nimbrel::app
