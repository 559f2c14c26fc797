// The sign-in screen's backdrop: a vertical gradient, three soft glows and two accent arcs, drawn with
// painter primitives on every size change (no images, so resizing stays cheap).
#pragma once

#include <QWidget>

namespace nimbrel::ui {
class ThemeManager;
}

namespace nimbrel::screens {

class AuthBackground : public QWidget {
    Q_OBJECT

  public:
    AuthBackground(QWidget* parent, ui::ThemeManager& tm);
    // Paintings done so far; a canvas under 60 px in either direction is left unpainted.
    int paint_count() const { return paints_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    ui::ThemeManager& tm_;
    int paints_ = 0;
};

}  // namespace nimbrel::screens
