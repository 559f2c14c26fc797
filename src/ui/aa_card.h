#pragma once

#include <optional>
#include <string>

#include "image_widget.h"

class QTimer;

namespace nimbrel::ui {

struct CardOptions {
    int radius = 14;
    std::string fill_key = "surface";
    std::optional<Color> bg{};
    bool border = true;
    int pad = 0;
};

struct CardConfig {
    std::optional<Color> fill_color{};  // literal fill until the next theme switch
};

// A container with smoothly rounded corners; content goes into `body()`, inset by `pad` so the corners show.
class AACard : public ImageWidget {
    Q_OBJECT

  public:
    static constexpr int RENDER_MS = 24;

    AACard(QWidget* parent, ThemeManager& tm, CardOptions options = {});

    QWidget* body() const { return body_; }
    void set_fill_key(const std::string& key);
    void configure(const CardConfig& config);
    void config(const CardConfig& c) { configure(c); }
    const Color& fill() const { return fill_; }
    int pad() const { return o_.pad; }
    int radius() const { return o_.radius; }
    bool has_border() const { return o_.border; }
    QTimer* render_timer() const { return timer_; }
    // The content decides the card's size, not the last image.
    QSize sizeHint() const override { return QWidget::sizeHint(); }
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint(); }

  protected:
    void render() override;
    void on_theme_switch() override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fill_from_key();
    void paint_body();
    void _render_due();

    CardOptions o_;
    Color fill_;
    QWidget* body_;
    QTimer* timer_;
    QSize last_;
};

}  // namespace nimbrel::ui
