// The sign-in screen: account sign-in, connecting by API key (agent mode) and going on without an account
// (client mode). It collects input and shows busy states and errors; the sign-in itself belongs to the window.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace nimbrel::ui {
class AACard;
class AAButton;
class AAEntry;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class AuthBackground;

struct AuthActions {
    std::function<void()> do_login;
    std::function<void()> do_key_connect;
    std::function<void()> continue_without_account;
    std::function<void(const std::string& url)> open_url;
    // The shown tab; the window keeps it across rebuilds and logouts.
    std::function<void(const std::string& mode)> tab_changed;
};

struct AuthOptions {
    bool is_agent = true;
    std::string site_url;
    std::string mode = "login";
};

class AuthScreen : public QWidget {
    Q_OBJECT

  public:
    AuthScreen(QWidget* window, ui::ThemeManager& tm, AuthOptions options, AuthActions actions);

    void _auth_tab(const std::string& mode);
    // An empty text restores the tab's normal caption.
    void _set_auth_busy(bool busy, const QString& text = {});
    void _auth_error(const QString& text);
    const std::string& mode() const { return mode_; }
    QString normal_caption() const;

    AuthBackground* _auth_canvas = nullptr;
    ui::AACard* card = nullptr;
    ui::AAButton* tab_login = nullptr;
    ui::AAButton* tab_key = nullptr;
    QWidget* auth_body = nullptr;
    QLabel* auth_msg = nullptr;
    ui::AAEntry* entry_email = nullptr;
    ui::AAEntry* entry_pass = nullptr;
    ui::AAEntry* entry_key = nullptr;
    ui::AAButton* btn_connect = nullptr;
    ui::AAButton* btn_anonymous = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void build_login(QVBoxLayout* v);
    void build_key(QVBoxLayout* v);
    ui::AAButton* link(QWidget* parent, const QString& text, const std::string& url, int pad);

    ui::ThemeManager& tm_;
    AuthOptions o_;
    AuthActions actions_;
    std::string mode_;
    ui::AAButton* link_terms_ = nullptr;
};

}  // namespace nimbrel::screens
