/*
 * Shows a searchable list of servers as a popup. ServerMenu asks actions_.rows for the rows
 * matching the search text, and render() builds a ServerMenuRowWidget for each; a click, key press
 * or accessible press on a row goes back through actions_.pick with that row's index. The search
 * field and the rows share one event filter, which moves the focus with the up and down arrows.
 * rendered_text_ remembers which search the current rows belong to.
 */
#include "server_menu.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "aa_entry.h"
#include "color.h"
#include "labels.h"
#include "scroll_area.h"
#include "shell.h"
#include "theme_manager.h"
#include "typography.h"

namespace nimbrel::screens {

namespace {

constexpr int ROW_PAD_X = 12;
constexpr int ROW_PAD_Y = 10;
constexpr int SUBTITLE_GAP = 8;

}  // namespace

// own_bg_ is computed from row_, not from the moved-from parameter, so row_ has to be declared
// before it in the class.
ServerMenuRowWidget::ServerMenuRowWidget(QWidget* parent, const ui::Palette& p, ServerMenuRow row,
                                         std::function<void()> on_pick)
    : QWidget(parent),
      p_(p),
      row_(std::move(row)),
      on_pick_(std::move(on_pick)),
      own_bg_(row_.active ? p.surface2 : p.surface),
      hover_bg_(p.surface3) {
    setCursor(Qt::PointingHandCursor);
    // Promises Qt that paintEvent covers every pixel, which its first fillRect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Measured with the same font as the painted title, so the title fits with ROW_PAD_Y above and
    // below.
    setFixedHeight(QFontMetrics(ui::f(11, row_.active)).height() + 2 * ROW_PAD_Y);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    ui::refresh_accessible(this);
}

// Reads as one phrase, with empty parts left out so that no stray commas are spoken.
QString ServerMenuRowWidget::accessible_text() const {
    QStringList parts{row_.title};
    if (!row_.subtitle.isEmpty()) parts << row_.subtitle;
    if (!row_.latency.isEmpty()) parts << row_.latency;
    return parts.join(QStringLiteral(", "));
}

void ServerMenuRowWidget::accessible_state(QAccessible::State& state) const {
    state.selectable = true;
    state.selected = row_.active;
}

// Shared by assistive tools and the keyboard; false means there was nothing to call.
bool ServerMenuRowWidget::accessible_press() {
    if (!on_pick_) return false;
    auto pick = on_pick_;  // picking closes the menu and deletes this row later
    pick();
    return true;
}

// An activation key is consumed even without a callback; other keys go to the base class.
void ServerMenuRowWidget::keyPressEvent(QKeyEvent* event) {
    if (ui::activation_key(event)) {
        accessible_press();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The ring decides from the focus reason whether it shows, and a repaint follows only when that
// changes.
void ServerMenuRowWidget::focusInEvent(QFocusEvent* event) {
    if (ring_.focus_in(event->reason())) update();
}

void ServerMenuRowWidget::focusOutEvent(QFocusEvent*) {
    if (ring_.focus_out()) update();
}

ui::Color ServerMenuRowWidget::title_color() const {
    return row_.active ? p_.accent : p_.text;
}

void ServerMenuRowWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(rect(), ui::qcolor(background()));
    const QRect area = rect().adjusted(ROW_PAD_X, 0, -ROW_PAD_X, 0);

    // The latency is measured first because its width limits the texts. In a row 300 wide the area
    // runs from x 12 to 287, and a latency of 40 pixels puts text_right at 239.
    const QFont latency_font = ui::f(10, true);
    const int latency_width = QFontMetrics(latency_font).horizontalAdvance(row_.latency);
    painter.setFont(latency_font);
    painter.setPen(ui::qcolor(p_[row_.latency_key]));
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, row_.latency);

    // The texts give way to the latency at the right, never the other way round.
    const int text_right = area.right() - latency_width - SUBTITLE_GAP;
    const QFont title_font = ui::f(11, row_.active);
    const QFontMetrics title_metrics(title_font);
    // In a very narrow row the space is negative, so it is raised to 0 before eliding.
    const QString title = title_metrics.elidedText(row_.title, Qt::ElideRight, std::max(0, text_right - area.left()));
    painter.setFont(title_font);
    painter.setPen(ui::qcolor(title_color()));
    painter.drawText(QRect(area.left(), 0, text_right - area.left(), height()), Qt::AlignLeft | Qt::AlignVCenter,
                     title);

    // Starts after the title as drawn, already elided: a title 100 pixels wide puts the subtitle
    // at 120. A title that uses up the space leaves sub_left beyond text_right, and the subtitle
    // is dropped.
    const int sub_left = area.left() + title_metrics.horizontalAdvance(title) + SUBTITLE_GAP;
    if (sub_left < text_right && !row_.subtitle.isEmpty()) {
        const QFont sub_font = ui::f(10, false);
        painter.setFont(sub_font);
        painter.setPen(ui::qcolor(p_.muted));
        const QString sub = QFontMetrics(sub_font).elidedText(row_.subtitle, Qt::ElideRight, text_right - sub_left);
        painter.drawText(QRect(sub_left, 0, text_right - sub_left, height()), Qt::AlignLeft | Qt::AlignVCenter, sub);
    }
    // Painted last so that it lies over the background and the texts.
    ring_.paint(painter, rect(), 8, p_.accent, devicePixelRatioF());
}

void ServerMenuRowWidget::enterEvent(QEnterEvent*) {
    hover_ = true;
    update();
}

void ServerMenuRowWidget::leaveEvent(QEvent*) {
    hover_ = false;
    update();
}

void ServerMenuRowWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && on_pick_) on_pick_();
}

