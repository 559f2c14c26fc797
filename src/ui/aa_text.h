#pragma once

#include <QString>
#include <optional>
#include <string>

#include "image_widget.h"

namespace nimbrel::ui {

struct TextOptions {
    int size = 22;
    bool bold = true;
    std::string color_key = "text";
    std::optional<Color> bg{};
    bool display = true;
};

// A caption rendered by the image path (page titles); exactly the size of its text.
class AAText : public ImageWidget {
    Q_OBJECT

  public:
    AAText(QWidget* parent, ThemeManager& tm, const QString& text, TextOptions options = {});

    void set_text(const QString& text);
    void configure(const QString& text) { set_text(text); }
    const QString& text() const { return text_; }

  protected:
    void render() override;

  private:
    QString text_;
    TextOptions o_;
};

}  // namespace nimbrel::ui
