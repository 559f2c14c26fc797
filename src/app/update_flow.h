// The window's side of updating: checks on a worker, their answers on the updates page, and the update
// dialog with its download worker. Every check, whoever starts it, ends in one `update_check` event.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QTimer;

namespace nimbrel::core {
class Config;
class EventQueue;
struct UpdateProgressEvent;
struct UpdateDownloadedEvent;
}  // namespace nimbrel::core
namespace nimbrel::update {
class UpdateManager;
}
namespace nimbrel::ui {
class ThemeManager;
}
namespace nimbrel::screens {
class UpdateDialog;
class UpdatesPage;
}  // namespace nimbrel::screens

namespace nimbrel::app {

class BackgroundThreads;
using Json = nlohmann::ordered_json;

struct UpdateFlowDeps {
    core::Config& cfg;
    update::UpdateManager& updater;
    core::EventQueue& msgs;
    BackgroundThreads& threads;
    ui::ThemeManager& tm;
    // The window's own state: the last answer that offered an update, and the open dialog.
    std::optional<Json>& update_info;
    QPointer<QWidget>& update_dlg;
    QWidget* window;
    bool is_agent;
    std::function<void(const QString& title, const QString& message, const std::string& kind)> toast;
    std::function<void()> quit_app;
};

class UpdateFlow {
  public:
    static constexpr int STARTUP_CHECK_MS = 3500;

    explicit UpdateFlow(UpdateFlowDeps deps);
    ~UpdateFlow();

    QWidget* _page_updates(QWidget* host);
    screens::UpdatesPage* page() const;

    void check_updates(bool manual = false);
    void apply_update_check(const std::optional<Json>& answer, bool manual);
    static QString _update_meta(const Json& release);
    void _set_notes(const QString& text);
    void open_update_dialog();
    // The dialog while it is open, else nullptr: late download events of a closed dialog are dropped.
    screens::UpdateDialog* _update_ref() const;

    // A download's events reach the dialog that started it and nothing else.
    void on_progress(const core::UpdateProgressEvent& e);
    void on_downloaded(const core::UpdateDownloadedEvent& e);
    // The dialog's download, 0 when none runs for it.
    uint64_t current_download() const { return download_ ? download_->id : 0; }
    // Stops the running download (its partial file is removed by the download itself).
    void cancel_download();

    // Opening the page checks while nothing is offered yet.
    void on_page_shown();
    // The silent check a while after start-up.
    void schedule_startup_check();
    QTimer* startup_timer() const { return startup_timer_; }

  private:
    struct Download {
        uint64_t id = 0;
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        // Ready once the worker has let go of the download's files.
        std::shared_future<void> done;
    };

    void show_answer(const Json& answer, bool manual, bool announce);
    void start_download(const Json& release);

    UpdateFlowDeps d_;
    std::unique_ptr<Download> download_;
    // The open dialog's "destroyed" link, cut when this goes first.
    QMetaObject::Connection dialog_gone_;
    uint64_t downloads_started_ = 0;
    // The newest download's end, running or abandoned: the next one waits for it.
    std::shared_future<void> last_done_;
    // The version the silent checks have already announced in this run.
    QString announced_version_;
    QPointer<screens::UpdatesPage> page_;
    QTimer* startup_timer_;
};

}  // namespace nimbrel::app
