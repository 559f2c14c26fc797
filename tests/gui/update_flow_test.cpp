// The update flow of the real window against the dev service's releases: the updates page, the update dialog,
// the download with its checks, and the hand-over to the installer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "aa_badge.h"
#include "aa_button.h"
#include "agent_app.h"
#include "app_fixture.h"
#include "background_threads.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "labels.h"
#include "notes_box.h"
#include "notifications.h"
#include "progress.h"
#include "shell.h"
#include "support/read_file.h"
#include "theme_manager.h"
#include "update/install_host.h"
#include "update_dialog.h"
#include "update_flow.h"
#include "updates_page.h"

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The release file names and the expected Russian texts spell 3.0.0 out themselves, so a new value
// here has to be carried into those literals as well.
const char* const VERSION = "3.0.0";
// Used as the endpoint when a test arranges a fault for the check. check_requests() filters the
// journal by the shorter path without the query string.
const char* const CHECK_PATH = "/api_updates.php?action=check";

// Stands in for the system when installing: a pretend installed program in a temporary folder, a trusted
// publisher, and a record of what would have been started.
struct InstallRecord {
    // Guards started, which the host appends to and the tests read. target is set in SetUp before
    // an app is launched and is read without the lock.
    std::mutex mu;
    fs::path target;
    // One entry per started program: its path first, then its arguments in order.
    std::vector<std::vector<std::string>> started;
};

// The app gets its host from a factory and owns it, so what a test wants to look at afterwards
// lives in the shared record, which outlasts the host.
class RecordingInstallHost : public update::InstallHost {
  public:
    explicit RecordingInstallHost(std::shared_ptr<InstallRecord> record) : record_(std::move(record)) {}
    // Running and installed path are the same file, so to the installer the program appears to run
    // from its installed place.
    fs::path running_executable() override { return record_->target; }
    fs::path installed_executable() override { return record_->target; }
    // Accepts any pair of files and leaves the message string untouched, so an install in these
    // tests never depends on signatures.
    bool trusted_publisher(const fs::path&, const fs::path&, std::string*) override { return true; }
    bool start_detached(const fs::path& program, const std::vector<std::string>& args) override {
        // Pairs with the lock the tests take before they look at started.
        std::lock_guard lock(record_->mu);
        std::vector<std::string> call{program.string()};
        call.insert(call.end(), args.begin(), args.end());
        record_->started.push_back(call);
        return true;
    }
    // Reports failure and records nothing, so a test that sees an install succeed has seen it
    // succeed without a started script.
    bool start_script(const fs::path&) override { return false; }
    // The folder of the pretend program, which keeps temporary files of an install inside the
    // test's own data folder.
    fs::path temp_dir() override { return record_->target.parent_path(); }
    long process_id() override { return 1; }

  private:
    std::shared_ptr<InstallRecord> record_;
};

