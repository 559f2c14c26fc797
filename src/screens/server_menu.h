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
class ServerMenuRowWidget : public QWidget {
    Q_OBJECT

  public:
    ServerMenuRowWidget(QWidget* parent, const ui::Palette& p, ServerMenuRow row, std::function<void()> on_pick);

    const ServerMenuRow& row() const { return row_; }
    const ui::Color& background() const { return hover_ ? hover_bg_ : own_bg_; }
    bool hovered() const { return hover_; }
    ui::Color title_color() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    const ui::Palette& p_;
    ServerMenuRow row_;
    std::function<void()> on_pick_;
    ui::Color own_bg_;
    ui::Color hover_bg_;
    bool hover_ = false;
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

  private:
    ui::ThemeManager& tm_;
    Actions actions_;
    QVBoxLayout* rows_layout_ = nullptr;
    QLabel* no_match_ = nullptr;
};

}  // namespace nimbrel::screens
