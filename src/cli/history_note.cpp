// Keeps a measurement of the command line in the local history; a failed write only costs the record.
#include "cli/history_note.h"

#include "cli/cli.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "history/store.h"

namespace nimbrel::cli {

std::unique_ptr<history::Store> open_history(Session& s, std::string* error) {
    core::CrashLog log(s.config().dir() / std::string(CRASH_LOG));
    return history::open_configured(s.config(), &log, error);
}

void note_in_history(Session& s, const history::Record& record) {
    std::string error;
    auto store = open_history(s, &error);
    if (store && store->add(record, &error)) return;
    core::CrashLog(s.config().dir() / std::string(CRASH_LOG)).log_error("history", error);
    s.err << "nimbrel-cli: замер не сохранён в журнале: " << printable(error) << '\n';
}

}  // namespace nimbrel::cli
