// Stands in for a page whose screen is not built yet, and says so.
#pragma once

#include <QString>
#include <QWidget>

namespace nimbrel::ui {
class ThemeManager;
}

namespace nimbrel::screens {

class PlaceholderPage : public QWidget {
    Q_OBJECT

  public:
    PlaceholderPage(QWidget* host, ui::ThemeManager& tm, const QString& title);
};

}  // namespace nimbrel::screens
