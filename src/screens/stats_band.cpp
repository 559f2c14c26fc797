/*
 * Builds a card whose row holds one equally wide cell per column, and hands out the value labels
 * through a map so the caller can fill them later.
 */
#include "stats_band.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_card.h"
#include "labels.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

QWidget* stats_band(QWidget* parent, ui::ThemeManager& tm, const std::vector<StatColumn>& columns,
                    const StatBandStyle& style, std::map<std::string, QLabel*>& values) {
    const ui::Palette& p = tm.palette();
    ui::Widgets W(tm);
    ui::AACard* card = W.card(parent, {.radius = 12, .bg = p.bg});
    QWidget* body = card->body();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const auto& c : columns) {
        auto* cell = make_panel(body, p.surface);
        // Ignored keeps the text's width out of the layout, so with the stretch of 1 below four
        // cells share a 400 pixel row as 100 each, however long a figure gets.
        cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* cv = column(cell, style.pad_x, style.pad_y, style.pad_x, style.pad_y);
        QLabel* caption = make_label(cell, c.caption, style.caption_size, true, p.muted);
        caption->setAlignment(Qt::AlignHCenter);
        cv->addWidget(caption);
        QLabel* value = make_label(cell, QStringLiteral("—"), style.value_size, true, c.color);
        value->setAlignment(Qt::AlignHCenter);
        cv->addWidget(value);
        // An entry already under this key is overwritten, so building the band again replaces the
        // earlier label's pointer.
        values[c.key] = value;
        row->addWidget(cell, 1);
    }
    return card;
}

}  // namespace nimbrel::screens