ServerMenu::ServerMenu(QWidget* window, ui::ThemeManager& tm, Shell& shell, const QRect& geometry, Actions actions)
    : QFrame(window), tm_(tm), actions_(std::move(actions)) {
    const ui::Palette& p = tm_.palette();
    setFrameShape(QFrame::NoFrame);
    setGeometry(geometry);
    shell._popup_background(this, geometry.width(), geometry.height());

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 12, 0, 10);
    v->setSpacing(8);
    auto* search_row = new QHBoxLayout;
    search_row->setContentsMargins(12, 0, 12, 0);
    search = new ui::AAEntry(this, tm_,
                             {.placeholder = QStringLiteral("Поиск по городу или провайдеру…"),
                              .height = 40,
                              .radius = 10,
                              .bg = p.surface});
    search_row->addWidget(search);
    v->addLayout(search_row);

    auto* list_row = new QHBoxLayout;
    list_row->setContentsMargins(8, 0, 8, 0);
    list = new ScrollArea(this, tm_, p.surface, 4);
    list_row->addWidget(list);
    v->addLayout(list_row, 1);
    rows_layout_ = new QVBoxLayout(list->inner());
    rows_layout_->setContentsMargins(2, 1, 2, 1);
    rows_layout_->setSpacing(2);
    // render() relies on this stretch being the last item: it inserts rows before it and never
    // removes it.
    rows_layout_->addStretch(1);
    shell.add_popup_canvas(list->canvas());

    // Only a changed text lists the rows again: the release of an arrow key that moved into the list must not
    // replace the row it focused.
    search->bind(QStringLiteral("<KeyRelease>"), [this] {
        if (search->get() != rendered_text_) render(search->get());
    });
    // Sends the field's arrow keys through eventFilter; the rows get the same filter in render().
    search->field()->installEventFilter(this);
    raise();
    show();
    // An empty search gives the initial list. The focus goes to the field last, once the menu is
    // shown and filled.
    render(QString());
    search->focus_set();
}

// The order here is the order the arrows follow: the search field, then the rows from top to
// bottom.
QList<QWidget*> ServerMenu::focus_items() const {
    QList<QWidget*> items{search->field()};
    for (ServerMenuRowWidget* row : rows())
        items.push_back(row);
    return items;
}

