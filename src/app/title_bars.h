// Keeps the native title bar of every top-level window the program opens (the main window, its dialogs) in the
// palette's darkness: each window gets it when it is shown, and all open ones again when the theme changes.
#pragma once

#include <QObject>
#include <functional>

class QWidget;

namespace nimbrel::app {

class TitleBars : public QObject {
    Q_OBJECT

  public:
    // `main` is the main window; its own top-level children (dialogs) are followed too.
    TitleBars(QWidget* main, std::function<bool()> is_dark);

    // Applies the current darkness to the main window and every open window it owns.
    void apply_all();

    // Sets one window's title bar; the platform's by default.
    std::function<void(QWidget* window, bool dark)> paint;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool owned(const QWidget* window) const;
    void apply(QWidget* window);

    QWidget* main_;
    std::function<bool()> is_dark_;
};

}  // namespace nimbrel::app