void write_file(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are on disk when the function returns. Binary mode keeps them unconverted, and trunc
    // replaces a longer earlier file completely.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Prepares a stored sign-in, a 3 MiB release file and a pretend installed program, then leaves
// publishing and launching to the test. The usual order is publish(), start_app(),
// offer_and_open() and install_and_wait(): the offer can only appear if the release is there when
// the app asks, and the config has to be written before the launch reads it.
class UpdateFlowTest : public AgentAppTest {
  protected:
    void SetUp() override {
        AgentAppTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would go on with a half-prepared fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(service_->reset());
        // A stored account token opens the main window without signing in.
        write_config({{"jwt", "stored-jwt"}});
        // An executable header, then enough bytes for many received blocks.
        release_bytes_ = "MZ";
        // The two header bytes count toward the size, so the loop stops at exactly 3145728 bytes.
        // The values start 0, 138, 25 and are the same on every run; the product outgrows 32 bits
        // on the way, which is well defined for unsigned numbers.
        for (unsigned i = 0; release_bytes_.size() < 3 * 1024 * 1024; ++i)
            release_bytes_ += static_cast<char>((i * 7919u) % 251u);
        // The file name matters later: the service's stored copy and the app's downloaded copy are
        // both looked up under it.
        release_file_ = data_ / "Nimbrel-3.0.0.exe";
        write_file(release_file_, release_bytes_);
        install_ = std::make_shared<InstallRecord>();
        install_->target = data_ / "NimbrelAgent.exe";
        // This text differs from the release bytes, so a test can tell the old program, kept under
        // the .old name, from the new one.
        write_file(install_->target, "MZ old version");
    }

    void TearDown() override {
        // The app goes before the service is reset, so no running app meets a service that is
        // being emptied. service_ may be null here when the base SetUp stopped early.
        app_.reset();
        if (service_) service_->reset();
        AgentAppTest::TearDown();
    }

    // The daemon's own check waits for its first tick; an hour keeps it out of tests that do not want it. The
    // silent start-up check is held back too unless asked for, so every check a test sees is one it made.
    AgentApp& start_app(std::chrono::milliseconds tick = std::chrono::hours(1), bool fake_installer = false,
                        bool startup_check = false) {
        // Returns a reference into the fixture's app, which ends with app_.reset(). The checks in
        // here are EXPECT and not ASSERT because ASSERT needs a function that returns void.
        AppOptions options = app_options("AGENT", tick);
        if (fake_installer) {
            // The lambda captures a copy of the pointer and not the fixture. Each host it makes
            // writes to the same record, the one install_ points to.
            auto record = install_;
            options.install_host = [record] { return std::make_unique<RecordingInstallHost>(record); };
        }
        AgentApp& app = launch(std::move(options));
        if (!startup_check) {
            // The timer must be seen running before it is stopped. Stopping it earlier would do
            // nothing, and the delayed start-up step would then start it and send a check the test
            // did not ask for.
            EXPECT_TRUE(wait_for([&] { return app.updates->startup_timer()->isActive(); }));
            app.updates->startup_timer()->stop();
        }
        return app;
    }

    // Publishes the release file (or replaces what version 3.0.0 advertises) and returns the release record.
    Json publish(Json extra = Json::object()) {
        // Keys from extra are laid over these defaults: {"mandatory", true} adds a field, while a
        // key already listed here, such as "notes", would be replaced.
        Json args = {{"file", release_file_.string()},
                     {"version", VERSION},
                     {"title", "Nimbrel 3.0"},
                     {"notes", "Быстрее выбор сервера.\nИсправлены ошибки."}};
        for (auto& [k, v] : extra.items())
            args[k] = v;
        const Json release = service_->admin("publish", args);
        EXPECT_TRUE(release.is_object()) << "publish failed";
        return release;
    }

    fs::path stored_release_file() const {
        // The copy the service hands out. Tests overwrite it after publish(), so the served bytes
        // no longer match the size and checksum declared at publishing.
        return service_->data_dir() / "downloads" / "agent" / "windows" / VERSION / "Nimbrel-3.0.0.exe";
    }
    // Where the app puts its downloads: under a .part name while one is running, under the
    // release's own name once it is verified.
    fs::path updates_dir() const { return data_ / "NimbrelAgent" / "updates"; }

    static screens::UpdatesPage* page(AgentApp& app) { return app.updates->page(); }
    static QString title(AgentApp& app) { return page(app)->update_title->text(); }
    // Null as soon as a dialog has been closed, although the object itself is deleted on a later
    // turn of the event loop. Tests that care about the deletion look at app._update_dlg or a
    // QPointer.
    static screens::UpdateDialog* dialog(AgentApp& app) { return app.updates->_update_ref(); }

    static size_t count_notes(AgentApp& app, const QString& title) {
        size_t n = 0;
        for (const auto& note : app.notes->notifications())
            if (note.title == title) ++n;
        return n;
    }
    // Gives the first notice with exactly this title, or null. The pointer refers to an element of
    // the notice list, so use it at once and fetch it anew after the event loop has run.
    static const screens::Notification* note(AgentApp& app, const QString& title) {
        for (const auto& n : app.notes->notifications())
            if (n.title == title) return &n;
        return nullptr;
    }

    // A running total since the journal was last cleared, so tests compare a count taken before a
    // step with one taken after it. An answer that is not an array counts as no requests.
    size_t check_requests() const {
        const Json entries = service_->journal("/api_updates.php");
        return entries.is_array() ? entries.size() : 0;
    }

    // Opens the page, waits for the silent check's offer, then opens the dialog from the page's button.
    screens::UpdateDialog* offer_and_open(AgentApp& app) {
        // Needs version 3.0.0 to be published already. A wait that runs out is recorded but does
        // not stop the test, and the result can then be null, which is why the callers assert on
        // it before using the dialog.
        app.shell()->show_page("updates");
        EXPECT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Доступна версия 3.0.0"); }));
        page(app)->btn_download->invoke();
        return dialog(app);
    }

    // Presses the install button and waits for the download to end, collecting what the dialog showed.
    struct Seen {
        // Distinct status texts, sampled each time the wait polls its condition. A text shown and
        // replaced between two polls is missed, so the set proves what appeared and not what never
        // did.
        std::set<QString> statuses;
        // Set only by a bar strictly between 0 and 1, so neither the empty nor the full bar counts
        // as progress.
        bool partial_bar = false;
    };
    static Seen install_and_wait(screens::UpdateDialog* d, const QString& final_status) {
        Seen seen;
        // The press clears the old status before it returns. A retry that ends in the same text as
        // the attempt before it therefore waits for the new ending and is not satisfied by the old
        // one.
        d->btn_install->invoke();
        EXPECT_TRUE(wait_for([&] {
            // The condition doubles as the sampler: it records the dialog's state on each poll
            // before it compares the status with the awaited one.
            seen.statuses.insert(d->status->text());
            if (d->progress->value() > 0 && d->progress->value() < 1) seen.partial_bar = true;
            return d->status->text() == final_status;
        })) << d->status->text().toStdString();
        return seen;
    }

    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> found;
        // With an error code the iterator of a missing folder equals the end iterator instead of
        // throwing, so a folder that was never created counts as empty.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(updates_dir(), ec))
            found.push_back(entry.path().filename());
        return found;
    }

    fs::path release_file_;
    // The intact content, used to build tampered copies, to repair the served file and to compare
    // with what was downloaded or installed.
    std::string release_bytes_;
    std::shared_ptr<InstallRecord> install_;
};

