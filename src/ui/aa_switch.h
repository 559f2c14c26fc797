#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "accessibility.h"
#include "image_widget.h"

class QLabel;

namespace nimbrel::ui {

struct SwitchOptions {
    QString text{};
    std::function<void()> command{};
    bool initial = false;
    std::optional<Color> bg{};
    int font_size = 11;
};

// Two-state toggle: a pill track with a disc knob (46 × 26) and an optional caption 10 px to its right. It
// changes at once, without animation.
class AASwitch : public ImageWidget, public AccessibleControl {
    Q_OBJECT

  public:
    static constexpr int W = 46;
    static constexpr int H = 26;

    AASwitch(QWidget* parent, ThemeManager& tm, SwitchOptions options = {});

    // Flips, renders, then runs the command.
    void toggle();
    bool get() const { return value_; }
    // Sets without running the command.
    void set(bool value);
    void select() { set(true); }
    void deselect() { set(false); }
    QLabel* caption() const { return caption_; }

    QAccessible::Role accessible_role() const override { return QAccessible::CheckBox; }
    QString accessible_text() const override { return o_.text; }
    void accessible_state(QAccessible::State& state) const override;
    bool accessible_press() override;

  protected:
    void render() override;
    void on_theme_switch() override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QRect focus_rect() const override { return QRect(0, 0, W, H); }
    double focus_radius() const override { return H / 2.0; }

  private:
    void style_caption();
    void announce_state();

    SwitchOptions o_;
    bool value_;
    QLabel* caption_ = nullptr;
};

}  // namespace nimbrel::ui
