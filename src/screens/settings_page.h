// The settings page: identity, behaviour switches, measurement parameters, theme and the sign-out or sign-in
// action, as groups of rows on cards in one scrolling column. Every control writes through at once; the page
// keeps no state of its own beyond its widgets.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace nimbrel::ui {
class AAButton;
class AASelect;
class AASwitch;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class Shell;
using Json = nlohmann::ordered_json;
// (label, stored value) in display order.
using OptionPairs = std::vector<std::pair<QString, int>>;

// The stored values the page shows when it is built.
struct SettingsState {
    bool is_agent = true;
    // Already masked; empty when no key is stored.
    QString api_key_masked;
    QString user_email;
    QString agent_id;
    bool autostart = false;
    bool minimize_to_tray = true;
    bool bg_monitor = true;
    Json test_seconds;
    Json threads;
    Json ip_family;
    QString theme;
    bool has_jwt = false;
    // "Windows" or "Linux": the system the autostart switch starts with.
    QString system_name;
    QString product_name;
    int year = 0;
};

struct SettingsActions {
    std::function<void()> copy_key;
    std::function<void()> toggle_autostart;
    // Saves one configuration value at once.
    std::function<void(const std::string& key, const Json& value)> save;
    std::function<void(const QString& choice)> set_theme;
    std::function<void()> logout;
    std::function<void()> logout_to_login;
};

class SettingsPage : public QWidget {
    Q_OBJECT

  public:
    static const OptionPairs& TEST_SECONDS_PAIRS();
    static const OptionPairs& THREADS_PAIRS();
    static const QStringList& THEMES();
    // The "Протокол" choices in display order: "Авто", "IPv4", "IPv6".
    static const QStringList& IP_FAMILIES();

    SettingsPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, SettingsState state, SettingsActions actions);

    // The label the option row shows first for a stored value: the first pair holding it, else the first pair.
    static QString shown_label(const Json& stored, const OptionPairs& pairs);
    // The value saved for a chosen label: the first pair with that label, else the first pair's value.
    static int value_for(const QString& label, const OptionPairs& pairs);
    void _set_option(const std::string& key, const QString& label, const OptionPairs& pairs);

    ui::AASwitch* sw_auto = nullptr;
    ui::AASwitch* sw_tray = nullptr;
    ui::AASwitch* sw_bg = nullptr;
    ui::AASelect* theme_select = nullptr;
    // The note under the thread choice.
    QLabel* lbl_threads_note = nullptr;
    ui::AASelect* sel_test_seconds = nullptr;
    ui::AASelect* sel_threads = nullptr;
    ui::AASelect* sel_ip_family = nullptr;
    ui::AAButton* btn_copy = nullptr;
    // "Отвязать устройство и выйти", "Выйти из аккаунта" or "Войти в аккаунт".
    ui::AAButton* btn_account = nullptr;
    // Group titles in order, and the label of every text row by its label text.
    std::vector<QLabel*> group_titles;
    std::vector<std::pair<QString, QLabel*>> text_rows;
    QLabel* footer = nullptr;

  private:
    // A card with its title; rows go into the returned frame.
    QWidget* group(QVBoxLayout* column, const QString& title, QVBoxLayout** rows);
    QLabel* row_label(QWidget* parent, const QString& text) const;
    void text_row(QWidget* rows_frame, QVBoxLayout* rows, const QString& label, const QString& value);
    void key_row(QWidget* rows_frame, QVBoxLayout* rows);
    ui::AASwitch* switch_row(QWidget* rows_frame, QVBoxLayout* rows, const QString& text, bool on,
                             std::function<void()> changed, int below);
    ui::AASelect* _option_row(QWidget* rows_frame, QVBoxLayout* rows, const QString& label, const std::string& key,
                              const OptionPairs& pairs, const Json& stored);
    // "Протокол": the address family of the measurement (`ip_family`).
    void ip_family_row(QWidget* rows_frame, QVBoxLayout* rows);
    void spacer(QVBoxLayout* rows);
    void account_action(QWidget* rows_frame, QVBoxLayout* rows);

    ui::ThemeManager& tm_;
    SettingsState s_;
    SettingsActions actions_;
};

}  // namespace nimbrel::screens
