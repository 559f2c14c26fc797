// The modal question asked before a destructive action: a title, a message, "Отмена" and "Продолжить".
#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace nimbrel::ui {
class AAButton;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class ConfirmDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int WIDTH = 440;
    static constexpr int HEIGHT = 220;

    ConfirmDialog(QWidget* owner, ui::ThemeManager& tm, const QString& title, const QString& message);

    // Waits, handling events meanwhile, until the dialog is gone; true only when "Продолжить" was pressed.
    bool ask();

    QLabel* lbl_title = nullptr;
    QLabel* lbl_message = nullptr;
    ui::AAButton* btn_cancel = nullptr;
    ui::AAButton* btn_continue = nullptr;
};

}  // namespace nimbrel::screens
