// The modal window that offers a release, downloads it with a progress bar and hands the verified file to
// the installer. The window behind it starts the download worker, stores the dismissal and quits.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "palette.h"

class QLabel;
class QTimer;

namespace nimbrel::ui {
class AABadge;
class AAButton;
class ThemeManager;
}  // namespace nimbrel::ui

namespace nimbrel::screens {

class NotesBox;
class Progress;

struct UpdateDialogHooks {
    // Starts the download on a worker; progress and the end come back through set_progress and
    // download_finished.
    std::function<void()> start_download{};
    // "Позже" on a release that may wait: remembers the skipped version.
    std::function<void(const std::string& version)> dismiss{};
    // Installs the verified file; false when the installation cannot start.
    std::function<bool(const std::string& path)> install{};
    std::function<void()> quit_app{};
};

class UpdateDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int WIDTH = 600;
    static constexpr int HEIGHT = 560;
    static constexpr int QUIT_DELAY_MS = 400;

    using Json = nlohmann::ordered_json;

    // `answer` is the update answer; its `latest` is the release on offer.
    UpdateDialog(QWidget* window, ui::ThemeManager& tm, const Json& answer, UpdateDialogHooks hooks);

    void _later();
    void _install();
    void set_progress(int64_t got, int64_t total);
    void download_finished(const std::optional<std::string>& path);

    const Json& release() const { return release_; }
    bool mandatory() const { return mandatory_; }
    // Closed by the user; its late download events are no longer wanted.
    bool closing() const { return may_close_; }
    // Pending between a started installation and the quit.
    QTimer* quit_timer() const { return quit_timer_; }

    QLabel* heading = nullptr;
    QLabel* version_line = nullptr;
    ui::AABadge* badge = nullptr;  // only for a mandatory release
    QLabel* release_title = nullptr;
    NotesBox* notes = nullptr;
    QLabel* info_line = nullptr;  // only when the release gives a size or a date
    Progress* progress = nullptr;
    QLabel* status = nullptr;
    ui::AAButton* btn_install = nullptr;
    ui::AAButton* btn_later = nullptr;  // absent for a mandatory release

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape asks like the close button does.
    void reject() override;

  private:
    void set_status(const QString& text, const ui::Color& color);
    // The choice behind "Позже": true when the dialog may close (the version is then remembered).
    bool put_off();

    ui::ThemeManager& tm_;
    UpdateDialogHooks hooks_;
    Json release_;
    bool mandatory_ = false;
    bool may_close_ = false;
    bool installing_ = false;
    // The last verified download could not be installed; "Повторить" downloads and installs again.
    bool install_failed_ = false;
    QTimer* quit_timer_ = nullptr;
};

}  // namespace nimbrel::screens
