#pragma once

#include <QString>
#include <functional>
#include <optional>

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
class AASwitch : public ImageWidget {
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

  protected:
    void render() override;
    void on_theme_switch() override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void style_caption();

    SwitchOptions o_;
    bool value_;
    QLabel* caption_ = nullptr;
};

}  // namespace nimbrel::ui