// Returning false lets the event go on to its widget, so typing and other keys work as usual.
bool ServerMenu::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Up && key != Qt::Key_Down) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    const QList<QWidget*> items = focus_items();
    if (!items.contains(widget)) return false;
    if (ui::focus_step(items, widget, key == Qt::Key_Down ? 1 : -1)) {
        // Only a row needs scrolling into view, with 4 pixels kept above or below it; the search
        // field lies outside the canvas.
        if (auto* row = qobject_cast<ServerMenuRowWidget*>(QApplication::focusWidget()))
            list->canvas()->ensureWidgetVisible(row, 0, 4);
    }
    // The arrow is consumed whether or not the focus moved.
    return true;
}

QString ServerMenu::search_text() const {
    return search->get();
}

// The closing stretch has no widget and the no-match label is of another type, so the cast skips
// both.
std::vector<ServerMenuRowWidget*> ServerMenu::rows() const {
    std::vector<ServerMenuRowWidget*> out;
    for (int i = 0; i < rows_layout_->count(); ++i)
        if (auto* row = qobject_cast<ServerMenuRowWidget*>(rows_layout_->itemAt(i)->widget())) out.push_back(row);
    return out;
}

// Replaces all rows. The old ones are deleted at once, so this must not be called from inside a
// row's own event handler, and pointers from an earlier rows() call are invalid afterwards.
void ServerMenu::render(const QString& search_text) {
    // A row the keyboard is on keeps the focus through the new list (latencies arrive while the menu is open).
    std::optional<std::optional<size_t>> focused_index;
    bool focus_shown = false;
    for (ServerMenuRowWidget* row : rows())
        if (row->hasFocus()) {
            // The outer optional says whether a row had the focus, the inner one which row. A
            // focused row without a server index is thus distinct from no focused row.
            focused_index = row->row().index;
            focus_shown = row->focus_ring_shown();
        }
    // Everything between the top and the closing stretch goes; the stretch keeps short lists at the top.
    while (rows_layout_->count() > 1) {
        QLayoutItem* item = rows_layout_->takeAt(0);
        // takeAt hands over only the layout item, so the widget has to be deleted separately.
        delete item->widget();
        delete item;
    }
    // The label, if there was one, was deleted in the loop above.
    no_match_ = nullptr;
    rendered_text_ = search_text;
    const ui::Palette& p = tm_.palette();
    QWidget* inner = list->inner();
    const std::vector<ServerMenuRow> rows = actions_.rows ? actions_.rows(search_text) : std::vector<ServerMenuRow>{};
    int at = 0;
    bool any_server = false;
    for (const ServerMenuRow& row : rows) {
        // A row without an index does not count as a server, so the no-match text can appear below
        // such a row.
        any_server = any_server || row.index.has_value();
        const std::optional<size_t> index = row.index;
        // Captures the index by value, since `row` refers into a local vector that is gone when
        // the click comes.
        auto* widget = new ServerMenuRowWidget(inner, p, row, [this, index] {
            if (actions_.pick) actions_.pick(index);
        });
        widget->installEventFilter(this);
        rows_layout_->insertWidget(at++, widget);
        // Two empty indices also match, which restores the focus to a row without a server. The
        // reason carries over whether the ring was visible. If the new list lacks the row, no row
        // is focused here.
        if (focused_index && *focused_index == index)
            widget->setFocus(focus_shown ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
    // A search of spaces alone counts as no search here, though actions_.rows receives the text
    // untrimmed.
    if (!any_server && !search_text.trimmed().isEmpty()) {
        no_match_ = make_label(inner, QStringLiteral("Ничего не найдено"), 11, false, p.muted);
        no_match_->setAlignment(Qt::AlignCenter);
        no_match_->setContentsMargins(0, 20, 0, 20);
        rows_layout_->insertWidget(at, no_match_);
    }
}

}  // namespace nimbrel::screens
