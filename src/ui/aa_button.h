#pragma once

#include <QImage>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "accessibility.h"
#include "image_widget.h"

namespace nimbrel::ui {

struct ButtonOptions {
    QString text{};
    std::function<void()> command{};
    std::string kind = "primary";
    std::optional<int> width{};  // absent: natural width
    int height = 40;
    int radius = 10;
    // A null image counts as an icon for the natural width but is not drawn.
    std::optional<QImage> icon{};
    int icon_size = 17;
    int font_size = 12;
    bool bold = true;
    std::string state = "normal";  // "disabled" disables
    std::optional<Color> bg{};
    std::string anchor = "center";  // "w": content at the left margin
    int pad = 16;
    std::optional<Color> text_color{};
    bool icon_right = false;
};

struct ButtonConfig {
    std::optional<QString> text{};
    std::optional<std::string> state{};
    std::optional<int> width{};
    std::optional<std::function<void()>> command{};
    std::optional<std::string> kind{};
};

// The window's button: body, outline, caption and icon are one supersampled image.
class AAButton : public ImageWidget, public AccessibleControl {
    Q_OBJECT

  public:
    // Token names; nullptr fill means the button's background, nullptr border means none.
    struct Kind {
        const char* fill;
        const char* hover;
        const char* text;
        const char* border;
    };
    static const std::map<std::string, Kind, std::less<>>& KINDS();

    struct Colors {
        Color fill;
        Color text;
        std::optional<Color> border{};
    };

    AAButton(QWidget* parent, ThemeManager& tm, ButtonOptions options = {});

    // Renders once when text, state, width or kind is among the options; a new command alone renders nothing.
    void configure(const ButtonConfig& config);
    void config(const ButtonConfig& c) { configure(c); }
    // "text", "state", "kind", "width" (0 when natural), else the widget property of that name.
    QVariant cget(const QString& key) const;

    void set_text(const QString& text);
    void set_icon(std::optional<QImage> icon);
    void set_state(const std::string& state);
    // Runs the command unless disabled.
    void invoke();

    const QString& text() const { return o_.text; }
    const std::string& kind() const { return o_.kind; }
    bool disabled() const { return o_.state == "disabled"; }
    bool hover() const { return hover_; }
    bool pressed() const { return pressed_; }

    Colors _colors() const;
    int _preferred_width() const;

    QAccessible::Role accessible_role() const override { return QAccessible::Button; }
    QString accessible_text() const override { return o_.text; }
    void accessible_state(QAccessible::State& state) const override;
    bool accessible_press() override;

  protected:
    void render() override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QRect focus_rect() const override;
    double focus_radius() const override { return o_.radius; }

  private:
    void apply_size_policy();
    void apply_state();
    void pointer_left();

    ButtonOptions o_;
    bool hover_ = false;
    bool pressed_ = false;
    int last_size_render_ = 0;
};

}  // namespace nimbrel::ui
