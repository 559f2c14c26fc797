/*
 * Builds the sign-in screen, a card centred over a painted backdrop, and forwards clicks and the
 * Return key to the callbacks in actions_. The constructor lays out the lasting parts and ends
 * with _auth_tab, which fills auth_body through build_login or build_key. Each later switch
 * discards that form and builds a fresh one, so the entry and button pointers are valid only for
 * the tab on show. _set_auth_busy and _auth_error then change the button and message in place.
 */
#include "auth_screen.h"

#include <QBitmap>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "aa_button.h"
#include "aa_card.h"
#include "aa_entry.h"
#include "auth_background.h"
#include "core/constants.h"
#include "focus_ring.h"
#include "labels.h"
#include "text_image.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

namespace {

// Long text wraps at 340 px at the latest instead of asking for one wide line.
QLabel* wrapped(QWidget* parent, const QString& text, double size, bool bold, const ui::Color& color) {
    QLabel* label = make_label(parent, text, size, bold, color);
    label->setWordWrap(true);
    label->setMaximumWidth(340);
    return label;
}

}  // namespace

// The parameters options and actions are moved from here, so the body must read o_ and actions_.
// The backdrop keeps a reference to tm, which therefore has to outlive the screen.
AuthScreen::AuthScreen(QWidget* window, ui::ThemeManager& tm, AuthOptions options, AuthActions actions)
    : QWidget(window), tm_(tm), o_(std::move(options)), actions_(std::move(actions)) {
    const ui::Palette& p = tm_.palette();
    paint_panel(this, p.bg);
    _auth_canvas = new AuthBackground(this, tm_);

    ui::Widgets W(tm_);
    // The radius of 18 is repeated in the mask drawn by resizeEvent; change both together.
    card = W.card(this, {.radius = 18, .bg = p.bg, .pad = 8});
    auto* outer = column(card->body(), 0, 0, 0, 0);
    auto* panel = make_panel(card->body(), p.surface);
    outer->addWidget(panel);
    auto* v = column(panel, 38, 32, 38, 32);

    v->addWidget(ui::wordmark(panel, p, 26, QStringLiteral("brel"), QStringLiteral("Nim"), p.surface), 0,
                 Qt::AlignLeft);
    v->addSpacing(2);
    v->addWidget(make_label(
        panel,
        (o_.is_agent ? QStringLiteral("Агент мониторинга · ") : QStringLiteral("Приложение для ")) + platform_name(),
        11, false, p.muted));
    v->addSpacing(22);

    auto* strip =
        new ui::AACard(panel, tm_, {.radius = 11, .fill_key = "surface2", .bg = p.surface, .border = false, .pad = 3});
    // 44 matches the 38 px buttons plus the pad of 3 above and below.
    strip->setFixedHeight(44);
    auto* tabs = new QHBoxLayout(strip->body());
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(3);
    tab_login = new ui::AAButton(strip->body(), tm_,
                                 {.text = QStringLiteral("Вход в аккаунт"),
                                  .command = [this] { _auth_tab("login"); },
                                  .kind = "flat",
                                  .height = 38,
                                  .radius = 9,
                                  .font_size = 11,
                                  .bold = true,
                                  .bg = p.surface2});
    tabs->addWidget(tab_login, 1);
    // Only the agent gets a key tab, so _auth_tab tests tab_key before touching it.
    if (o_.is_agent) {
        tab_key = new ui::AAButton(strip->body(), tm_,
                                   {.text = QStringLiteral("API-ключ"),
                                    .command = [this] { _auth_tab("key"); },
                                    .kind = "flat",
                                    .height = 38,
                                    .radius = 9,
                                    .font_size = 11,
                                    .bold = false,
                                    .bg = p.surface2});
        tabs->addWidget(tab_key, 1);
    }
    v->addWidget(strip);
    v->addSpacing(18);

    // The form lives in its own panel, so a tab switch can empty it without disturbing the tabs
    // above or the message and footer below.
    auth_body = make_panel(panel, p.surface);
    v->addWidget(auth_body, 1);
    v->addSpacing(6);
    // The message label sits outside auth_body and survives a tab switch; _auth_tab clears its
    // text instead.
    auth_msg = wrapped(panel, QString(), 10, false, p.danger);
    v->addWidget(auth_msg);

    if (!o_.is_agent) {
        v->addSpacing(14);
        btn_anonymous = new ui::AAButton(panel, tm_,
                                         {.text = QStringLiteral("Продолжить без аккаунта"),
                                          .command =
                                              [this] {
                                                  // Callbacks are optional, and calling an empty
                                                  // std::function would throw, so each one is tested
                                                  // before use.
                                                  if (actions_.continue_without_account)
                                                      actions_.continue_without_account();
                                              },
                                          .kind = "ghost",
                                          .height = 42,
                                          .radius = 10,
                                          .font_size = 11,
                                          .bold = false});
        v->addWidget(btn_anonymous);
    }

    v->addStretch(0);
    auto* foot = new QHBoxLayout;
    link_terms_ = link(panel, QStringLiteral("Условия использования"), o_.site_url + "/terms-of-use/", 6);
    foot->addWidget(link_terms_);
    foot->addStretch(1);
    foot->addWidget(make_label(panel, QStringLiteral("v") + QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()),
                               10, false, p.muted));
    v->addLayout(foot);

    // This must stay last: _auth_tab uses the tabs, the message label and the footer link made
    // above. A "key" mode is honoured only for the agent, and other values open the login tab. It
    // also fires tab_changed, so that callback can run before the caller has a pointer to the
    // finished screen.
    _auth_tab(o_.mode == "key" && o_.is_agent ? "key" : "login");
}

