#pragma once

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>

#include "accessibility.h"
#include "palette.h"

class QFont;
class QTimer;

namespace nimbrel::ui {

class ThemeManager;

// The colour that marks a message of `kind` ("success", "error", "warning"; anything else reads as "info").
const Color& kind_color(const Palette& p, std::string_view kind);

// The transient card in the window's lower-right corner: a coloured strip, a bold title and at most four
// wrapped message lines, drawn as one supersampled image. One at a time; it closes itself after 3.5 s, when
// clicked, or when the next toast appears. Its colours are those of the palette at its creation. Closing
// (QWidget::close) deletes it.
class Toast : public QFrame, public AccessibleControl {
    Q_OBJECT

  public:
    static constexpr int LIFETIME_MS = 3500;
    static constexpr int PAD = 16;
    static constexpr int BAR = 5;
    static constexpr int TEXT_W = 268;
    static constexpr int TITLE_H = 15;
    static constexpr int LINE_H = 15;
    static constexpr int TEXT_X = BAR + 12;
    static constexpr int MAX_W = 360;
    static constexpr int MIN_W = 230;

    Toast(QWidget* parent, ThemeManager& tm, const QString& title, const QString& message,
          const std::string& kind = "info");
    ~Toast() override;

    static Toast* current();
    // Words joined while they fit `width` (in the face's pixels); at most four lines, an over-long word alone.
    static QStringList wrap(const QString& message, const QFont* face, double width);

    const QStringList& lines() const { return lines_; }
    const Color& bar_color() const { return bar_color_; }
    const QImage& image() const { return image_; }
    bool is_closed() const { return closed_; }
    QTimer* close_timer() const { return timer_; }

    QAccessible::Role accessible_role() const override { return QAccessible::AlertMessage; }
    QString accessible_text() const override { return title_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void draw(const Palette& p);

    QString title_, message_;
    Color bar_color_;
    QStringList lines_;
    QImage image_;
    QTimer* timer_;
    bool closed_ = false;
    static QPointer<Toast> current_;
};

}  // namespace nimbrel::ui
