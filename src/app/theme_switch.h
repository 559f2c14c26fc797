// The theme choice and its live switch: the palette changes and the visible screen is built again, never
// recoloured in place; while the choice follows the system, a timer follows the desktop's theme.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace nimbrel::platform {
class SystemThemeWatch;
}

namespace nimbrel::app {

class AgentApp;

// "Системная" (also "System", "Авто").
bool is_system_theme(const std::string& choice);
// "Системная" and its aliases follow `system_is_dark`, "Тёмная" (also "Dark") is dark, anything else light.
bool _is_dark(const std::string& choice, const std::function<bool()>& system_is_dark);

class ThemeSwitch : public QObject {
    Q_OBJECT

  public:
    static constexpr int WATCH_MS = 4000;

    explicit ThemeSwitch(AgentApp& app);
    ~ThemeSwitch() override;

    // Saves and applies a choice, rebuilding the screen shown; refused while a user-started measurement runs,
    // rolled back when the rebuild fails.
    void set_theme(const std::string& choice);
    void change_theme(const std::string& choice) { set_theme(choice); }
    bool _is_dark(const std::string& choice) const;
    bool _system_is_dark() const;
    // Asks the desktop on a worker (the portal may take a while to answer); the answer comes back as an event.
    void _watch_system_theme();
    // The desktop's darkness, answered to the watch's question (`asked`) or announced by the desktop.
    void on_system_theme(bool dark, bool asked);
    // Runs the watch every WATCH_MS from now on, and listens for the desktop's own announcements meanwhile.
    void start_watch();
    // Stops both before the window's queue goes away.
    void stop_watch();
    // A question of the watch is out and not yet answered.
    bool asking() const { return asking_; }
    QTimer* watch_timer() const { return watch_; }

    // The desktop's theme; the platform's by default.
    std::function<bool()> system_is_dark;
    // Builds the screen again: the sign-in screen, or the shell back on `page`.
    std::function<void(bool sign_in_shown, const std::string& page)> rebuild;

  private:
    void apply_palette(bool dark);
    void apply_choice(const std::string& choice, bool dark);

    AgentApp& app_;
    QTimer* watch_;
    std::unique_ptr<platform::SystemThemeWatch> announcements_;
    bool asking_ = false;
};

}  // namespace nimbrel::app
