// The server menu: a popup panel under the server button with a search field and a scrolling list of rows.
// It only draws; which rows exist, what they say and what a pick does come from the window.
#pragma once

#include <QFrame>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accessibility.h"
#include "focus_ring.h"
#include "palette.h"

class QLabel;
class QVBoxLayout;

namespace nimbrel::ui {
class AAEntry;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class ScrollArea;
class Shell;

struct ServerMenuRow {
    // Position in the window's server list; empty for the automatic row.
    std::optional<size_t> index;
    QString title;
    QString subtitle;
    QString latency;
    // Palette token of the latency text.
    std::string latency_key = "muted";
    bool active = false;
};

// One row drawn as a single widget, so a long list renders quickly; hover and press cover the whole row.
class ServerMenuRowWidget : public QWidget, public ui::AccessibleControl {
    Q_OBJECT

  public:
    ServerMenuRowWidget(QWidget* parent, const ui::Palette& p, ServerMenuRow row, std::function<void()> on_pick);

    const ServerMenuRow& row() const { return row_; }
    const ui::Color& background() const { return hover_ ? hover_bg_ : own_bg_; }
    bool hovered() const { return hover_; }
    ui::Color title_color() const;
    bool focus_ring_shown() const { return ring_.shown(); }

    QAccessible::Role accessible_role() const override { return QAccessible::ListItem; }
    QString accessible_text() const override;
    void accessible_state(QAccessible::State& state) const override;
    bool accessible_press() override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    const ui::Palette& p_;
    ServerMenuRow row_;
    std::function<void()> on_pick_;
    ui::Color own_bg_;
    ui::Color hover_bg_;
    bool hover_ = false;
    ui::FocusRing ring_;
};

class ServerMenu : public QFrame {
    Q_OBJECT

  public:
    struct Actions {
        // The rows for a search text: the automatic row first when the text is empty, then the matching servers.
        std::function<std::vector<ServerMenuRow>(const QString& search_text)> rows;
        std::function<void(const std::optional<size_t>& index)> pick;
    };

    static constexpr int MIN_WIDTH = 420;
    static constexpr int MAX_HEIGHT = 380;

    // `geometry` is in the window's coordinates.
    ServerMenu(QWidget* window, ui::ThemeManager& tm, Shell& shell, const QRect& geometry, Actions actions);

    // Removes all rows and adds them again for `search_text`.
    void render(const QString& search_text);
    QString search_text() const;

    ui::AAEntry* search = nullptr;
    ScrollArea* list = nullptr;
    std::vector<ServerMenuRowWidget*> rows() const;
    // "Ничего не найдено" while shown, else nullptr.
    QLabel* no_match() const { return no_match_; }

  protected:
    // Down from the search field goes to the first row; Up from the first row goes back to the field.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QList<QWidget*> focus_items() const;

    ui::ThemeManager& tm_;
    Actions actions_;
    QVBoxLayout* rows_layout_ = nullptr;
    QLabel* no_match_ = nullptr;
    QString rendered_text_;
};

}  // namespace nimbrel::screens