// Follows one offer through three steps: a silent check that fills the page and adds a notice, a
// second visit that uses the held offer, and a manual check that opens the dialog.
TEST_F(UpdateFlowTest, SilentCheckFillsThePageAndNotifiesWhileManualCheckOpensTheDialog) {
    const Json release = publish({{"mandatory", true}});
    AgentApp& app = start_app();
    ASSERT_NE(page(app), nullptr);
    EXPECT_EQ(title(app), QStringLiteral("Проверяем наличие обновлений…"));
    EXPECT_TRUE(page(app)->btn_download->disabled());
    EXPECT_EQ(page(app)->update_notes->notes(), QStringLiteral("Здесь появится описание новой версии."));

    // Showing the page with nothing offered is a silent check.
    app.shell()->show_page("updates");
    ASSERT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Доступна версия 3.0.0"); }));
    // Sixteen characters reach up to the minutes: "2026-12-01 10:20:30" becomes "2026-12-01
    // 10:20".
    const std::string date = release["published_at"].get<std::string>().substr(0, 16);
    const std::string size = core::format_bytes(release["file_size"]);
    EXPECT_EQ(page(app)->update_meta->text().toStdString(),
              "Версия 3.0.0  ·  " + date + "  ·  " + size + "  ·  обязательное");
    EXPECT_EQ(page(app)->update_notes->notes(), QStringLiteral("Быстрее выбор сервера.\nИсправлены ошибки."));
    EXPECT_TRUE(page(app)->update_notes->isReadOnly());
    EXPECT_FALSE(page(app)->btn_download->disabled());
    EXPECT_EQ(page(app)->update_status->text(), QStringLiteral("Нажмите «Скачать и установить»."));
    ASSERT_TRUE(app.update_info.has_value());
    EXPECT_EQ((*app.update_info)["latest"]["version"], VERSION);
    const screens::Notification* offered = note(app, QStringLiteral("Доступно обновление"));
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(offered->message, QStringLiteral("Версия 3.0.0 уже опубликована."));
    EXPECT_EQ(offered->kind, "info");
    EXPECT_EQ(app._update_dlg, nullptr);

    // With an offer held, showing the page again asks nobody.
    const size_t requests = check_requests();
    // Leaving for another page first makes the next call a real new visit.
    app.shell()->show_page("test");
    app.shell()->show_page("updates");
    // A request that must not happen cannot be waited for, so the test gives it 200 ms to show up
    // in the journal.
    QTest::qWait(200);
    EXPECT_EQ(check_requests(), requests);

    // The page's own button is a manual check: the dialog opens and no notice is added.
    const size_t notices = app.notes->notifications().size();
    page(app)->btn_check->invoke();
    // Read right after the press, with no turn of the event loop in between, so the answer cannot
    // have put the button back yet.
    EXPECT_EQ(page(app)->btn_check->text(), QStringLiteral("Проверка…"));
    EXPECT_TRUE(page(app)->btn_check->disabled());
    ASSERT_TRUE(wait_for([&] { return dialog(app) != nullptr; }));
    EXPECT_EQ(page(app)->btn_check->text(), QStringLiteral("Проверить обновления"));
    EXPECT_FALSE(page(app)->btn_check->disabled());
    EXPECT_EQ(app.notes->notifications().size(), notices);
    EXPECT_EQ(count_notes(app, QStringLiteral("Доступно обновление")), 1u);
}

TEST_F(UpdateFlowTest, StartupTimerAndDaemonAnswersEndInTheSameEvent) {
    publish();
    {
        AgentApp& app = start_app(std::chrono::hours(1), false, /*startup_check=*/true);
        // The silent check is scheduled by the delayed start-up step, 3.5 s after it.
        ASSERT_TRUE(wait_for([&] { return app.updates->startup_timer()->isActive(); }));
        EXPECT_EQ(app.updates->startup_timer()->interval(), 3500);
        // The updates page is not the current one, so a visit to it cannot be what triggered the
        // check.
        EXPECT_EQ(app.shell()->current_page(), "test");
        QTimer* timer = app.updates->startup_timer();
        // Stops the real countdown and emits the timer's signal by name through the meta-object
        // system, which runs the connected check without waiting 3.5 seconds.
        timer->stop();
        QMetaObject::invokeMethod(timer, "timeout");
        ASSERT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Доступна версия 3.0.0"); }));
        EXPECT_EQ(count_notes(app, QStringLiteral("Доступно обновление")), 1u);
        EXPECT_EQ(app._update_dlg, nullptr);
    }
    // The second half needs an app that holds no offer yet, so the first one is ended completely
    // before the next launch.
    app_.reset();
    {
        // The daemon checks at its first tick; the start-up check is held back so only the daemon's answer can
        // fill the page.
        AgentApp& app = start_app(std::chrono::milliseconds(20));
        // Ticks come every 20 ms here instead of after an hour. The page is never shown and
        // start_app() has stopped the start-up timer, which leaves the daemon as the source of
        // this offer.
        ASSERT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Доступна версия 3.0.0"); }));
        EXPECT_EQ(app.shell()->current_page(), "test");
        EXPECT_FALSE(page(app)->btn_download->disabled());
        EXPECT_EQ(count_notes(app, QStringLiteral("Доступно обновление")), 1u);
        EXPECT_EQ(app._update_dlg, nullptr);

        // The tray's entry point is the same manual check.
        app.check_updates(true);
        ASSERT_TRUE(wait_for([&] { return dialog(app) != nullptr; }));
        EXPECT_EQ(count_notes(app, QStringLiteral("Доступно обновление")), 1u);
    }
}

