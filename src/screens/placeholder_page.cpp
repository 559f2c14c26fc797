/*
 * Fills the host with the page background and puts one card at the top, holding the given title
 * and a fixed note, all built once in the constructor.
 */
#include "placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "aa_card.h"
#include "labels.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

PlaceholderPage::PlaceholderPage(QWidget* host, ui::ThemeManager& tm, const QString& title) : QWidget(host) {
    const ui::Palette& p = tm.palette();
    paint_panel(this, p.bg);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    ui::Widgets W(tm);
    ui::AACard* card = W.card(this, {.radius = 14});
    auto* cv = new QVBoxLayout(card->body());
    cv->setContentsMargins(20, 18, 20, 20);
    cv->setSpacing(6);
    // The labels are children of the card's body, the widget this layout manages.
    cv->addWidget(make_label(card->body(), title, 13, true, p.text));
    QLabel* note =
        make_label(card->body(), QStringLiteral("Этот раздел ещё не готов в этой сборке."), 11, false, p.muted);
    note->setWordWrap(true);
    cv->addWidget(note);
    v->addWidget(card);
    // Keeps the card at its natural height at the top.
    v->addStretch(1);
}

}  // namespace nimbrel::screens
