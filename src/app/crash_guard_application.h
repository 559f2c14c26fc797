// The application object of the toolkit, turning a failure that escapes every handler of the event loop into
// the crash log's top-level entry and an error exit, instead of the toolkit's silent abort.
#pragma once

#include <QApplication>
#include <filesystem>

namespace nimbrel::app {

class CrashGuardApplication : public QApplication {
  public:
    CrashGuardApplication(int& argc, char** argv, std::filesystem::path crash_log);
    bool notify(QObject* receiver, QEvent* event) override;

  private:
    std::filesystem::path crash_log_;
};

// From here on a fatal error of the toolkit (no display to reach, no platform plugin that loads) ends the
// process like any other start-up failure: printed as before, then the crash log's top-level entry and an error
// status, instead of an abort. Called before the application object exists, since that is where most arise.
void log_toolkit_fatals(std::filesystem::path crash_log);

}  // namespace nimbrel::app