// Both rows must end in the same failure with an empty download folder, though one breaks the
// declared size and the other the declared checksum. At 262144 bytes every 200 ms the intact
// 3145728 bytes take 12 portions, over two seconds, which leaves room to sample several progress
// texts.
TEST_F(UpdateFlowTest, DownloadShowsProgressAndATamperedFileFailsWithoutLeftovers) {
    // Slow enough that the dialog sees the file arrive in several steps even on a busy machine.
    ASSERT_GE(service_->set_fault({{"endpoint", "/downloads/*"}, {"drip_bytes", 262144}, {"drip_interval_ms", 200}}),
              0);
    const struct {
        const char* name;
        Json publish_extra;
        bool add_byte;
    } rows[] = {
        {"one byte more than declared", Json::object(), true},
        {"wrong SHA-256", {{"sha256", std::string(64, 'a')}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The app of the row before must be gone before its download folder is removed. The error
        // code makes a folder that does not exist yet harmless.
        app_.reset();
        std::error_code ec;
        fs::remove_all(updates_dir(), ec);
        publish(row.publish_extra);
        // Has to follow publish(): the size is declared there, so a byte added earlier would
        // simply be part of the declared file.
        if (row.add_byte) write_file(stored_release_file(), release_bytes_ + "X");
        AgentApp& app = start_app();
        screens::UpdateDialog* d = offer_and_open(app);
        ASSERT_NE(d, nullptr);

        // Pressed directly and not through install_and_wait(), because the locked buttons have to
        // be checked between the press and the wait.
        d->btn_install->invoke();
        EXPECT_EQ(d->btn_install->text(), QStringLiteral("Скачивание…"));
        EXPECT_TRUE(d->btn_install->disabled());
        ASSERT_NE(d->btn_later, nullptr);
        EXPECT_TRUE(d->btn_later->disabled());
        Seen seen;
        const QString failed = QStringLiteral("Не удалось скачать обновление. Проверьте связь.");
        ASSERT_TRUE(wait_for([&] {
            seen.statuses.insert(d->status->text());
            if (d->progress->value() > 0 && d->progress->value() < 1) seen.partial_bar = true;
            return d->status->text() == failed;
        }));
        // Counts different texts of the form "Скачано X из Y". Two of them mean that the dialog
        // was updated at least twice while bytes were still arriving.
        size_t steps = 0;
        for (const QString& s : seen.statuses)
            if (s.startsWith(QStringLiteral("Скачано ")) && s.contains(QStringLiteral(" из "))) ++steps;
        EXPECT_GE(steps, 2u) << "progress shown in steps";
        EXPECT_TRUE(seen.partial_bar);
        EXPECT_EQ(screens::label_color(d->status), app.p().danger);
        EXPECT_EQ(d->btn_install->text(), QStringLiteral("Повторить"));
        EXPECT_FALSE(d->btn_install->disabled());
        EXPECT_FALSE(d->btn_later->disabled());
        EXPECT_TRUE(leftovers().empty()) << leftovers().size() << " files left in the download folder";
    }
    write_file(stored_release_file(), release_bytes_);
}

// Breaks the first attempt in two ways, then lets the retry succeed on the same dialog. No fake
// installer is passed, so the real install step answers, and the verified file can be inspected
// where the download left it.
TEST_F(UpdateFlowTest, RetryDownloadsAgainFromTheStartAndLinuxRefusesToSelfInstall) {
    const struct {
        const char* name;
        bool add_byte;
        bool cut_connection;
    } rows[] = {
        {"one byte more than declared", true, false},
        {"connection cut half-way", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app_.reset();
        service_->reset();
        std::error_code ec;
        fs::remove_all(updates_dir(), ec);
        publish();
        if (row.add_byte) write_file(stored_release_file(), release_bytes_ + "X");
        if (row.cut_connection) {
            // Applies to one request: the first download is cut after 1000000 of its 3145728
            // bytes, and the retry gets through.
            ASSERT_GE(service_->set_fault({{"endpoint", "/downloads/*"}, {"reset_after", 1000000}, {"times", 1}}), 0);
        }
        AgentApp& app = start_app();
        screens::UpdateDialog* d = offer_and_open(app);
        ASSERT_NE(d, nullptr);
        install_and_wait(d, QStringLiteral("Не удалось скачать обновление. Проверьте связь."));
        ASSERT_EQ(d->btn_install->text(), QStringLiteral("Повторить"));

        // Puts the intact bytes back for the retry, which would otherwise fail the same size check
        // again in the first row.
        write_file(stored_release_file(), release_bytes_);
        // Empties the journal so that the requests counted below belong to the retry alone.
        ASSERT_TRUE(service_->clear_journal());
        // On this system the program never replaces itself: a verified download ends in the install failure.
        install_and_wait(d, QStringLiteral("Не удалось запустить установку."));
        EXPECT_EQ(screens::label_color(d->status), app.p().danger);
        // The bar stays full because the download itself was completed and verified; what failed
        // came after it.
        EXPECT_DOUBLE_EQ(d->progress->value(), 1.0);
        EXPECT_EQ(d->btn_install->text(), QStringLiteral("Повторить"));
        EXPECT_FALSE(d->btn_install->disabled());
        EXPECT_FALSE(d->btn_later->disabled());
        EXPECT_EQ(test_support::slurp(updates_dir() / "Nimbrel-3.0.0.exe"), release_bytes_);
        EXPECT_FALSE(fs::exists(updates_dir() / "Nimbrel-3.0.0.exe.part"));
        const Json fetched = service_->journal("/downloads/");
        // Exactly one request for the whole retry. Headers are stored as name and value pairs, and
        // the name is lowered first because HTTP header names ignore case.
        ASSERT_EQ(fetched.size(), 1u);
        for (const auto& header : fetched[0]["headers"])
            EXPECT_NE(QString::fromStdString(header[0].get<std::string>()).toLower(), QStringLiteral("range"))
                << "the retry starts from the first byte";
        // Still the value from before any exit: a failed install must not end the app.
        EXPECT_EQ(exit_code_.load(), -1);
    }
}

TEST_F(UpdateFlowTest, VerifiedDownloadIsInstalledAndTheAppQuitsAfterAPause) {
    publish();
    AgentApp& app = start_app(std::chrono::hours(1), /*fake_installer=*/true);
    screens::UpdateDialog* d = offer_and_open(app);
    ASSERT_NE(d, nullptr);
    install_and_wait(d, QStringLiteral("Устанавливаем и перезапускаем…"));
    EXPECT_EQ(screens::label_color(d->status), app.p().success);
    EXPECT_DOUBLE_EQ(d->progress->value(), 1.0);

    // The new file took the program's place and was started with the announcement flag.
    EXPECT_EQ(test_support::slurp(install_->target), release_bytes_);
    // The installer moves the old program aside under the .old name instead of deleting it.
    EXPECT_EQ(test_support::slurp(install_->target.string() + ".old"), "MZ old version");
    {
        // The lock lives in its own block so that it is not held while the test goes on to run the
        // event loop.
        std::lock_guard lock(install_->mu);
        ASSERT_EQ(install_->started.size(), 1u);
        EXPECT_EQ(install_->started[0], (std::vector<std::string>{install_->target.string(), "--updated"}));
    }
    // The quit waits its pause; closing the dialog meanwhile does not cancel it.
    ASSERT_TRUE(d->quit_timer()->isActive());
    EXPECT_EQ(d->quit_timer()->interval(), 400);
    // The status and the quit timer are set while the app is still running. The exit code turns
    // from -1 to 0 only once the 400 ms are over.
    EXPECT_EQ(exit_code_.load(), -1);
    // The dialog refuses to close at this stage, so it stays visible until the app ends.
    d->close();
    EXPECT_TRUE(d->isVisible());
    ASSERT_TRUE(wait_for([&] { return exit_code_.load() == 0; }));
}

// Closing the dialog abandons its download: the partial file goes, nothing is installed, and a new dialog's
// download neither collides with the old one nor receives its events.
TEST_F(UpdateFlowTest, ClosingTheDialogDuringADownloadCancelsItAndANewDialogStartsAfresh) {
    // At 65536 bytes every 100 ms the 3145728 bytes need 48 portions, nearly five seconds, so the
    // close below falls well inside the download.
    ASSERT_GE(service_->set_fault({{"endpoint", "/downloads/*"}, {"drip_bytes", 65536}, {"drip_interval_ms", 100}}), 0);
    publish();
    AgentApp& app = start_app(std::chrono::hours(1), /*fake_installer=*/true);
    screens::UpdateDialog* d = offer_and_open(app);
    ASSERT_NE(d, nullptr);
    d->btn_install->invoke();
    // Waits for a first progress text, because before any bytes have arrived the .part file need
    // not exist.
    ASSERT_TRUE(wait_for([&] { return d->status->text().startsWith(QStringLiteral("Скачано ")); }));
    ASSERT_TRUE(fs::exists(updates_dir() / "Nimbrel-3.0.0.exe.part"));
    // Zero means that no download is current, so a non-zero number identifies this one. It is kept
    // to show later that the new dialog got a different one.
    const uint64_t first = app.updates->current_download();
    ASSERT_NE(first, 0u);
    d->close();
    EXPECT_EQ(dialog(app), nullptr);
    // Closing an optional release counts as putting it off and stores its version, just as the
    // "later" button does.
    EXPECT_EQ(app.cfg->get_string("dismissed_update"), VERSION);

    // The abandoned download stops and removes its partial file.
    ASSERT_TRUE(wait_for([&] { return app.threads.running() == 0; }));
    EXPECT_TRUE(leftovers().empty()) << leftovers().size() << " files left in the download folder";
    EXPECT_EQ(app.updates->current_download(), 0u);

    // A new dialog, and at once a new download: its own progress, its own end, installed on its own go-ahead.
    service_->clear_faults();
    page(app)->btn_download->invoke();
    screens::UpdateDialog* again = dialog(app);
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, d);
    {
        std::lock_guard lock(install_->mu);
        EXPECT_TRUE(install_->started.empty()) << "installed before the new dialog's go-ahead";
    }
    const Seen seen = install_and_wait(again, QStringLiteral("Устанавливаем и перезапускаем…"));
    // A late event of the abandoned download would appear in the new dialog as this failure text,
    // so its absence shows that the two are kept apart.
    EXPECT_EQ(seen.statuses.count(QStringLiteral("Не удалось скачать обновление. Проверьте связь.")), 0u);
    EXPECT_NE(app.updates->current_download(), first);
    EXPECT_EQ(test_support::slurp(install_->target), release_bytes_);
    std::lock_guard lock(install_->mu);
    EXPECT_EQ(install_->started.size(), 1u);
}

// A close right after the press, before the worker got going, and a new press at once: the second download waits
// for the first to let go of its file instead of failing.
TEST_F(UpdateFlowTest, ANewDownloadWaitsForTheAbandonedOneInsteadOfFailing) {
    // The slow service keeps a download of 48 portions going for over two seconds, so the first
    // one cannot simply finish before the second is asked for.
    ASSERT_GE(service_->set_fault({{"endpoint", "/downloads/*"}, {"drip_bytes", 65536}, {"drip_interval_ms", 50}}), 0);
    publish();
    AgentApp& app = start_app(std::chrono::hours(1), /*fake_installer=*/true);
    screens::UpdateDialog* d = offer_and_open(app);
    ASSERT_NE(d, nullptr);
    d->btn_install->invoke();
    d->close();
    // The closed dialog is deleted on the next turn of the event loop, which abandons its download.
    ASSERT_TRUE(wait_for([&] { return dialog(app) == nullptr && app._update_dlg.isNull(); }));
    page(app)->btn_download->invoke();
    screens::UpdateDialog* again = dialog(app);
    ASSERT_NE(again, nullptr);
    const Seen seen = install_and_wait(again, QStringLiteral("Устанавливаем и перезапускаем…"));
    EXPECT_EQ(seen.statuses.count(QStringLiteral("Не удалось скачать обновление. Проверьте связь.")), 0u);
    EXPECT_EQ(test_support::slurp(install_->target), release_bytes_);
}

// A mandatory release whose installation cannot start: "Повторить" is offered and the dialog may close; the
// offer stays on the updates page.
TEST_F(UpdateFlowTest, FailedInstallOfAMandatoryReleaseOffersRetryAndLetsTheDialogClose) {
    publish({{"mandatory", true}});
    AgentApp& app = start_app();
    screens::UpdateDialog* d = offer_and_open(app);
    ASSERT_NE(d, nullptr);
    // This system never replaces the program itself: the verified download ends in the install failure.
    install_and_wait(d, QStringLiteral("Не удалось запустить установку."));
    EXPECT_EQ(d->btn_install->text(), QStringLiteral("Повторить"));
    EXPECT_FALSE(d->btn_install->disabled());

    const size_t fetched = service_->journal("/downloads/").size();
    install_and_wait(d, QStringLiteral("Не удалось запустить установку."));
    EXPECT_EQ(service_->journal("/downloads/").size(), fetched + 1) << "Повторить downloads again";

    // Becomes null when the dialog is destroyed, which the raw pointer cannot show. d itself may
    // still be used right after close() because the deletion waits for the event loop.
    QPointer<screens::UpdateDialog> guarded(d);
    d->close();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(dialog(app), nullptr);
    ASSERT_TRUE(wait_for([&] { return guarded.isNull(); }));
    EXPECT_TRUE(app.cfg->get_string("dismissed_update").empty()) << "a mandatory release is not put off";
    // The dialog is application-modal, so one left behind would keep the main window from taking
    // input.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(title(app), QStringLiteral("Доступна версия 3.0.0"));
    EXPECT_TRUE(page(app)->update_meta->text().contains(QStringLiteral("обязательное")));
    EXPECT_FALSE(page(app)->btn_download->disabled());
}

// Silent checks that answer about the same release (start-up, the page, the daemon) announce it once per run;
// a manual check still opens the dialog.
TEST_F(UpdateFlowTest, AReleaseIsAnnouncedOncePerRunUnlessAskedFor) {
    publish();
    AgentApp& app = start_app();
    const QString offered = QStringLiteral("Доступно обновление");
    // Two silent checks out at once, as the start-up check and the first visit of the page can be.
    app.check_updates(false);
    app.check_updates(false);
    // A request in the journal does not mean that its answer was handled. The worker must also
    // have ended and the queue must be empty before the notices can be judged.
    ASSERT_TRUE(wait_for([&] { return check_requests() >= 2 && app.threads.running() == 0 && app.msgs.size() == 0; }));
    ASSERT_TRUE(wait_for([&] { return count_notes(app, offered) > 0; }));
    // A third silent check, sent after the notice exists, covers repeats in sequence; the two
    // above cover answers that overlap.
    app.check_updates(false);
    ASSERT_TRUE(wait_for([&] { return check_requests() >= 3 && app.threads.running() == 0 && app.msgs.size() == 0; }));
    // Gives events that are still pending a last chance to add a second notice before the count.
    QApplication::processEvents();
    EXPECT_EQ(count_notes(app, offered), 1u);

    // A manual check still answers with the dialog, and adds no notice.
    app.check_updates(true);
    ASSERT_TRUE(wait_for([&] { return dialog(app) != nullptr; }));
    EXPECT_EQ(count_notes(app, offered), 1u);
}

TEST_F(UpdateFlowTest, MandatoryReleaseCannotBePutOffAndASecondPressOnlyRaisesTheDialog) {
    publish({{"mandatory", true}});
    AgentApp& app = start_app();
    screens::UpdateDialog* d = offer_and_open(app);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->badge, nullptr);
    EXPECT_EQ(d->badge->text(), QStringLiteral("ОБЯЗАТЕЛЬНОЕ ОБНОВЛЕНИЕ"));
    // A mandatory release gets no button for later at all, not a disabled one. Other tests check
    // this pointer before they use it.
    EXPECT_EQ(d->btn_later, nullptr);
    EXPECT_EQ(d->size(), QSize(600, 560));
    EXPECT_TRUE(d->windowTitle().trimmed().isEmpty());
    EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(d->version_line->text(), QStringLiteral("Версия 3.0.0 · сейчас 2.2.0"));
    EXPECT_EQ(d->release_title->text(), QStringLiteral("Nimbrel 3.0"));

    // The close button and Escape only say why the dialog stays.
    d->close();
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->status->text(), QStringLiteral("Это обязательное обновление — его нужно установить."));
    EXPECT_EQ(screens::label_color(d->status), app.p().danger);
    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(dialog(app), d);
    EXPECT_TRUE(app.cfg->get_string("dismissed_update").empty());

    // invoke() reaches the page's button although the modal dialog would block a real click. The
    // same dialog must come back, and the count of child dialogs rules out a hidden second one.
    page(app)->btn_download->invoke();
    EXPECT_EQ(dialog(app), d);
    EXPECT_EQ(app.findChildren<screens::UpdateDialog*>().size(), 1);
}

