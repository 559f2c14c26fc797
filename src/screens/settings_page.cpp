/*
 * Builds the settings page once, in the constructor, from a snapshot of stored values. The page is
 * one scrolling column of cards: group() adds a card and hands back its row layout, and the row
 * helpers called after it append to that layout, so the order of calls is the order on screen. A
 * control that changes calls straight into the actions, and an action that is not set is skipped.
 * Number choices travel as labels: shown_label turns the stored value into a label, and value_for
 * turns the chosen label back into the number to save.
 */
#include "settings_page.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_button.h"
#include "aa_card.h"
#include "aa_select.h"
#include "aa_switch.h"
#include "core/format.h"
#include "core/ip_family.h"
#include "labels.h"
#include "scroll_area.h"
#include "shell.h"
#include "theme_manager.h"
#include "typography.h"
#include "widgets.h"

namespace nimbrel::screens {

namespace {

// Left and right margin of group titles and rows alike, so both start on the same vertical edge.
constexpr int INSET = 18;

// `rows` takes ownership of the new layout. It has no spacing of its own, and callers end it with
// a stretch where the control should stay at the left.
QHBoxLayout* line(QVBoxLayout* rows) {
    auto* h = new QHBoxLayout;
    h->setContentsMargins(INSET, 0, INSET, 0);
    h->setSpacing(0);
    rows->addLayout(h);
    return h;
}

// Gives both the display order and the way back from a label to its family, so a family added here
// appears in the select and can be saved.
constexpr core::IpFamily FAMILIES[] = {core::IpFamily::AUTO, core::IpFamily::IPV4, core::IpFamily::IPV6};

// A string_view need not end in a null character, so its length is passed on explicitly.
QString family_label(core::IpFamily family) {
    const std::string_view label = core::ip_family_label(family);
    return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
}

}  // namespace

// The first pair doubles as the fallback for a stored value that is not listed: 12 shows as "6
// секунд". Reordering the pairs therefore changes more than the display.
const OptionPairs& SettingsPage::TEST_SECONDS_PAIRS() {
    static const OptionPairs pairs = {{QStringLiteral("6 секунд"), 6},
                                      {QStringLiteral("8 секунд"), 8},
                                      {QStringLiteral("10 секунд"), 10},
                                      {QStringLiteral("15 секунд"), 15}};
    return pairs;
}

const OptionPairs& SettingsPage::THREADS_PAIRS() {
    static const OptionPairs pairs = {{QStringLiteral("16"), 16},
                                      {QStringLiteral("24"), 24},
                                      {QStringLiteral("32 (рекомендуется)"), 32},
                                      {QStringLiteral("48"), 48},
                                      {QStringLiteral("64"), 64}};
    return pairs;
}

// These texts are also the values: the stored theme is compared with them and a choice is passed
// to set_theme as its label, so rewording one stops a stored theme from matching.
const QStringList& SettingsPage::THEMES() {
    static const QStringList themes = {QStringLiteral("Системная"), QStringLiteral("Тёмная"),
                                       QStringLiteral("Светлая")};
    return themes;
}

const QStringList& SettingsPage::IP_FAMILIES() {
    static const QStringList families = [] {
        QStringList out;
        for (core::IpFamily f : FAMILIES)
            out << family_label(f);
        return out;
    }();
    return families;
}

// The comparison is exact, so 8 and 8.0 both find the pair with 8, while 8.5 or something that
// gives no number falls through to the first label. `pairs` must not be empty, as front() needs an
// element.
QString SettingsPage::shown_label(const Json& stored, const OptionPairs& pairs) {
    const std::optional<double> v = core::to_number(stored);
    for (const auto& [label, value] : pairs)
        if (v && *v == value) return label;
    return pairs.front().first;
}

// Looks the label up by its exact text; "10 секунд" gives 10. `pairs` must not be empty here
// either.
int SettingsPage::value_for(const QString& label, const OptionPairs& pairs) {
    for (const auto& [text, value] : pairs)
        if (text == label) return value;
    return pairs.front().second;
}

void SettingsPage::_set_option(const std::string& key, const QString& label, const OptionPairs& pairs) {
    if (actions_.save) actions_.save(key, value_for(label, pairs));
}

SettingsPage::SettingsPage(QWidget* host, ui::ThemeManager& tm, Shell& shell, SettingsState state,
                           SettingsActions actions)
    : QWidget(host), tm_(tm), s_(std::move(state)), actions_(std::move(actions)) {
    const ui::Palette& p = tm_.palette();
    paint_panel(this, p.bg);
    // The key ties this area to the page in the shell, which uses it to bring back the scroll
    // position when the page is shown again.
    ScrollArea* area = shell._scroll_area(this, p.bg, "settings");
    column(this, 0, 0, 0, 0)->addWidget(area);
    QWidget* inner = area->inner();
    auto* v = column(inner, 0, 0, 0, 18, 12);
    const bool agent = s_.is_agent;
    // Each group() call points this at the new card's layout, so a row must be added before the
    // next group starts.
    QVBoxLayout* rows = nullptr;

    QWidget* frame = group(v, agent ? QStringLiteral("Подключение") : QStringLiteral("Аккаунт"), &rows);
    if (agent) key_row(frame, rows);
    text_row(frame, rows, QStringLiteral("Аккаунт"), s_.user_email.isEmpty() ? QStringLiteral("—") : s_.user_email);
    if (agent)
        text_row(frame, rows, QStringLiteral("ID устройства"),
                 s_.agent_id.isEmpty() ? QStringLiteral("—") : s_.agent_id);
    spacer(rows);

    frame = group(v, QStringLiteral("Поведение"), &rows);
    // Unlike the two switches below, this one does not pass its new state on; the action is only
    // told that a toggle happened.
    sw_auto = switch_row(
        frame, rows, QStringLiteral("Запускать вместе с ") + s_.system_name, s_.autostart,
        [this] {
            if (actions_.toggle_autostart) actions_.toggle_autostart();
        },
        10);
    // The callback captures the page and reads sw_tray when it runs, since the member is still
    // null while switch_row builds the switch.
    sw_tray = switch_row(
        frame, rows, QStringLiteral("Сворачивать в трей при закрытии"), s_.minimize_to_tray,
        [this] {
            if (actions_.save) actions_.save("minimize_to_tray", sw_tray->get());
        },
        10);
    // sw_bg stays null outside agent mode, so users of the public member have to check it.
    if (agent) {
        sw_bg = switch_row(
            frame, rows, QStringLiteral("Фоновый мониторинг и удалённые команды"), s_.bg_monitor,
            [this] {
                if (actions_.save) actions_.save("bg_monitor", sw_bg->get());
            },
            14);
    } else {
        spacer(rows);
    }

    frame = group(v, QStringLiteral("Параметры замера"), &rows);
    sel_test_seconds = _option_row(frame, rows, QStringLiteral("Длительность фазы"), "test_seconds",
                                   TEST_SECONDS_PAIRS(), s_.test_seconds);
    ip_family_row(frame, rows);
    sel_threads = _option_row(frame, rows, QStringLiteral("Потоков"), "threads", THREADS_PAIRS(), s_.threads);
    lbl_threads_note = make_wrapped_label(
        frame,
        QStringLiteral("Больше потоков — выше точность на каналах 2,5–10 Гбит/с. На обычном канале оставьте 32."), 10,
        p.muted, 680);
    rows->addSpacing(2);
    line(rows)->addWidget(lbl_threads_note, 1, Qt::AlignLeft);
    rows->addSpacing(14);

    frame = group(v, QStringLiteral("Оформление"), &rows);
    // A stored value outside the three shows the first one.
    const QString theme = THEMES().contains(s_.theme) ? s_.theme : THEMES().front();
    ui::Widgets W(tm_);
    theme_select = W.select(
        frame, THEMES(),
        [this](const QString& choice) {
            if (actions_.set_theme) actions_.set_theme(choice);
        },
        220, theme, p.surface);
    theme_select->setAccessibleName(QStringLiteral("Оформление"));
    auto* theme_line = line(rows);
    theme_line->addWidget(theme_select);
    theme_line->addStretch(1);
    rows->addSpacing(14);

    // Outside agent mode the first and last cards share the title "Аккаунт", so a title alone does
    // not identify a group.
    frame = group(v, agent ? QStringLiteral("Устройство") : QStringLiteral("Аккаунт"), &rows);
    account_action(frame, rows);

    v->addSpacing(2);
    footer = make_label(inner, QStringLiteral("© %1 %2").arg(s_.year).arg(s_.product_name), 10, false, p.text3);
    v->addWidget(footer, 0, Qt::AlignLeft);
    v->addStretch(1);
}

// `column_layout` must already sit on a widget, because the card takes that widget as its parent.
QWidget* SettingsPage::group(QVBoxLayout* column_layout, const QString& title, QVBoxLayout** rows) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    QWidget* parent = column_layout->parentWidget();
    ui::AACard* card = W.card(parent, {.radius = 12, .bg = p.bg});
    QWidget* body = card->body();
    auto* cv = column(body, 0, 14, 0, 0);
    QLabel* heading = make_label(body, title, 12, true, p.accent);
    heading->setContentsMargins(INSET, 0, INSET, 0);
    cv->addWidget(heading);
    cv->addSpacing(10);
    QWidget* frame = make_panel(body, p.surface);
    cv->addWidget(frame);
    *rows = column(frame, 0, 0, 0, 0);
    column_layout->addWidget(card);
    group_titles.push_back(heading);
    return frame;
}

