/*
 * Builds the whole popup in the constructor: a header with the clear button, then a scrolling list
 * holding either an empty-state label or cards made by _notification_row. The records are read
 * only during construction, so later changes to the deque do not reach the widgets. The panel
 * keeps plain pointers to what it built for its accessors, while Qt parentage owns the widgets.
 */
#include "notification_panel.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <chrono>

#include "aa_button.h"
#include "labels.h"
#include "scroll_area.h"
#include "theme_manager.h"
#include "toast.h"

namespace nimbrel::screens {

namespace {

// A timestamp of zero or below is shown as the current time. Fractions of a second are cut, so
// 90.7 counts as 90. The result is local 24-hour time, or empty when the date is not valid, and
// the caller then leaves the label out.
QString time_text(double ts) {
    const auto secs = ts > 0 ? static_cast<qint64>(ts) : QDateTime::currentSecsSinceEpoch();
    const QDateTime when = QDateTime::fromSecsSinceEpoch(secs);
    return when.isValid() ? when.toString(QStringLiteral("HH:mm")) : QString();
}

}  // namespace

NotificationPanel::NotificationPanel(QWidget* parent, ui::ThemeManager& tm, const std::deque<Notification>& records,
                                     std::function<void()> clear)
    : QFrame(parent) {
    const ui::Palette& p = tm.palette();
    setFixedSize(WIDTH, HEIGHT);
    popup_background(this, p, WIDTH, HEIGHT);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 12, 0, 10);
    v->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(14, 0, 14, 0);
    head->addWidget(make_label(this, QStringLiteral("Уведомления"), 12, true, p.text));
    head->addStretch(1);
    // The callback is moved into the button, so `clear` must not be used after this point.
    clear_ = new ui::AAButton(this, tm,
                              {.text = QStringLiteral("Очистить"),
                               .command = std::move(clear),
                               .kind = "flat",
                               .width = 84,
                               .height = 28,
                               .radius = 8,
                               .font_size = 10,
                               .bold = false,
                               .bg = p.surface});
    head->addWidget(clear_);
    v->addLayout(head);
    v->addSpacing(6);

    auto* list_row = new QHBoxLayout;
    list_row->setContentsMargins(10, 0, 10, 0);
    list_ = new ScrollArea(this, tm, p.surface, 4);
    list_row->addWidget(list_);
    v->addLayout(list_row, 1);

    QWidget* inner = list_->inner();
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Exactly one of empty_ and rows_ gets filled: empty_ stays null as soon as there is one
    // record.
    if (records.empty()) {
        empty_ = make_label(
            inner, QStringLiteral("Пока нет событий.\nЗдесь появятся результаты замеров\nи фоновые уведомления."), 10,
            false, p.muted);
        empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        empty_->setContentsMargins(8, 14, 8, 14);
        rows->addWidget(empty_);
    } else {
        // The deque is taken in its own order, newest first, so the cap drops the oldest: of 40
        // records, indices 0 to 19 get a card.
        for (size_t i = 0; i < records.size() && i < MAX_ROWS; ++i) {
            Row row = _notification_row(inner, tm, records[i]);
            rows->addWidget(row.frame);
            rows_.push_back(row);
        }
    }
    // Takes the spare height, so a few cards stay at the top instead of spreading out.
    rows->addStretch(1);
}

// Touches no panel state; the caller places row.frame in a layout and keeps the returned pointers.
NotificationPanel::Row NotificationPanel::_notification_row(QWidget* parent, ui::ThemeManager& tm,
                                                            const Notification& record) {
    const ui::Palette& p = tm.palette();
    Row row;
    // The margins around the card belong to the list, so the card itself is wrapped once.
    row.frame = make_panel(parent, p.surface);
    auto* outer = new QVBoxLayout(row.frame);
    outer->setContentsMargins(2, 3, 2, 3);
    QWidget* card = make_panel(row.frame, p.surface2);
    outer->addWidget(card);

    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(1, 1, 0, 1);
    h->setSpacing(0);
    row.stripe = make_panel(card, ui::kind_color(p, record.kind));
    row.stripe->setFixedWidth(3);
    h->addWidget(row.stripe);

    auto* text = new QVBoxLayout;
    text->setContentsMargins(10, 7, 10, 7);
    text->setSpacing(0);
    row.title = make_label(card, record.title, 10, true, p.text);
    text->addWidget(row.title);
    row.message = make_label(card, record.message, 10, false, p.text_dim);
    row.message->setWordWrap(true);
    // Keeps wrapped text inside the card: 348 less 20 of list margins, 4 of outer margins, 1 of
    // card margin, 3 of stripe and 20 of text margins is 300, before the scrollbar and its gap.
    row.message->setMaximumWidth(272);
    row.message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->addWidget(row.message);
    const QString when = time_text(record.ts);
    if (!when.isEmpty()) {
        text->addSpacing(2);
        row.time = make_label(card, when, 9, false, p.muted);
        row.time->setAlignment(Qt::AlignRight);
        text->addWidget(row.time);
    }
    h->addLayout(text, 1);
    return row;
}

}  // namespace nimbrel::screens
