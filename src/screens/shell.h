// The main window's content while signed in: sidebar, header and the host of the pages, with page
// switching, remembered scroll positions, wheel routing and the registry of popup panels.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "palette.h"

class QAbstractScrollArea;
class QLabel;
class QVBoxLayout;

namespace nimbrel::ui {
class AACard;
class AAButton;
class AAText;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class NavItem;
class ScrollArea;

struct ShellOptions {
    bool is_agent = true;
    std::string site_url;
    std::string host_name;
};

struct ShellHooks {
    // Builds the page of `key` inside `host`; called once per page, in sidebar order.
    std::function<QWidget*(const std::string& key, QWidget* host)> build_page;
    // After a page became visible (the window keeps the key across rebuilds and starts page work).
    std::function<void(const std::string& key)> page_shown;
    // Closes the popup panels before a page switch.
    std::function<void()> close_popups;
    std::function<void()> toggle_notifications;
    std::function<QString()> display_name;
    std::function<void(const std::string& url)> open_url;
};

class Shell : public QFrame {
    Q_OBJECT

  public:
    Shell(QWidget* window, ui::ThemeManager& tm, ShellOptions options, ShellHooks hooks);
    ~Shell() override;

    // Builds the pages and shows `first_page`; separate from the constructor so page builders can
    // register their scroll areas with a shell that already exists.
    void build(const std::string& first_page);

    void show_page(const std::string& key);
    void _refresh_nav();
    const std::string& current_page() const { return current_page_; }

    // A scroll area for a page; with a key its position is remembered across page switches.
    ScrollArea* _scroll_area(QWidget* parent, const std::optional<ui::Color>& bg = {}, const std::string& key = {});

    // Popup panels: frames inside the window above the content, closed by a press outside them. A press on
    // the panel's opener closes it and goes no further, so the opener's own toggle cannot re-open it.
    // A panel opened from the keyboard takes the focus; when it goes, the focus returns to its opener.
    void _register_popup(QWidget* panel, std::function<void()> close, QWidget* opener = nullptr);
    void _unregister_popup(QWidget* panel);
    void add_popup_canvas(QAbstractScrollArea* canvas);
    void clear_popup_canvases();
    QLabel* _popup_background(QWidget* panel, int width, int height, int radius = 12);
    size_t popup_count() const;

    void _toggle_sidebar_about();
    bool about_open() const { return _about_open; }
    // The account card's lines again (after the background profile check).
    void refresh_account();
    void show_bell_dot(bool shown);

    static bool _inside(const QWidget* widget, double x, double y);
    // Wheel routing; true when a scroll area took the turn.
    bool _on_wheel(const QPointF& global, int delta_y);
    // Outside-press closing; true when the press must go no further.
    bool _on_global_click(QObject* target, const QPointF& global);
    // Escape closes the open panels; Tab and Shift+Tab stay inside the panel holding the focus. True when used.
    bool _on_key(QWidget* target, int key);

    std::map<std::string, NavItem*> nav_items;
    std::map<std::string, QWidget*> page_frames;
    QWidget* pages_host = nullptr;
    ui::AAText* page_title = nullptr;
    ui::AAText* page_sub = nullptr;
    ui::AAButton* btn_bell = nullptr;
    ui::AAButton* btn_about = nullptr;
    QLabel* bell_dot = nullptr;
    QLabel* side_user = nullptr;
    QLabel* side_device = nullptr;
    QLabel* side_status = nullptr;
    ui::AACard* sidebar_about = nullptr;

    std::vector<QPointer<ScrollArea>> _page_canvases;
    std::map<std::string, QPointer<ScrollArea>> _page_canvas_by_key;
    std::map<std::string, double> _page_scroll;
    std::vector<QPointer<QAbstractScrollArea>> _popup_canvases;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Popup {
        QPointer<QWidget> panel;
        std::function<void()> close;
        QPointer<QWidget> opener;
    };

    QWidget* _build_sidebar();
    QWidget* _build_content();
    void place_bell_dot();
    QString device_text() const;

    ui::ThemeManager& tm_;
    ShellOptions o_;
    ShellHooks hooks_;
    QWidget* window_;
    QWidget* content_ = nullptr;
    QWidget* header_ = nullptr;
    std::string current_page_ = "test";
    std::string _shown_page;
    bool _about_open = false;
    std::vector<Popup> _popups;
    // The last press came from the keyboard: focus handed back to an opener then shows its ring.
    bool keyboard_mode_ = false;
};

}  // namespace nimbrel::screens
