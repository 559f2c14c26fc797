#pragma once

#include <QWidget>

namespace nimbrel::ui {

class ThemeManager;

// Shows each design-system widget once, with live gauge and graph values and a theme switch. The content is
// rebuilt after every switch, as the screens do, because the factory's plain labels keep their colours.
class GalleryWindow : public QWidget {
    Q_OBJECT

  public:
    explicit GalleryWindow(ThemeManager& tm);
    void show_sample_toast();

  private:
    void build();

    ThemeManager& tm_;
    QWidget* content_ = nullptr;
};

}  // namespace nimbrel::ui
