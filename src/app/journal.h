// The loads behind the "Журнал" page: the newest records of the local history read on a worker on every visit
// and after every measurement, then handed to the page on the user-interface thread. Only the newest load is
// shown, so a slow older one that ends late cannot replace fresher rows.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/record.h"

namespace nimbrel::core {
class Config;
class CrashLog;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::screens {
class JournalPage;
}

namespace nimbrel::app {

class BackgroundThreads;

struct JournalDeps {
    core::Config& cfg;
    core::EventQueue& msgs;
    BackgroundThreads& threads;
    core::CrashLog* crash_log;
    std::function<screens::JournalPage*()> page;
    // Whether the page is the one on screen; a hidden page is loaded when it is shown.
    std::function<bool()> page_visible;
};

class Journal {
  public:
    // Enough for months of hourly runs; the first draw stays quick even when the file holds the most it keeps.
    static constexpr long long LOAD_LIMIT = 5000;

    explicit Journal(JournalDeps deps);

    // Starts a load on a worker; its end posts a JournalEvent.
    void start_load();
    // A measurement ended and its record is written: the page on screen loads again.
    void on_measurement_end();
    // User-interface thread: hands the records of load `load` to the page, if it is still the newest.
    void apply(uint64_t load);

    // Worker: the newest LOAD_LIMIT records, oldest first, or the reason there are none.
    static std::optional<std::vector<history::Record>> read(core::Config& cfg, core::CrashLog* crash_log,
                                                            std::string* error);

  private:
    struct Result {
        uint64_t load = 0;
        std::optional<std::vector<history::Record>> records;
        std::string error;
    };

    JournalDeps d_;
    uint64_t last_started_ = 0;
    std::mutex mu_;
    std::optional<Result> ready_;  // guarded by mu_
    uint64_t newest_kept_ = 0;     // guarded by mu_
};

}  // namespace nimbrel::app
