// The measurement page: server selector, live gauge and graph, the four figures, start and stop, the last
// result and the server count. It only builds and names its parts; run control and the dispatcher drive them.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "palette.h"

class QLabel;

namespace nimbrel::ui {
class AAButton;
class SpeedDisplay;
class SpeedGraph;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class Shell;

struct TestPageActions {
    std::function<void()> start_test;
    std::function<void()> cancel_test;
    std::function<void()> open_server_menu;
    std::function<void()> load_servers_async;
};

class TestPage : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* METRIC_KEYS[4] = {"ping", "jitter", "dl", "ul"};

    TestPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, TestPageActions actions);

    // The stop button sits after the status line only while a measurement runs.
    void show_cancel(bool shown);
    bool cancel_shown() const;
    void set_status(const QString& text, const std::optional<ui::Color>& color = std::nullopt);
    void set_status_color(const ui::Color& color);
    ui::Color status_color() const;

    ui::AAButton* btn_server = nullptr;
    ui::AAButton* btn_refresh = nullptr;
    QLabel* lbl_server_hint = nullptr;
    ui::SpeedDisplay* gauge = nullptr;
    ui::SpeedGraph* graph = nullptr;
    std::map<std::string, QLabel*> metric_labels;
    std::map<std::string, QLabel*> metric_units;
    ui::AAButton* btn_start = nullptr;
    ui::AAButton* btn_cancel = nullptr;
    QLabel* lbl_status = nullptr;
    QLabel* lbl_last_state = nullptr;
    QLabel* lbl_last_time = nullptr;
    // "Протокол: IPv4 · 192.0.2.1" of the last result; empty when unknown.
    QLabel* lbl_last_family = nullptr;
    QLabel* lbl_last_values = nullptr;
    // Latency under load of the last result, in the card's bottom inset; empty when there is none.
    QLabel* lbl_last_loaded = nullptr;
    QLabel* lbl_sponsor = nullptr;
    QLabel* lbl_conn = nullptr;

  private:
    QWidget* build_stage(QWidget* parent);
    QWidget* build_graph(QWidget* parent);
    QWidget* build_metrics(QWidget* parent);
    QWidget* build_actions(QWidget* parent);
    QWidget* build_last(QWidget* parent);
    QWidget* build_bottom(QWidget* parent);

    ui::ThemeManager& tm_;
    TestPageActions actions_;
    QWidget* cancel_slot_ = nullptr;
};

}  // namespace nimbrel::screens