// The lambda copies url, because the argument is often a temporary that is gone long before the
// click.
ui::AAButton* AuthScreen::link(QWidget* parent, const QString& text, const std::string& url, int pad) {
    return new ui::AAButton(parent, tm_,
                            {.text = text,
                             .command =
                                 [this, url] {
                                     if (actions_.open_url) actions_.open_url(url);
                                 },
                             .kind = "flat",
                             .height = 22,
                             .radius = 7,
                             .font_size = 10,
                             .bold = false,
                             .pad = pad});
}

void AuthScreen::resizeEvent(QResizeEvent*) {
    _auth_canvas->setGeometry(rect());
    // A 1000 by 500 window gives a card of 400 by 420 placed at (300, 40), with equal margins on
    // opposite sides.
    const int w = static_cast<int>(width() * 0.40), h = static_cast<int>(height() * 0.84);
    card->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
    // The card's corners would show a flat colour over the painted backdrop; outside the rounding it is not drawn.
    QBitmap shape(w, h);
    // A new bitmap has undefined contents. color0 marks the hidden pixels, and the rounded
    // rectangle drawn in color1 marks the ones that stay visible.
    shape.fill(Qt::color0);
    QPainter painter(&shape);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRect(0, 0, w, h), 18, 18);
    // Painting has to be finished before the bitmap is handed over as a mask.
    painter.end();
    card->setMask(shape);
    card->raise();
}

// The caption follows mode_ and the kind of program, so both the form builders and _set_auth_busy
// can ask for it instead of storing it.
QString AuthScreen::normal_caption() const {
    if (mode_ == "key") return QStringLiteral("Подключить агент");
    return o_.is_agent ? QStringLiteral("Войти и подключить") : QStringLiteral("Войти");
}

void AuthScreen::_auth_tab(const std::string& mode) {
    // Set before the form is built, since normal_caption reads it for the button text.
    mode_ = mode;
    // The callback runs while the old form still exists, so on a switch it can still read what was
    // typed there.
    if (actions_.tab_changed) actions_.tab_changed(mode);
    tab_login->configure({.kind = std::string(mode == "login" ? "primary" : "flat")});
    if (tab_key) tab_key->configure({.kind = std::string(mode == "key" ? "primary" : "flat")});
    _auth_error(QString());

    // The tab left takes its entered text with it.
    for (QObject* child : auth_body->children()) {
        if (auto* w = qobject_cast<QWidget*>(child)) {
            // Deletion waits for the event loop, because deleting here would change the list of
            // children being walked and could destroy a widget whose handler is still running.
            // Hiding at once keeps the old form from showing beside the new one.
            w->hide();
            w->deleteLater();
        }
    }
    // A widget holds a single layout, so the old one has to go before another is installed.
    // Deleting a null layout does nothing.
    delete auth_body->layout();
    // The old widgets are about to be destroyed, so no pointer may keep them. The builder then
    // sets only the fields of its own tab, and a null entry means that its form is not on show.
    entry_email = entry_pass = entry_key = nullptr;
    btn_connect = nullptr;
    auto* v = column(auth_body, 0, 0, 0, 0);
    if (mode == "key")
        build_key(v);
    else
        build_login(v);
    v->addStretch(1);
    // The tab's form is built after the parts below it, so Tab would reach it last.
    QList<QWidget*> order{tab_login, tab_key};
    order << ui::tab_stops(auth_body) << btn_anonymous << link_terms_;
    order.removeAll(nullptr);
    ui::chain_tab_order(order);
}

