/*
 * Builds the main frame, a fixed sidebar beside a header and a host where the pages lie on top of
 * one another, and handles input before the widgets get it. The constructor makes the frame only;
 * `build` then creates the pages through a hook, and `show_page` switches between them and
 * remembers how far each was scrolled. Scroll areas and popups enter shared lists through the
 * register methods. An application-wide event filter uses those lists to scroll the area under the
 * pointer, close popups on an outside press or Escape, and keep Tab inside an open popup.
 */
#include "shell.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "aa_button.h"
#include "aa_card.h"
#include "aa_text.h"
#include "core/constants.h"
#include "focus_ring.h"
#include "icons.h"
#include "labels.h"
#include "nav_item.h"
#include "page_table.h"
#include "scroll_area.h"
#include "supersample.h"
#include "text_image.h"
#include "theme_manager.h"
#include "widgets.h"

namespace nimbrel::screens {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

// Leaves `pages_host` empty and no sidebar item marked; `build` must follow to fill the one and,
// through `show_page`, set the other.
Shell::Shell(QWidget* window, ui::ThemeManager& tm, ShellOptions options, ShellHooks hooks)
    : QFrame(window), tm_(tm), o_(std::move(options)), hooks_(std::move(hooks)), window_(window) {
    const ui::Palette& p = tm_.palette();
    paint_panel(this, p.bg);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addWidget(_build_sidebar(), 0, 0);
    grid->addWidget(_build_content(), 0, 1);
    // All spare width goes to the content column; the sidebar keeps its fixed width.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);
    // Installed on the application, the filter sees events before their target does, for widgets
    // of other windows too. The handlers therefore compare `window()` before they act.
    qApp->installEventFilter(this);
}

Shell::~Shell() {
    // `qApp` is null once the application object is gone, and then there is nothing to detach
    // from.
    if (qApp) qApp->removeEventFilter(this);
}

// ---- sidebar ----

QWidget* Shell::_build_sidebar() {
    const ui::Palette& p = tm_.palette();
    auto* side = make_panel(this, p.bg_raised);
    side->setFixedWidth(248);
    auto* v = column(side, 0, 0, 0, 0);

    auto* brand = make_panel(side, p.bg_raised);
    auto* bv = column(brand, 22, 26, 22, 0, 5);
    bv->addWidget(ui::wordmark(brand, p, 17, QStringLiteral("brel"), QStringLiteral("Nim"), p.bg_raised), 0,
                  Qt::AlignLeft);
    bv->addWidget(make_label(
        brand, o_.is_agent ? QStringLiteral("Агент мониторинга") : QStringLiteral("Приложение для ") + platform_name(),
        10, false, p.muted));
    v->addWidget(brand);

    v->addSpacing(22);
    auto* div_row = make_panel(side, p.bg_raised);
    auto* dv = column(div_row, 22, 0, 22, 0);
    dv->addWidget(ui::divider(div_row, p));
    v->addWidget(div_row);
    v->addSpacing(14);

    auto* nav = make_panel(side, p.bg_raised);
    auto* nv = column(nav, 12, 0, 12, 0, 4);
    for (const char* key : PAGE_KEYS) {
        // The click handler captures its own copy of the key, as it runs long after this loop has
        // ended.
        const std::string k = key;
        auto* item = new NavItem(nav, tm_, nav_label(k, o_.is_agent), nav_icon(k), [this, k] { show_page(k); });
        nav_items[k] = item;
        nv->addWidget(item);
    }
    v->addWidget(nav);
    v->addStretch(1);

    auto* account_row = make_panel(side, p.bg_raised);
    auto* av = column(account_row, 14, 0, 14, 10);
    ui::Widgets W(tm_);
    auto* account = W.card(account_row, {.radius = 12, .bg = p.bg_raised});
    auto* acv = column(account->body(), 18, 13, 18, 13);
    // Without the hook the name starts empty; `refresh_account` can fill it later.
    side_user = make_label(account->body(), hooks_.display_name ? hooks_.display_name() : QString(), 12, true, p.text);
    side_device = make_label(account->body(), device_text(), 10, false, p.muted);
    side_status = make_label(account->body(), QStringLiteral("●  Подключено"), 10, false, p.success);
    acv->addWidget(side_user);
    acv->addSpacing(2);
    acv->addWidget(side_device);
    acv->addSpacing(6);
    acv->addWidget(side_status);
    av->addWidget(account);
    v->addWidget(account_row);

    auto* about_row = make_panel(side, p.bg);
    auto* ah = new QHBoxLayout(about_row);
    ah->setContentsMargins(18, 8, 18, 6);
    btn_about = new ui::AAButton(about_row, tm_,
                                 {.text = QStringLiteral("О приложении"),
                                  .command = [this] { _toggle_sidebar_about(); },
                                  .kind = "plain",
                                  .height = 28,
                                  .radius = 7,
                                  .font_size = 10,
                                  .bold = false,
                                  .anchor = "w",
                                  .pad = 10});
    ah->addWidget(btn_about);
    ah->addStretch(1);
    ah->addWidget(make_label(about_row, qs(APP_VERSION), 10, false, p.text3));
    v->addWidget(about_row);

    auto* about_host = make_panel(side, p.bg);
    auto* abv = column(about_host, 18, 2, 18, 0);
    // Starts empty and hidden; `_toggle_sidebar_about` puts the content in when the card is
    // opened.
    sidebar_about = W.card(about_host, {.radius = 12, .bg = p.bg});
    sidebar_about->hide();
    abv->addWidget(sidebar_about);
    v->addWidget(about_host);
    _about_open = false;
    return side;
}

QString Shell::device_text() const {
    return o_.host_name.empty() ? QStringLiteral("Windows PC") : QString::fromStdString(o_.host_name);
}

// Reads the name and device again into the existing labels. When there is no name hook, the name
// already shown stays.
void Shell::refresh_account() {
    if (side_user && hooks_.display_name) side_user->setText(hooks_.display_name());
    if (side_device) side_device->setText(device_text());
}

void Shell::_toggle_sidebar_about() {
    _about_open = !_about_open;
    // Closing only hides the card; its content stays in place until the next opening replaces it.
    if (!_about_open) {
        sidebar_about->hide();
        return;
    }
    // Filled anew on every opening, so one copy of the content shows however often it is opened.
    QWidget* body = sidebar_about->body();
    // Only the about button calls this, and it lives outside the card, so the old content can go at once.
    qDeleteAll(body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    // Qt refuses a second layout on a widget that still has one, so the old one must go before
    // `column` lays out the body again. Deleting a null layout does nothing, which covers a body
    // that has none.
    delete body->layout();
    const ui::Palette& p = tm_.palette();
    auto* outer = column(body, 6, 4, 6, 4);
    auto* panel = make_panel(body, p.surface);
    outer->addWidget(panel);
    auto* v = column(panel, 12, 12, 12, 10);
    v->addWidget(make_label(panel, o_.is_agent ? qs(APP_TITLE) : qs(APP_CLIENT_TITLE), 12, true, p.text));
    QLabel* version = make_label(
        panel, QStringLiteral("Версия %1 · канал %2 · %3").arg(qs(APP_VERSION), qs(CHANNEL), platform_name()), 10,
        false, p.text3);
    version->setWordWrap(true);
    v->addWidget(version);
    auto* about = make_label(panel,
                             o_.is_agent ? QStringLiteral("Измеряет скорость, задержку и стабильность канала, хранит "
                                                          "замеры в личном кабинете и выполняет удалённые проверки.")
                                         : QStringLiteral("Точный замер скорости без TCP slow start, выбор сервера и "
                                                          "история замеров в аккаунте."),
                             10, false, p.text2);
    // Wrapped at 186 px at most; the narrow sidebar may leave less.
    about->setWordWrap(true);
    about->setMaximumWidth(186);
    v->addSpacing(6);
    v->addWidget(about);
    v->addSpacing(10);
    const std::pair<const char*, std::string> links[] = {
        {"Условия использования", o_.site_url + "/terms-of-use/"},
        {"Политика конфиденциальности", o_.site_url + "/privacy-policy/"},
        {"Сайт Nimbrel", o_.site_url},
    };
    // Made after everything else, the links would come last in the Tab order; they follow their opener.
    QWidget* previous = btn_about;
    for (const auto& [text, url] : links) {
        // An init-capture copies the binding: Clang before 16 cannot capture a structured binding itself.
        auto* link = new ui::AAButton(panel, tm_,
                                      {.text = QString::fromUtf8(text),
                                       .command =
                                           [this, url = url] {
                                               // The handler holds its own copy of the address,
                                               // since `links` is gone when this function returns.
                                               if (hooks_.open_url) hooks_.open_url(url);
                                           },
                                       .kind = "flat",
                                       .height = 30,
                                       .radius = 7,
                                       .font_size = 10,
                                       .bold = false,
                                       .anchor = "w",
                                       .pad = 12,
                                       .text_color = p.accent});
        v->addWidget(link);
        if (previous) QWidget::setTabOrder(previous, link);
        previous = link;
    }
    sidebar_about->show();
}

// ---- content ----

QWidget* Shell::_build_content() {
    const ui::Palette& p = tm_.palette();
    content_ = make_panel(this, p.bg);
    auto* v = column(content_, 0, 0, 0, 20);

    header_ = make_panel(content_, p.bg);
    auto* hv = column(header_, 28, 22, 28, 0);
    auto* head = new QHBoxLayout;
    head->setSpacing(0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    // Title and subtitle hold starting texts only; `show_page` sets both for the page in view.
    page_title = new ui::AAText(header_, tm_, QStringLiteral("Тест скорости"), {.size = 22, .bold = true});
    page_sub =
        new ui::AAText(header_, tm_, QString(), {.size = 12, .bold = false, .color_key = "muted", .display = false});
    titles->addWidget(page_title);
    titles->addWidget(page_sub);
    head->addLayout(titles);
    head->addStretch(1);
    btn_bell = new ui::AAButton(header_, tm_,
                                {.command =
                                     [this] {
                                         if (hooks_.toggle_notifications) hooks_.toggle_notifications();
                                     },
                                 .kind = "ghost",
                                 .width = 42,
                                 .height = 42,
                                 .radius = 10,
                                 .icon = ui::icon_bitmap("bell", 20 * ui::SS_ICON, p.text2),
                                 .icon_size = 20});
    // The bell has an icon and no text, so assistive tools need this name to announce it.
    btn_bell->setAccessibleName(QStringLiteral("Уведомления"));
    head->addWidget(btn_bell, 0, Qt::AlignTop);
    hv->addLayout(head);
    hv->addSpacing(14);
    hv->addWidget(ui::divider(header_, p));
    v->addWidget(header_);

    // A child of the header but in no layout, so that it can overlap the bell; `place_bell_dot`
    // positions it by hand.
    bell_dot = new QLabel(header_);
    bell_dot->setPixmap(ui::photo(ui::dot_image(9, p.danger, p.bg, header_->devicePixelRatioF())));
    bell_dot->setFixedSize(9, 9);
    bell_dot->hide();

    v->addSpacing(16);
    auto* host_row = make_panel(content_, p.bg);
    auto* hr = new QHBoxLayout(host_row);
    hr->setContentsMargins(28, 0, 28, 0);
    pages_host = make_panel(host_row, p.bg);
    auto* grid = new QGridLayout(pages_host);
    grid->setContentsMargins(0, 0, 0, 0);
    hr->addWidget(pages_host);
    v->addWidget(host_row, 1);
    return content_;
}

void Shell::build(const std::string& first_page) {
    auto* grid = static_cast<QGridLayout*>(pages_host->layout());
    // The registries are emptied before the loop because the hook may register scroll areas
    // through `_scroll_area` while it builds a page. Clearing them afterwards would drop those
    // areas from wheel routing and from the remembered positions.
    _page_canvases.clear();
    _page_canvas_by_key.clear();
    _page_scroll.clear();
    _popup_canvases.clear();
    _popups.clear();
    for (const char* key : PAGE_KEYS) {
        QWidget* page = hooks_.build_page ? hooks_.build_page(key, pages_host) : nullptr;
        // With no hook, or a hook that returns null, the key still gets a blank panel, so every
        // key in the table has a frame to show.
        if (!page) page = make_panel(pages_host, tm_.palette().bg);
        // All pages share one grid cell and start hidden; `show_page` reveals one at a time.
        grid->addWidget(page, 0, 0);
        page->hide();
        page_frames[key] = page;
    }
    show_page(first_page.empty() ? "test" : first_page);
}

void Shell::place_bell_dot() {
    if (!bell_dot || !btn_bell) return;
    const QRect bell = btn_bell->geometry();
    // `right()` is the last pixel inside the rectangle, so adding 1 gives the true edge. A 42 px
    // bell at x = 500 has `right()` 541, which puts the 9 px dot at 530 to 538, three pixels short
    // of the edge. Both widgets are children of the header, so their coordinates match.
    bell_dot->move(bell.right() + 1 - 12, bell.top() + 5);
    // The dot overlaps its sibling, the bell, and has to be above it to be seen.
    bell_dot->raise();
}

void Shell::show_bell_dot(bool shown) {
    if (!bell_dot) return;
    // Placed again before it is shown, since the layout may have moved the bell since the last
    // call.
    place_bell_dot();
    bell_dot->setVisible(shown);
}

void Shell::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // No layout moves the dot, so it has to follow the bell here.
    place_bell_dot();
}

// ---- pages ----

void Shell::show_page(const std::string& key) {
    current_page_ = key;
    // The `screens::` qualifier is needed: inside the class, the plain name means the title
    // widget, not the function.
    if (page_title) page_title->set_text(screens::page_title(key, o_.is_agent));
    if (page_sub) page_sub->set_text(page_subtitle(key, o_.is_agent));
    if (hooks_.close_popups) hooks_.close_popups();

    // The position is read while the old page is still in view, before the frames are switched. A
    // page left at 0.4 returns to 0.4, and one with no stored position opens at the top. Showing
    // the current page again stores its position and restores the same one.
    if (!_shown_page.empty()) {
        auto it = _page_canvas_by_key.find(_shown_page);
        if (it != _page_canvas_by_key.end() && it->second) _page_scroll[_shown_page] = it->second->fraction();
    }
    _shown_page = key;
    for (auto& [k, frame] : page_frames) {
        if (k == key) continue;
        frame->hide();
    }
    // For a key without a frame nothing is shown: the loop above has already hidden every page.
    auto shown = page_frames.find(key);
    if (shown != page_frames.end()) {
        shown->second->show();
        shown->second->raise();
    }
    auto canvas = _page_canvas_by_key.find(key);
    if (canvas != _page_canvas_by_key.end() && canvas->second) {
        auto stored = _page_scroll.find(key);
        canvas->second->scroll_to(stored == _page_scroll.end() ? 0.0 : stored->second);
    }
    _refresh_nav();
    // Called last, so the hook finds the page visible, scrolled into place and marked in the
    // sidebar.
    if (hooks_.page_shown) hooks_.page_shown(key);
}

void Shell::_refresh_nav() {
    for (auto& [key, item] : nav_items)
        item->set_active(key == current_page_);
}

// Creates an area and enters it for wheel routing. Only an area with a key has its position kept
// by `show_page`; a second area under the same key takes over that role from the first. Without
// `bg` the page background of the palette is used.
ScrollArea* Shell::_scroll_area(QWidget* parent, const std::optional<ui::Color>& bg, const std::string& key) {
    auto* area = new ScrollArea(parent, tm_, bg ? *bg : tm_.palette().bg);
    _page_canvases.emplace_back(area);
    if (!key.empty()) _page_canvas_by_key[key] = area;
    return area;
}

// ---- popups and routing ----

void Shell::_register_popup(QWidget* panel, std::function<void()> close, QWidget* opener) {
    _popups.push_back({panel, std::move(close), opener});
    QWidget* focus = QApplication::focusWidget();
    // Focus enters the panel only if the opener has it at this moment; otherwise it stays where
    // the user left it. The panel's tab stops must exist by now, because a panel without any
    // leaves focus on the opener.
    if (panel && opener && focus == opener && !panel->isAncestorOf(focus)) {
        const QList<QWidget*> stops = ui::tab_stops(panel);
        if (!stops.isEmpty()) stops.front()->setFocus(Qt::TabFocusReason);
    }
}

void Shell::_unregister_popup(QWidget* panel) {
    // Focus inside the closing panel goes back to its opener, so call this while the panel still
    // exists and holds the focus. The focus reason passes on whether a key or a mouse press came
    // last.
    for (const Popup& p : _popups) {
        if (p.panel != panel || !p.opener || !panel) continue;
        if (QWidget* focus = QApplication::focusWidget(); focus && panel->isAncestorOf(focus))
            p.opener->setFocus(keyboard_mode_ ? Qt::ShortcutFocusReason : Qt::OtherFocusReason);
    }
    // Entries whose panel is null are swept out too, so a call with null does only that cleanup.
    std::erase_if(_popups, [panel](const Popup& p) { return !p.panel || p.panel == panel; });
}

void Shell::add_popup_canvas(QAbstractScrollArea* canvas) {
    _popup_canvases.emplace_back(canvas);
}

void Shell::clear_popup_canvases() {
    _popup_canvases.clear();
}

size_t Shell::popup_count() const {
    // Entries with a null panel can remain until the next sweep, so the size of the list may be
    // too high.
    return static_cast<size_t>(std::count_if(_popups.begin(), _popups.end(), [](const Popup& p) { return p.panel; }));
}

QLabel* Shell::_popup_background(QWidget* panel, int width, int height, int radius) {
    return popup_background(panel, tm_.palette(), width, height, radius);
}

// Tests a point in global coordinates; a hidden widget contains nothing. The right and bottom
// edges are excluded, so a widget at x = 100 with width 50 takes 149 but not 150, and neighbours
// never both claim a point.
bool Shell::_inside(const QWidget* widget, double x, double y) {
    if (!widget || !widget->isVisible()) return false;
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    return origin.x() <= x && x < origin.x() + widget->width() && origin.y() <= y && y < origin.y() + widget->height();
}

bool Shell::_on_wheel(const QPointF& global, int delta_y) {
    std::vector<QAbstractScrollArea*> popups;
    for (auto& c : _popup_canvases)
        if (c) popups.push_back(c);
    // Popup areas are tried before page areas, since a popup lies over the page and both can
    // contain the pointer.
    for (QAbstractScrollArea* canvas : popups) {
        if (!_inside(canvas, global.x(), global.y())) continue;
        if (auto* area = qobject_cast<QScrollArea*>(canvas)) {
            // One notch moves a tenth of the visible height, at least one pixel. With a height of
            // 380 and a delta of -240, the unit is 38 and the value grows by 76, which scrolls
            // down.
            const int unit = std::max(1, area->viewport()->height() / 10);
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->value() - (delta_y / 120) * unit);
        }
        // Consumed even when the list is already at its end, so the page beneath does not start to
        // move.
        return true;
    }
    // Pages occupy the same place; the visibility test in `_inside` rules out the areas of hidden
    // ones.
    for (auto& area : _page_canvases) {
        if (!area || !_inside(area->canvas(), global.x(), global.y())) continue;
        // Whole notches only: a delta under 120 does not move the page.
        area->scroll_units(-(delta_y / 120));
        return true;
    }
    return false;
}

bool Shell::_on_global_click(QObject* target, const QPointF& global) {
    auto* widget = qobject_cast<QWidget*>(target);
    // The filter also gets presses aimed at window objects that are not widgets and at other
    // top-level windows; neither may close popups here.
    if (!widget || widget->window() != window()) return false;
    // A `close` callback may unregister its popup and so change `_popups`; walking a copy keeps
    // the loop valid.
    std::vector<Popup> snapshot = _popups;
    bool swallow = false;
    for (const Popup& popup : snapshot) {
        if (!popup.panel) continue;
        if (_inside(popup.panel, global.x(), global.y())) continue;
        // Worked out before `close` runs, as the callback may change what is on screen.
        const bool on_opener = popup.opener && _inside(popup.opener, global.x(), global.y());
        if (popup.close) popup.close();
        // A press on the opener has just closed its popup. If it went on to the button, the popup
        // could open again at once, so it is swallowed; a press elsewhere still reaches its
        // target.
        if (on_opener) swallow = true;
    }
    std::erase_if(_popups, [](const Popup& p) { return !p.panel; });
    return swallow;
}

// Returns true when the key is used up here. Without a registered popup, or for a target in
// another window, the key takes its normal course.
bool Shell::_on_key(QWidget* target, int key) {
    if (_popups.empty() || !target || target->window() != window()) return false;
    if (key == Qt::Key_Escape) {
        std::vector<Popup> snapshot = _popups;
        // When several popups close at once, the last live entry with an opener decides where
        // focus goes. The QPointer turns null if a callback deletes that widget.
        QPointer<QWidget> opener;
        for (const Popup& popup : snapshot) {
            if (!popup.panel) continue;
            if (popup.opener) opener = popup.opener;
            if (popup.close) popup.close();
        }
        std::erase_if(_popups, [](const Popup& p) { return !p.panel; });
        if (opener) opener->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    if (key != Qt::Key_Tab && key != Qt::Key_Backtab) return false;
    // Tab is held only in the popup that contains the focus widget; with focus elsewhere, Qt moves
    // it as usual.
    for (const Popup& popup : _popups) {
        if (!popup.panel || !popup.panel->isAncestorOf(target)) continue;
        const QList<QWidget*> stops = ui::tab_stops(popup.panel);
        if (stops.isEmpty()) return false;
        const qsizetype at = stops.indexOf(target);
        const qsizetype step = key == Qt::Key_Tab ? 1 : -1;
        // Wraps at both ends; the added size is needed because `%` keeps the sign in C++. With
        // three stops, Backtab from 0 gives -1, then 2, the last one, and Tab from 2 gives 0. A
        // target that is not a stop itself goes to the first one.
        const qsizetype next = ((at < 0 ? 0 : at + step) % stops.size() + stops.size()) % stops.size();
        stops[next]->setFocus(key == Qt::Key_Tab ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        // Noted for every key press, whichever window it is in; `_unregister_popup` reads this
        // flag when it gives focus back.
        keyboard_mode_ = true;
        auto* target = qobject_cast<QWidget*>(watched);
        // The filter sees the key again on each parent it propagates to; the focus widget gets it first.
        if (target && target == QApplication::focusWidget() && isVisible())
            return _on_key(target, static_cast<QKeyEvent*>(event)->key());
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress) keyboard_mode_ = false;
    if (event->type() == QEvent::Wheel) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != window() || !isVisible()) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        return _on_wheel(wheel->globalPosition(), wheel->angleDelta().y());
    }
    if (event->type() == QEvent::MouseButtonPress && !_popups.empty()) {
        auto* press = static_cast<QMouseEvent*>(event);
        // Only the left button closes popups; other buttons pass through with the popup still
        // open.
        if (press->button() == Qt::LeftButton) return _on_global_click(watched, press->globalPosition());
    }
    return false;
}

}  // namespace nimbrel::screens