// The remembered version does not silence a check the user asks for: the same release 3.0.0 is
// offered again in a fresh dialog.
TEST_F(UpdateFlowTest, LaterRemembersTheVersionAndTheNextCheckOffersItAgain) {
    publish();
    AgentApp& app = start_app();
    screens::UpdateDialog* d = offer_and_open(app);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->badge, nullptr);
    ASSERT_NE(d->btn_later, nullptr);
    d->btn_later->invoke();
    EXPECT_EQ(app.cfg->get_string("dismissed_update"), VERSION);
    EXPECT_EQ(dialog(app), nullptr);

    app.check_updates(true);
    ASSERT_TRUE(wait_for([&] { return dialog(app) != nullptr; }));
    EXPECT_NE(dialog(app), d);
}

// The answer claims needs_update but carries no release. The missing release decides, so the page
// reports the latest version as installed in spite of the flag.
TEST_F(UpdateFlowTest, AnswerWithoutAReleaseShowsUpToDateAndTheDialogButtonChecksInstead) {
    ASSERT_GE(service_->set_fault({{"endpoint", CHECK_PATH},
                                   {"body_json", {{"success", true}, {"channel", "agent"}, {"needs_update", true}}}}),
              0);
    AgentApp& app = start_app();
    app.shell()->show_page("updates");
    ASSERT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Установлена последняя версия"); }));
    EXPECT_EQ(page(app)->update_meta->text(), QStringLiteral("Версия 2.2.0 · проверено только что"));
    EXPECT_EQ(page(app)->update_notes->notes(), QStringLiteral("Обновлений нет. Вы используете актуальную версию."));
    EXPECT_TRUE(page(app)->btn_download->disabled());
    EXPECT_EQ(page(app)->update_status->text(), QStringLiteral("Проверка завершена."));
    EXPECT_EQ(screens::label_color(page(app)->update_status), app.p().success);
    // The answer is held even though it offers nothing, so a held answer alone does not mean that
    // there is an update.
    ASSERT_TRUE(app.update_info.has_value());
    EXPECT_EQ(note(app, QStringLiteral("Обновлений нет")), nullptr) << "a silent check says nothing";

    const size_t requests = check_requests();
    // With no release to show, asking for the dialog turns into a manual check. That sends one
    // more request, and this time the result is announced with a notice.
    app.open_update_dialog();
    EXPECT_EQ(page(app)->btn_check->text(), QStringLiteral("Проверка…"));
    ASSERT_TRUE(wait_for([&] { return note(app, QStringLiteral("Обновлений нет")) != nullptr; }));
    EXPECT_EQ(check_requests(), requests + 1);
    EXPECT_EQ(note(app, QStringLiteral("Обновлений нет"))->message, QStringLiteral("Установлена версия 2.2.0."));
    EXPECT_EQ(note(app, QStringLiteral("Обновлений нет"))->kind, "success");
    EXPECT_EQ(app._update_dlg, nullptr);
}

