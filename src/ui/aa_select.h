#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "theme_manager.h"

class QFrame;
class QKeyEvent;
class QLabel;

namespace nimbrel::ui {

class AAButton;
class OutsidePressWatcher;

struct SelectOptions {
    QStringList values{};
    std::function<void(const QString&)> command{};
    int width = 200;
    std::optional<QString> initial{};
    std::optional<Color> bg{};
    int height = 36;
};

// A chooser among fixed strings: a soft button with the current value and a chevron opens a panel of rows
// beneath it, inside the top-level window. A press anywhere else in the window closes the panel.
class AASelect : public QWidget {
    Q_OBJECT

  public:
    // Presses this soon after opening belong to the click that opened the panel.
    static constexpr double OPEN_GUARD_S = 0.15;

    AASelect(QWidget* parent, ThemeManager& tm, SelectOptions options);
    ~AASelect() override;

    const QString& get() const { return value_; }
    // Values outside the list are ignored; the command is not run.
    void set(const QString& value);
    // New choices (a list that grows with the data); the value stays when it is still among them, else the
    // first is shown. The command is not run.
    void set_values(const QStringList& values);
    const QStringList& values() const { return o_.values; }
    void toggle();
    void open();
    void close();

    AAButton* button() const { return button_; }
    QWidget* panel() const;
    QList<QLabel*> rows() const;
    // Monotonic seconds; replaceable so the opening guard can be checked without waiting.
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    void _choose(const QString& value);
    void _on_outside_press(const QPointF& global, QWidget* target);

    // Keys reaching the select's button: Space, Return or Alt+Down open the panel; while it is open the arrows
    // move the marked row, Return or Space picks it, Escape or Tab closes it. True when the key was used.
    bool handle_key(QKeyEvent* event);
    // The row the arrows have marked, or -1.
    int marked_row() const { return marked_; }

  private:
    void mark_row(int index);

    ThemeManager& tm_;
    std::weak_ptr<const void> tm_alive_;
    ThemeManager::SubscriptionId subscription_ = 0;
    SelectOptions o_;
    Color bg_;
    QString value_;
    AAButton* button_;
    QPointer<QFrame> panel_;
    double opened_at_ = 0;
    int marked_ = -1;
    std::unique_ptr<OutsidePressWatcher> watcher_;
    std::function<double()> clock_;
};

}  // namespace nimbrel::ui
