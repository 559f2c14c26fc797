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

}  // namespace nimbrel::app