TEST_F(UpdateFlowTest, UnreachableServerKeepsTheEarlierOffer) {
    publish();
    AgentApp& app = start_app();
    app.shell()->show_page("updates");
    ASSERT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Доступна версия 3.0.0"); }));

    // Set only after the offer has arrived, so the failed check has something to lose. A 503 with
    // a body that is not JSON counts as an unreachable server.
    ASSERT_GE(service_->set_fault({{"endpoint", CHECK_PATH}, {"status", 503}, {"body", "non_json"}}), 0);
    page(app)->btn_check->invoke();
    ASSERT_TRUE(wait_for([&] { return note(app, QStringLiteral("Нет связи")) != nullptr; }));
    EXPECT_EQ(note(app, QStringLiteral("Нет связи"))->message, QStringLiteral("Не удалось проверить обновления."));
    EXPECT_EQ(note(app, QStringLiteral("Нет связи"))->kind, "error");
    EXPECT_EQ(page(app)->update_status->text(), QStringLiteral("Сервер обновлений недоступен. Повторите позже."));
    EXPECT_EQ(screens::label_color(page(app)->update_status), app.p().muted);
    EXPECT_EQ(title(app), QStringLiteral("Доступна версия 3.0.0"));
    EXPECT_FALSE(page(app)->btn_download->disabled());
    EXPECT_FALSE(page(app)->btn_check->disabled());
    // The failed check must not overwrite the held answer: the download button below still depends
    // on it.
    ASSERT_TRUE(app.update_info.has_value());
    EXPECT_EQ((*app.update_info)["latest"]["version"], VERSION);
    EXPECT_EQ(app._update_dlg, nullptr);

    // The earlier offer still opens its dialog.
    page(app)->btn_download->invoke();
    EXPECT_NE(dialog(app), nullptr);
}

