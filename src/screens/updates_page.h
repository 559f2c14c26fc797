// The "Обновления" page: the installed version with a check button, and the last check's answer with the
// release notes and the button that opens the update dialog. The update flow fills it.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "palette.h"

class QLabel;

namespace nimbrel::ui {
class AAButton;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class NotesBox;
class Progress;

struct UpdatesPageOptions {
    QString product_title;  // "Nimbrel Agent" or "Nimbrel App"
    QString version;
    QString channel;
};

struct UpdatesPageActions {
    std::function<void()> check_updates;  // a manual check
    std::function<void()> open_update_dialog;
};

class UpdatesPage : public QWidget {
    Q_OBJECT

  public:
    UpdatesPage(QWidget* host, ui::ThemeManager& tm, UpdatesPageOptions options, UpdatesPageActions actions);

    // The check button while a manual check runs, and back.
    void set_checking(bool checking);
    void _set_notes(const QString& text);
    void set_status(const QString& text, const ui::Color& color);

    ui::AAButton* btn_check = nullptr;
    QLabel* update_title = nullptr;
    QLabel* update_meta = nullptr;
    NotesBox* update_notes = nullptr;
    // Stays empty: download progress shows in the dialog.
    Progress* progress = nullptr;
    QLabel* update_status = nullptr;
    ui::AAButton* btn_download = nullptr;

  private:
    QWidget* build_head(QWidget* parent, const UpdatesPageOptions& o);
    QWidget* build_body(QWidget* parent);

    ui::ThemeManager& tm_;
    UpdatesPageActions actions_;
};

}  // namespace nimbrel::screens