// The width is 22 average characters of the label's own font, 154 px at 7 px each, so that what
// follows the label starts at the same x in each row.
QLabel* SettingsPage::row_label(QWidget* parent, const QString& text) const {
    QLabel* label = make_label(parent, text, 11, false, tm_.palette().muted);
    label->setFixedWidth(QFontMetrics(label->font()).averageCharWidth() * 22);
    return label;
}

void SettingsPage::text_row(QWidget* rows_frame, QVBoxLayout* rows, const QString& label, const QString& value) {
    QLabel* name = row_label(rows_frame, label);
    auto* h = line(rows);
    h->addWidget(name);
    h->addWidget(make_label(rows_frame, value, 11, false, tm_.palette().text), 1);
    rows->addSpacing(8);
    text_rows.emplace_back(label, name);
}

// The page holds only the masked key, so the copy button passes nothing and leaves fetching the
// key to the action.
void SettingsPage::key_row(QWidget* rows_frame, QVBoxLayout* rows) {
    QLabel* name = row_label(rows_frame, QStringLiteral("API-ключ"));
    auto* h = line(rows);
    h->addWidget(name);
    h->addWidget(make_label(rows_frame, s_.api_key_masked.isEmpty() ? QStringLiteral("—") : s_.api_key_masked, 11,
                            false, tm_.palette().text),
                 1);
    btn_copy = new ui::AAButton(rows_frame, tm_,
                                {.text = QStringLiteral("Копировать"),
                                 .command =
                                     [this] {
                                         if (actions_.copy_key) actions_.copy_key();
                                     },
                                 .kind = "soft",
                                 .width = 132,
                                 .height = 30,
                                 .radius = 8,
                                 .font_size = 10,
                                 .bold = false});
    h->addWidget(btn_copy);
    rows->addSpacing(10);
    text_rows.emplace_back(QStringLiteral("API-ключ"), name);
}

