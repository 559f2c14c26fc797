#pragma once

#include <QImage>
#include <QWidget>
#include <memory>
#include <optional>

#include "focus_ring.h"
#include "palette.h"
#include "theme_manager.h"

namespace nimbrel::ui {

// The common shape of the design system's controls: a widget showing one supersampled image, in a background
// colour fixed at construction (the `bg` argument, else the parent's), re-rendered on size, state and theme
// changes. The theme subscription ends with the widget.
class ImageWidget : public QWidget {
    Q_OBJECT

  public:
    ImageWidget(QWidget* parent, ThemeManager& tm, const std::optional<Color>& bg);
    ~ImageWidget() override;

    ThemeManager& theme_manager() const { return tm_; }
    const Palette& pal() const { return tm_.palette(); }
    virtual Color background() const { return bg_; }
    const QImage& image() const { return image_; }
    // Renders so far; lets callers and tests see that coalescing works.
    int render_count() const { return renders_; }
    QSize sizeHint() const override;
    bool focus_ring_shown() const { return ring_.shown(); }

  protected:
    virtual void render() = 0;
    // Re-applies the background and renders with the new palette.
    virtual void on_theme_switch();
    void show_image(QImage image);
    void apply_background();
    void set_hand_cursor();
    // Size given by the layout, or 0 before the widget was first laid out.
    int current_width() const;
    int current_height() const;
    double dpr() const;
    void paintEvent(QPaintEvent* event) override;
    // Tab and Shift+Tab stop here; a press of the mouse still leaves the focus where it was.
    void set_keyboard_focusable(bool focusable);
    // Where the keyboard ring goes, and its corner radius.
    virtual QRect focus_rect() const { return rect(); }
    virtual double focus_radius() const { return 10; }
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

    // Labels centre their image; widgets with captions beside the image pin it to the top-left corner.
    bool center_image_ = true;
    // Widgets whose image is their whole area and whose size-driven render waits for a burst of resizes to end:
    // until it comes, the old image is stretched over the new area, so a frame never shows it off-centre with
    // the window behind it around the edges.
    bool stretch_while_resizing_ = false;

  private:
    ThemeManager& tm_;
    std::weak_ptr<const void> tm_alive_;
    ThemeManager::SubscriptionId subscription_ = 0;
    Color bg_;
    QImage image_;
    int renders_ = 0;
    FocusRing ring_;
};

}  // namespace nimbrel::ui
