/*
 * Renders a string to an image and fixes the widget at that image's logical size, repeating both
 * when the text is replaced.
 */
#include "aa_text.h"

#include "text_image.h"

namespace nimbrel::ui {

AAText::AAText(QWidget* parent, ThemeManager& tm, const QString& text, TextOptions options)
    : ImageWidget(parent, tm, options.bg), text_(text), o_(std::move(options)) {
    render();
}

void AAText::render() {
    const Color* c = pal().token(o_.color_key);
    QImage img = text_image({{text_, c ? *c : pal().text, o_.bold}}, o_.size, background(), o_.display, 0, dpr());
    // The image counts device pixels: 300 across at ratio 1.5 makes the widget 200 wide.
    setFixedSize((QSizeF(img.size()) / img.devicePixelRatio()).toSize());
    show_image(std::move(img));
}

void AAText::set_text(const QString& text) {
    text_ = text;
    render();
}

}  // namespace nimbrel::ui
