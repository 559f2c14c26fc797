/*
 * Shows a short message as a card that is painted once into an image and then just copied to the
 * screen. The constructor closes the previous toast, wraps and measures the text, sets the
 * geometry, renders the image and starts the timer. The timer, a left click and a newer toast all
 * go through `close()`, whose event handler gives up `current_` and stops the timer. Text is
 * measured with faces SS times their final size, and the results are divided by SS for the layout.
 */
#include "toast.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>

#include "color.h"
#include "supersample.h"
#include "theme_manager.h"
#include "typography.h"

namespace nimbrel::ui {

const Color& kind_color(const Palette& p, std::string_view kind) {
    return kind == "success" ? p.success : kind == "error" ? p.danger : kind == "warning" ? p.warning : p.accent;
}

QPointer<Toast> Toast::current_;

namespace {

// Text starts TEXT_X in and keeps a 12-px margin on the right; wrapping within that keeps several-line
// cards at TEXT_W wide while no line runs past the card's edge.
constexpr int RIGHT_PAD = 12;
// 268 - 17 - 12 = 239 logical pixels.
constexpr int WRAP_W = Toast::TEXT_W - Toast::TEXT_X - RIGHT_PAD;

}  // namespace

Toast* Toast::current() {
    return current_.data();
}

QStringList Toast::wrap(const QString& message, const QFont* face, double width) {
    const QStringList words = message.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // Blank text still counts as one empty line, so the card keeps room for a message row.
    if (words.isEmpty()) return {QString()};
    QStringList lines;
    QString line;
    for (const QString& word : words) {
        const QString trial = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        // The empty-line test accepts a first word wider than `width`, which also keeps an empty
        // line from being stored ahead of it.
        if (line.isEmpty() || measure_text(face, trial).advance <= width) {
            line = trial;
        } else {
            lines << line;
            line = word;
        }
    }
    lines << line;
    // Words beyond the fourth line are dropped, which limits the card's height to 53 + 4 * 15 =
    // 113.
    return lines.mid(0, 4);
}

Toast::Toast(QWidget* parent, ThemeManager& tm, const QString& title, const QString& message, const std::string& kind)
    : QFrame(parent), title_(title), message_(message), timer_(new QTimer(this)) {
    // The old toast is closed while `current_` still names it. Qt deletes it later, from the event
    // loop, and by then `current_` names the new toast, which the check in the destructor leaves
    // in place.
    if (current_) current_->close();
    current_ = nullptr;
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::NoFrame);
    setCursor(Qt::PointingHandCursor);

    const Palette& p = tm.palette();
    bar_color_ = kind_color(p, kind);

    const QFont* title_face = load_font(11 * SS, true);
    const QFont* text_face = load_font(10 * SS);
    const double title_w = measure_text(title_face, title_).advance / SS;
    lines_ = wrap(message_, text_face, WRAP_W * SS);
    double w0 = TEXT_W;
    double longest = 0;
    for (const QString& line : lines_)
        longest = std::max(longest, measure_text(text_face, line).advance / SS);
    // A single line fits the card to its text, while several lines start from TEXT_W. With a title
    // of 80 and a message of 236, w0 is 240; the widening step below then makes it 17 + 236 + 12 =
    // 265.
    if (lines_.size() <= 1) w0 = std::max(title_w, measure_text(text_face, message_).advance / SS) + 4;
    double width = std::min<double>(MAX_W, std::max<double>(MIN_W, w0));
    // Widen where the text's left offset would push it past the right edge.
    width = std::max(width, std::min<double>(MAX_W, TEXT_X + std::max(title_w, longest) + RIGHT_PAD));
    const int w = static_cast<int>(width);
    // Two lines give 32 + 15 + 6 + 30 = 83. `draw` places the text with the same constants and the
    // same gap of 6, so both places must change together.
    const int h = PAD * 2 + TITLE_H + 6 + LINE_H * static_cast<int>(lines_.size());

    current_ = this;
    if (parent)
        setGeometry(parent->width() - 24 - w, parent->height() - 24 - h, w, h);
    else
        resize(w, h);
    raise();
    // `draw` reads width() and height(), so the geometry has to be set before this call.
    draw(p);
    setAccessibleDescription(message_);
    refresh_accessible(this);
    show();
    announce_alert(this);

    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { close(); });
    timer_->start(LIFETIME_MS);
}

Toast::~Toast() {
    if (current_ == this) current_ = nullptr;
}

void Toast::draw(const Palette& p) {
    const int w = width(), h = height();
    WorkCanvas canvas(w, h, SS, devicePixelRatioF(), qcolor(p.bg));
    QPainter painter;
    canvas.begin(painter);
    const double W = canvas.width(), H = canvas.height();
    const double radius = 11 * SS;
    QPainterPath card;
    card.addRoundedRect(QRectF(0, 0, W, H), radius, radius);
    painter.fillPath(card, qcolor(p.surface));
    painter.save();
    painter.setClipPath(card);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(0, 0, BAR * SS, H), 6, 6);
    painter.fillPath(bar.intersected(card), qcolor(bar_color_));
    painter.restore();

    const QFont* title_face = load_font(11 * SS, true);
    const QFont* text_face = load_font(10 * SS);
    const TextMeasure tm = measure_text(title_face, title_);
    if (title_face) painter.setFont(*title_face);
    painter.setPen(qcolor(p.text));
    painter.drawText(QPointF(TEXT_X * SS, PAD * SS + tm.ascent), title_);
    if (text_face) painter.setFont(*text_face);
    painter.setPen(qcolor(p.text2));
    // `measure_text` reports the ascent even for an empty string, and one value serves all lines
    // because they share a face.
    const double ascent = measure_text(text_face, QString()).ascent;
    for (int i = 0; i < lines_.size(); ++i)
        painter.drawText(QPointF(TEXT_X * SS, (PAD + TITLE_H + 6 + LINE_H * i) * SS + ascent), lines_[i]);

    // Subtracting a copy inset by SS leaves a ring one logical pixel wide. It is filled last, so
    // the border also runs over the coloured strip.
    QPainterPath outline = card;
    QPainterPath inner;
    inner.addRoundedRect(QRectF(SS, SS, W - 2 * SS, H - 2 * SS), radius - SS, radius - SS);
    painter.fillPath(outline.subtracted(inner), qcolor(p.border));
    // Painting has to end before the canvas is scaled down into the final image.
    painter.end();
    image_ = canvas.reduce();
    update();
}

void Toast::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(QPointF(0, 0), image_);
}

void Toast::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) close();
}

void Toast::closeEvent(QCloseEvent* event) {
    // A widget can receive more than one close event; the flag makes the cleanup run once.
    if (!closed_) {
        closed_ = true;
        if (current_ == this) current_ = nullptr;
        timer_->stop();
    }
    event->accept();
}

}  // namespace nimbrel::ui