TEST_F(UpdateFlowTest, RebuiltPageShowsTheHeldOfferWithoutAnotherNotice) {
    publish();
    AgentApp& app = start_app();
    app.shell()->show_page("updates");
    ASSERT_TRUE(wait_for([&] { return title(app) == QStringLiteral("Доступна версия 3.0.0"); }));
    const size_t notices = app.notes->notifications().size();
    const size_t requests = check_requests();

    // A theme switch rebuilds the shell and comes back to the same page.
    app.show_shell();
    // The rebuild makes new widgets, so the page is fetched through page(app) for each check and
    // no pointer from before the switch is kept.
    ASSERT_EQ(app.shell()->current_page(), "updates");
    EXPECT_EQ(title(app), QStringLiteral("Доступна версия 3.0.0"));
    EXPECT_FALSE(page(app)->btn_download->disabled());
    EXPECT_EQ(page(app)->update_notes->notes(), QStringLiteral("Быстрее выбор сервера.\nИсправлены ошибки."));
    // Leaves time for an unwanted check or notice to appear before the counts are compared.
    QTest::qWait(200);
    EXPECT_EQ(app.notes->notifications().size(), notices);
    EXPECT_EQ(check_requests(), requests);
}

// ---- the parts without a service ----

TEST(FetchThenPostTest, PostsTheAnswerOrTheFallbackWhenTheWorkFails) {
    core::EventQueue msgs;
    BackgroundThreads threads;
    int failures = 0;
    threads.on_failure = [&] { ++failures; };
    threads.fetch_then_post(
        msgs,
        [] {
            return core::UpdateCheckEvent{Json{{"success", true}}, true};
        },
        core::UpdateCheckEvent{std::nullopt, true});
    // Joining between the two fixes the order in the queue, so events[0] is the check and
    // events[1] the download. Joining after the second also means that failures has been written
    // before it is read.
    threads.join_all();
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    threads.fetch_then_post(
        msgs, []() -> core::Event { throw std::runtime_error("no answer"); }, core::UpdateDownloadedEvent{});
    threads.join_all();

    const std::vector<core::Event> events = msgs.take();
    ASSERT_EQ(events.size(), 2u);
    const auto* answered = std::get_if<core::UpdateCheckEvent>(&events[0]);
    ASSERT_NE(answered, nullptr);
    // The fallback for this call carries the same manual flag but no answer, so the answer is what
    // proves that the work's own event was posted.
    ASSERT_TRUE(answered->answer.has_value());
    EXPECT_EQ((*answered->answer)["success"], true);
    EXPECT_TRUE(answered->manual);
    const auto* fallback = std::get_if<core::UpdateDownloadedEvent>(&events[1]);
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->path.empty());
    EXPECT_EQ(failures, 1) << "the failure is still reported";
}

