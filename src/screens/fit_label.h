// A one-line label that keeps its whole text visible: when its share of a row is narrower than the text, the
// text is drawn smaller instead of being cut (a figure that loses its last digits would read as another number).
#pragma once

#include <QLabel>

namespace nimbrel::screens {

class FitLabel : public QLabel {
    Q_OBJECT

  public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override;
    // The point size the text is drawn at for the current width.
    double drawn_point_size() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace nimbrel::screens