// Fills an empty auth_body and relies on _auth_tab having set mode_ and removed the earlier form.
void AuthScreen::build_login(QVBoxLayout* v) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    v->addWidget(make_label(auth_body,
                            o_.is_agent ? QStringLiteral("Авторизация в один шаг") : QStringLiteral("Вход в аккаунт"),
                            13, true, p.text));
    v->addSpacing(4);
    v->addWidget(wrapped(auth_body,
                         o_.is_agent ? QStringLiteral("Агент сам получит ключ и привяжет устройство к вашему аккаунту.")
                                     : QStringLiteral("Замеры сохранятся в истории и будут доступны на сайте. Можно "
                                                      "работать и без аккаунта."),
                         10, false, p.muted));
    v->addSpacing(16);
    entry_email = W.entry(auth_body, QStringLiteral("Email"), {}, p.surface, 44);
    v->addWidget(entry_email);
    v->addSpacing(9);
    entry_pass = W.entry(auth_body, QStringLiteral("Пароль"), QStringLiteral("•"), p.surface, 44);
    // Return in the password field does the same as the button. The callback receives no values,
    // so the text has to be read from the entries.
    entry_pass->bind(QStringLiteral("<Return>"), [this] {
        if (actions_.do_login) actions_.do_login();
    });
    v->addWidget(entry_pass);
    v->addSpacing(16);
    btn_connect = W.primary(auth_body, normal_caption(),
                            {.command =
                                 [this] {
                                     if (actions_.do_login) actions_.do_login();
                                 },
                             .height = 46});
    v->addWidget(btn_connect);
    v->addSpacing(10);
    auto* links = new QHBoxLayout;
    // The links are children of auth_body, so they disappear with the form, unlike the terms link
    // in the footer.
    links->addWidget(link(auth_body, QStringLiteral("Забыли пароль?"), o_.site_url + "/profile/?action=forgot", 4));
    links->addStretch(1);
    links->addWidget(link(auth_body, QStringLiteral("Создать аккаунт"), o_.site_url + "/profile/?action=register", 4));
    v->addLayout(links);
}

// The counterpart of build_login for the agent's key: it sets entry_key and leaves the email and
// password pointers null.
void AuthScreen::build_key(QVBoxLayout* v) {
    const ui::Palette& p = tm_.palette();
    ui::Widgets W(tm_);
    v->addWidget(make_label(auth_body, QStringLiteral("Подключение по ключу"), 13, true, p.text));
    v->addSpacing(4);
    v->addWidget(wrapped(auth_body,
                         QStringLiteral("Вставьте API-ключ из личного кабинета. Данные ЛК будут недоступны."), 10,
                         false, p.muted));
    v->addSpacing(16);
    entry_key = W.entry(auth_body, QStringLiteral("API-ключ"), {}, p.surface, 44);
    entry_key->bind(QStringLiteral("<Return>"), [this] {
        if (actions_.do_key_connect) actions_.do_key_connect();
    });
    v->addWidget(entry_key);
    v->addSpacing(8);
    const std::string cabinet = o_.site_url + "/profile/?tab=api";
    // The address is copied into the lambda, as the local string ends with this method.
    v->addWidget(new ui::AAButton(auth_body, tm_,
                                  {.text = QStringLiteral("Открыть личный кабинет"),
                                   .command =
                                       [this, cabinet] {
                                           if (actions_.open_url) actions_.open_url(cabinet);
                                       },
                                   .kind = "ghost",
                                   .height = 34,
                                   .radius = 9,
                                   .font_size = 10,
                                   .bold = false}),
                 0, Qt::AlignLeft);
    v->addSpacing(16);
    // Both builders store their main button in the same pointer, so _set_auth_busy works on either
    // tab without asking which one is open.
    btn_connect = W.primary(auth_body, normal_caption(),
                            {.command =
                                 [this] {
                                     if (actions_.do_key_connect) actions_.do_key_connect();
                                 },
                             .height = 46});
    v->addWidget(btn_connect);
}

// An empty text restores the tab's normal caption, so a call with false and no text returns the
// button to its resting state. The caption and the enabled state change together in one configure
// call.
void AuthScreen::_set_auth_busy(bool busy, const QString& text) {
    if (!btn_connect) return;
    btn_connect->configure(
        {.text = text.isEmpty() ? normal_caption() : text, .state = std::string(busy ? "disabled" : "normal")});
}

void AuthScreen::_auth_error(const QString& text) {
    // An empty string clears the message, which is how _auth_tab drops an error left by the
    // previous tab.
    if (auth_msg) auth_msg->setText(text);
}

}  // namespace nimbrel::screens