TEST(UpdateMetaTest, JoinsThePartsThatAreThere) {
    const struct {
        Json release;
        const char* meta;
    } rows[] = {
        {{{"version", "3.1.0"},
          {"published_at", "2026-12-01 10:20:30"},
          {"file_size", 3 * 1024 * 1024},
          {"mandatory", true}},
         "Версия 3.1.0  ·  2026-12-01 10:20  ·  3.0 МБ  ·  обязательное"},
        {{{"version", "3.1.0"}, {"file_size", 0}, {"mandatory", false}}, "Версия 3.1.0"},
        {{{"version", "3.1.0"}, {"published_at", "2026-12-01"}, {"file_size", 1536}},
         "Версия 3.1.0  ·  2026-12-01  ·  1.5 КБ"},
        {{{"version", 4}, {"mandatory", true}}, "Версия 4  ·  обязательное"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(UpdateFlow::_update_meta(row.release).toStdString(), row.meta) << row.release.dump();
}

// Tests the dialog on its own: the test plays the part of the download by calling its methods,
// with no app or service behind it.
class UpdateDialogTest : public ::testing::Test {
  protected:
    // Each call replaces the dialog before, so a pointer from an earlier call must not be used
    // again. Hooks left out stay empty.
    screens::UpdateDialog* make(const Json& release, screens::UpdateDialogHooks hooks = {}) {
        dialog_ = std::make_unique<screens::UpdateDialog>(&window_, tm_, Json{{"latest", release}}, std::move(hooks));
        // The unique_ptr owns the dialog. If closing deleted it as well, it would be freed twice.
        dialog_->setAttribute(Qt::WA_DeleteOnClose, false);
        return dialog_.get();
    }

    // The order of these fields matters: members are destroyed in reverse, so the dialog goes
    // first. Were window_ destroyed before it, the parent would delete its child and dialog_ would
    // delete it again.
    QWidget window_;
    ui::ThemeManager tm_{true};
    std::unique_ptr<screens::UpdateDialog> dialog_;
};

// A total of 0 means an unknown size: the bar stays empty and the text names no total. Otherwise
// the bar is got / total, so 1048576 of 4194304 gives 0.25, and 5000 of 4000 would be 1.25 but is
// held at 1.0.
TEST_F(UpdateDialogTest, ProgressBarAndStatusFollowTheBytes) {
    screens::UpdateDialog* d = make({{"version", "3.0.0"}});
    const struct {
        int64_t got;
        int64_t total;
        double bar;
        const char* text;
    } rows[] = {
        {0, 0, 0.0, "Скачано 0.0 Б"},
        {524288, 0, 0.0, "Скачано 512.0 КБ"},
        {1048576, 4194304, 0.25, "Скачано 1.0 МБ из 4.0 МБ"},
        {5000, 4000, 1.0, "Скачано 4.9 КБ из 3.9 КБ"},
    };
    for (const auto& row : rows) {
        d->set_progress(row.got, row.total);
        EXPECT_DOUBLE_EQ(d->progress->value(), row.bar) << row.got << " / " << row.total;
        EXPECT_EQ(d->status->text().toStdString(), row.text);
    }
}

// The line is built from the size and the date, whichever are there. With a size of 0 and no date
// nothing remains, and the label is not created at all, so the pointer is null and not merely an
// empty text.
TEST_F(UpdateDialogTest, InfoLineOnlyWithSizeOrDateAndDefaultsForMissingTexts) {
    const struct {
        Json release;
        const char* info;  // nullptr: no line
    } rows[] = {
        {{{"version", "3.0.0"}, {"file_size", 2048}, {"published_at", "2026-12-01 10:20:30"}},
         "2.0 КБ  ·  2026-12-01 10:20"},
        {{{"version", "3.0.0"}, {"published_at", "2026-12-01"}}, "2026-12-01"},
        {{{"version", "3.0.0"}, {"file_size", 0}}, nullptr},
    };
    for (const auto& row : rows) {
        screens::UpdateDialog* d = make(row.release);
        if (row.info) {
            ASSERT_NE(d->info_line, nullptr) << row.release.dump();
            EXPECT_EQ(d->info_line->text().toStdString(), row.info);
        } else {
            EXPECT_EQ(d->info_line, nullptr) << row.release.dump();
        }
        EXPECT_EQ(d->release_title->text(), QStringLiteral("Обновление Nimbrel"));
        EXPECT_EQ(d->notes->notes(), QStringLiteral("Описание изменений не указано."));
        EXPECT_TRUE(d->notes->isReadOnly());
    }
}

TEST_F(UpdateDialogTest, FailedDownloadOffersRetryAndEveryPressStartsOneDownload) {
    int downloads = 0;
    // The hook only counts, so no download ever ends by itself: the running state lasts until the
    // test calls download_finished().
    screens::UpdateDialog* d = make({{"version", "3.0.0"}}, {.start_download = [&] { ++downloads; }});
    d->btn_install->invoke();
    EXPECT_EQ(downloads, 1);
    d->set_progress(100, 1000);
    // No path means that the download failed, which is what turns the button into a retry.
    d->download_finished(std::nullopt);
    EXPECT_EQ(d->btn_install->text(), QStringLiteral("Повторить"));
    d->btn_install->invoke();
    EXPECT_EQ(downloads, 2);
    // The retry starts from an empty bar, not from where the failed one stopped.
    EXPECT_DOUBLE_EQ(d->progress->value(), 0.0);
    EXPECT_TRUE(d->status->text().isEmpty());
    // No download_finished() has followed the second press, so that download still counts as
    // running and this press must be ignored.
    d->btn_install->invoke();
    EXPECT_EQ(downloads, 2) << "a running download is not started twice";
}

}  // namespace
}  // namespace nimbrel::app