ui::AASwitch* SettingsPage::switch_row(QWidget* rows_frame, QVBoxLayout* rows, const QString& text, bool on,
                                       std::function<void()> changed, int below) {
    ui::Widgets W(tm_);
    ui::AASwitch* sw = W.switch_(rows_frame, text, std::move(changed), on, tm_.palette().surface);
    auto* h = line(rows);
    h->addWidget(sw);
    h->addStretch(1);
    rows->addSpacing(below);
    return sw;
}

ui::AASelect* SettingsPage::_option_row(QWidget* rows_frame, QVBoxLayout* rows, const QString& label,
                                        const std::string& key, const OptionPairs& pairs, const Json& stored) {
    QStringList labels;
    for (const auto& pair : pairs)
        labels << pair.first;
    // The callback below outlives this call, so it keeps its own copies of `key` and `pairs`;
    // `key` comes from a temporary string that is gone once the row is built.
    ui::Widgets W(tm_);
    // The stored value stays as it is until a choice is made, even when the select shows another label.
    ui::AASelect* select = W.select(
        rows_frame, labels, [this, key, pairs](const QString& chosen) { _set_option(key, chosen, pairs); }, 220,
        shown_label(stored, pairs), tm_.palette().surface);
    select->setAccessibleName(label);
    auto* h = line(rows);
    h->addWidget(row_label(rows_frame, label));
    h->addWidget(select);
    h->addStretch(1);
    rows->addSpacing(10);
    return select;
}

void SettingsPage::ip_family_row(QWidget* rows_frame, QVBoxLayout* rows) {
    ui::Widgets W(tm_);
    // A stored value the program does not know measures as "auto", and shows so; it stays until a choice.
    const core::IpFamily stored = core::ip_family_from(s_.ip_family);
    sel_ip_family = W.select(
        rows_frame, IP_FAMILIES(),
        [this](const QString& chosen) {
            // A label that matches no family saves nothing, unlike value_for, which falls back to
            // the first pair.
            for (core::IpFamily f : FAMILIES)
                if (family_label(f) == chosen && actions_.save)
                    actions_.save("ip_family", std::string(core::ip_family_name(f)));
        },
        220, family_label(stored), tm_.palette().surface);
    auto* h = line(rows);
    h->addWidget(row_label(rows_frame, QStringLiteral("Протокол")));
    h->addWidget(sel_ip_family);
    h->addStretch(1);
    rows->addSpacing(10);
}

void SettingsPage::spacer(QVBoxLayout* rows) {
    rows->addSpacing(2 + 28 + 2);
}

void SettingsPage::account_action(QWidget* rows_frame, QVBoxLayout* rows) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    // The agent check comes first, so an agent gets the unlink text whether or not has_jwt is set.
    // Only a client without a token is offered sign-in.
    if (s_.is_agent || s_.has_jwt) {
        const auto logout = [this] {
            if (actions_.logout) actions_.logout();
        };
        btn_account =
            W.danger(rows_frame,
                     s_.is_agent ? QStringLiteral("Отвязать устройство и выйти") : QStringLiteral("Выйти из аккаунта"),
                     {.command = logout, .bg = p.surface});
    } else {
        QLabel* note = make_wrapped_label(rows_frame,
                                          QStringLiteral("Вы работаете без аккаунта: замеры не сохраняются в историю."),
                                          10, p.muted, 640);
        line(rows)->addWidget(note, 1, Qt::AlignLeft);
        rows->addSpacing(10);
        btn_account = W.primary(rows_frame, QStringLiteral("Войти в аккаунт"),
                                {.command =
                                     [this] {
                                         if (actions_.logout_to_login) actions_.logout_to_login();
                                     },
                                 .width = 200,
                                 .height = 42,
                                 .bg = p.surface});
    }
    auto* h = line(rows);
    h->addWidget(btn_account);
    h->addStretch(1);
    rows->addSpacing(14);
}

}  // namespace nimbrel::screens
