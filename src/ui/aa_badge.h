#pragma once

#include <QString>
#include <optional>
#include <string>

#include "image_widget.h"

namespace nimbrel::ui {

struct BadgeOptions {
    QString text{};
    std::string color_key = "accent";
    std::optional<Color> bg{};
    int font_size = 10;
};

// A short label on a lightly tinted rounded plate; exactly as large as its text needs.
class AABadge : public ImageWidget {
    Q_OBJECT

  public:
    AABadge(QWidget* parent, ThemeManager& tm, BadgeOptions options);

    void set_text(const QString& text);
    const QString& text() const { return o_.text; }

    struct Colors {
        Color fill;
        Color text;
    };
    Colors _colors() const;

  protected:
    void render() override;

  private:
    BadgeOptions o_;
};

}  // namespace nimbrel::ui
