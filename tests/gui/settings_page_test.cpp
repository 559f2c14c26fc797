// The settings page in the real window: what it shows in each mode, switches and options writing through at
// once, the key copy, and the confirmed sign-out with its dialog.
#include <QClipboard>
#include <QDate>
#include <QGuiApplication>
#include <QLabel>
#include <QTimer>

#include "aa_select.h"
#include "aa_switch.h"
#include "app_fixture.h"
#include "confirm_dialog.h"
#include "core/format.h"
#include "daemon_wiring.h"
#include "engine/speed_test_engine.h"
#include "platform/platform.h"
#include "settings_page.h"
#include "shell.h"
#include "theme_manager.h"

namespace nimbrel::app {
namespace {

class SettingsPageTest : public AgentAppTest {
  protected:
    // The configuration file as saved, not the store's memory.
    Json saved() const {
        std::ifstream in(data_ / "NimbrelAgent" / "config.json");
        return Json::parse(in, nullptr, false);
    }

    std::filesystem::path autostart_entry() const { return data_ / "xdg" / "autostart" / "nimbrel-agent.desktop"; }

    static QStringList titles(screens::SettingsPage* page) {
        QStringList out;
        for (QLabel* l : page->group_titles)
            out << l->text();
        return out;
    }

    static QStringList row_labels(screens::SettingsPage* page) {
        QStringList out;
        for (const auto& [label, widget] : page->text_rows)
            out << label;
        return out;
    }

    // Runs `act` on the confirmation dialog once it is open, and returns what `_confirm` answered.
    static bool answer_with(AgentApp& app, const std::function<void(screens::ConfirmDialog*)>& act) {
        QTimer::singleShot(0, &app, [&app, act] {
            auto* dialog = app.findChild<screens::ConfirmDialog*>();
            ASSERT_NE(dialog, nullptr);
            act(dialog);
        });
        return app._confirm(QStringLiteral("Заголовок"), QStringLiteral("Текст вопроса"));
    }
};

TEST_F(SettingsPageTest, AgentPageShowsStoredValuesAndWritesThrough) {
    write_config({{"test_seconds", 4}, {"threads", 40}, {"theme", "Тёмная"}, {"ip_family", "ipv5"}});
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    screens::SettingsPage* page = app.settings_page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(titles(page), (QStringList{QStringLiteral("Подключение"), QStringLiteral("Поведение"),
                                         QStringLiteral("Параметры замера"), QStringLiteral("Оформление"),
                                         QStringLiteral("Устройство")}));
    EXPECT_EQ(row_labels(page),
              (QStringList{QStringLiteral("API-ключ"), QStringLiteral("Аккаунт"), QStringLiteral("ID устройства")}));
    // The switch names the system the program starts with.
    const auto os = platform::os_info();
    ASSERT_TRUE(os.has_value());
    EXPECT_EQ(page->sw_auto->caption()->text(),
              QStringLiteral("Запускать вместе с ") + QString::fromStdString(os->system));
    ASSERT_NE(page->sw_bg, nullptr);
    EXPECT_TRUE(page->sw_bg->get());
    EXPECT_EQ(page->btn_account->text(), QStringLiteral("Отвязать устройство и выйти"));
    EXPECT_TRUE(page->footer->text().contains(QString::number(QDate::currentDate().year())));
    EXPECT_TRUE(page->footer->text().contains(QStringLiteral("Nimbrel Agent")));
    // A start without a theme chosen through the switch follows the system again.
    EXPECT_EQ(page->theme_select->get(), QStringLiteral("Системная"));

    // The key shows masked; the copy puts the real one on the clipboard.
    const std::string key = app.cfg->get_string("api_key");
    ASSERT_FALSE(key.empty());
    bool masked_shown = false;
    for (QLabel* l : page->findChildren<QLabel*>()) {
        EXPECT_NE(l->text().toStdString(), key);
        masked_shown = masked_shown || l->text().toStdString() == core::mask_key(key);
    }
    EXPECT_TRUE(masked_shown);
    page->btn_copy->invoke();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), key);
    ASSERT_NE(note(app, QStringLiteral("Ключ скопирован")), nullptr);
    EXPECT_EQ(note(app, QStringLiteral("Ключ скопирован"))->message, QStringLiteral("API-ключ в буфере обмена."));

    // Values outside the lists show the first label and stay stored until a choice is made.
    EXPECT_EQ(page->sel_threads->get(), QStringLiteral("16"));
    EXPECT_EQ(page->sel_test_seconds->get(), QStringLiteral("6 секунд"));
    EXPECT_EQ(app.cfg->get("threads"), 40);
    EXPECT_EQ(saved().value("threads", 0), 40);
    page->sel_threads->_choose(QStringLiteral("32 (рекомендуется)"));
    EXPECT_EQ(app.cfg->get("threads"), 32);
    EXPECT_EQ(saved().value("threads", 0), 32);
    EXPECT_EQ(app.cfg->get("test_seconds"), 4);
    // The address family: an unknown stored value measures as "auto" and shows so, until a choice is made.
    ASSERT_NE(page->sel_ip_family, nullptr);
    EXPECT_EQ(page->sel_ip_family->get(), QStringLiteral("Авто"));
    EXPECT_EQ(app.engine->ip_family(), core::IpFamily::AUTO);
    EXPECT_EQ(saved().value("ip_family", ""), "ipv5");
    page->sel_ip_family->_choose(QStringLiteral("IPv6"));
    EXPECT_EQ(saved().value("ip_family", ""), "ipv6");
    EXPECT_EQ(app.engine->ip_family(), core::IpFamily::IPV6);
    page->sel_ip_family->_choose(QStringLiteral("IPv4"));
    EXPECT_EQ(saved().value("ip_family", ""), "ipv4");
    EXPECT_EQ(app.engine->ip_family(), core::IpFamily::IPV4);

    // The next measurement runs 32 download and 24 upload workers, each on a connection of its own.
    EXPECT_EQ(app.engine->worker_counts(), std::make_pair(32, 24));
    const uint64_t opened_before = app.engine->connections_opened();
    app.test_page()->btn_start->invoke();
    ASSERT_TRUE(app.gate.is_testing.load());
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
    EXPECT_TRUE(status(app).contains(QStringLiteral("↓"))) << status(app).toStdString();
    EXPECT_GE(app.engine->connections_opened() - opened_before, 32u + 24u);

    // Switches save at once; autostart goes through the system's entry.
    page->sw_tray->toggle();
    EXPECT_FALSE(app.cfg->get_bool("minimize_to_tray"));
    EXPECT_EQ(saved().value("minimize_to_tray", true), false);
    page->sw_bg->toggle();
    EXPECT_EQ(saved().value("bg_monitor", true), false);
    page->sw_auto->toggle();
    EXPECT_EQ(saved().value("autostart", false), true);
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
    page->sw_auto->toggle();
    EXPECT_EQ(saved().value("autostart", true), false);
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));

    // A theme choice is saved for the next start; during a measurement it is refused.
    page->theme_select->_choose(QStringLiteral("Светлая"));
    EXPECT_EQ(saved().value("theme", ""), "Светлая");
    EXPECT_EQ(saved().value("theme_locked", false), true);
    app.gate.is_testing = true;
    page->theme_select->_choose(QStringLiteral("Тёмная"));
    app.gate.is_testing = false;
    EXPECT_EQ(saved().value("theme", ""), "Светлая");
    ASSERT_NE(note(app, QStringLiteral("Идёт замер")), nullptr);

    // With the tray switch off, the close button ends the program.
    app.close();
    EXPECT_EQ(exit_code_, 0);
}

TEST_F(SettingsPageTest, ClientWithoutAccountShowsAccountTwiceAndNoDeviceRows) {
    AgentApp& app = start_app("CLIENT");
    app.auth_root()->btn_anonymous->invoke();
    screens::SettingsPage* page = app.settings_page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(titles(page),
              (QStringList{QStringLiteral("Аккаунт"), QStringLiteral("Поведение"), QStringLiteral("Параметры замера"),
                           QStringLiteral("Оформление"), QStringLiteral("Аккаунт")}));
    EXPECT_EQ(row_labels(page), QStringList{QStringLiteral("Аккаунт")});
    EXPECT_EQ(page->btn_copy, nullptr);
    EXPECT_EQ(page->sw_bg, nullptr);
    EXPECT_EQ(page->btn_account->text(), QStringLiteral("Войти в аккаунт"));
    EXPECT_TRUE(page->footer->text().contains(QStringLiteral("Nimbrel App")));
    QLabel* account_note = nullptr;
    for (QLabel* l : page->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("Вы работаете без аккаунта: замеры не сохраняются в историю."))
            account_note = l;
    ASSERT_NE(account_note, nullptr);

    // Laid out in the window, the wrapped notes keep to their wrap width and get the height of every line they draw
    // (a word-wrapped label aligned in its row used to lose its last line).
    app.shell()->show_page("settings");
    QApplication::processEvents();
    for (auto [label, wrap] : {std::pair{page->lbl_threads_note, 680}, std::pair{account_note, 640}}) {
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(label->isVisible()) << label->text().toStdString();
        EXPECT_LE(label->width(), wrap) << label->text().toStdString();
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        // Each fits on one line of its wrap width, so neither is broken into two.
        EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << label->text().toStdString();
    }

    // Copying with no key stored leaves the clipboard and the notifications alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("до"));
    app.copy_key();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("до"));
    EXPECT_EQ(note(app, QStringLiteral("Ключ скопирован")), nullptr);
}

TEST_F(SettingsPageTest, ConfirmationAnswersOnlyContinueWithTrue) {
    AgentApp& app = start_app();
    const struct {
        const char* how;
        std::function<void(screens::ConfirmDialog*)> act;
        bool answer;
    } rows[] = {
        {"Отмена", [](screens::ConfirmDialog* d) { d->btn_cancel->invoke(); }, false},
        {"title-bar close", [](screens::ConfirmDialog* d) { d->close(); }, false},
        {"Продолжить", [](screens::ConfirmDialog* d) { d->btn_continue->invoke(); }, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        EXPECT_EQ(answer_with(app, r.act), r.answer);
        EXPECT_FALSE(app._confirm_open);
        EXPECT_EQ(app.findChild<screens::ConfirmDialog*>(), nullptr);
    }

    // While one dialog is open a second one answers false at once, and the first one still answers.
    bool second = true;
    const bool first = answer_with(app, [&](screens::ConfirmDialog* d) {
        EXPECT_EQ(d->size(), QSize(440, 220));
        EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
        // Blank, not empty: an empty title bar would show the program's file name.
        EXPECT_FALSE(d->windowTitle().isEmpty());
        EXPECT_TRUE(d->windowTitle().trimmed().isEmpty());
        EXPECT_EQ(d->lbl_title->text(), QStringLiteral("Заголовок"));
        EXPECT_EQ(d->lbl_message->text(), QStringLiteral("Текст вопроса"));
        EXPECT_EQ(d->btn_cancel->text(), QStringLiteral("Отмена"));
        EXPECT_EQ(d->btn_continue->kind(), "danger");
        second = app._confirm(QStringLiteral("Второй"), QStringLiteral("вопрос"));
        EXPECT_EQ(app.findChildren<screens::ConfirmDialog*>().size(), 1);
        d->btn_continue->invoke();
    });
    EXPECT_FALSE(second);
    EXPECT_TRUE(first);
}

// The system's autostart entry cannot be written (a file stands where its folder belongs): the switch goes back,
// nothing is stored and an error is raised; once the entry can be written the switch works again.
TEST_F(SettingsPageTest, FailedAutostartWriteRevertsTheSwitchAndSaysSo) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    app.shell()->show_page("settings");
    screens::SettingsPage* page = app.settings_page();
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(page->sw_auto->get());
    std::filesystem::create_directories(data_ / "xdg");
    std::ofstream(data_ / "xdg" / "autostart") << "not a folder";

    page->sw_auto->toggle();
    EXPECT_FALSE(page->sw_auto->get()) << "the switch went back";
    EXPECT_EQ(saved().value("autostart", true), false);
    const screens::Notification* failed = note(app, QStringLiteral("Автозапуск не изменён"));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->kind, "error");
    EXPECT_EQ(failed->message, QStringLiteral("Не удалось включить запуск вместе с системой."));

    std::filesystem::remove(data_ / "xdg" / "autostart");
    page->sw_auto->toggle();
    EXPECT_TRUE(page->sw_auto->get());
    EXPECT_EQ(saved().value("autostart", false), true);
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
}

TEST_F(SettingsPageTest, SignOutAsksFirstThenClearsBindingAndReturnsToSignIn) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    app.settings_page()->sw_auto->toggle();
    ASSERT_TRUE(std::filesystem::exists(autostart_entry()));
    ASSERT_TRUE(app.daemon->daemon_started());

    QString asked;
    QTimer::singleShot(0, &app, [&] {
        auto* dialog = app.findChild<screens::ConfirmDialog*>();
        ASSERT_NE(dialog, nullptr);
        asked = dialog->lbl_title->text() + " / " + dialog->lbl_message->text();
        dialog->btn_cancel->invoke();
    });
    app.settings_page()->btn_account->invoke();
    EXPECT_EQ(asked, QStringLiteral("Отвязать устройство? / Агент перестанет отправлять данные. Продолжить?"));
    EXPECT_NE(app.shell(), nullptr);
    EXPECT_FALSE(app.cfg->get_string("agent_token").empty());
    EXPECT_FALSE(app.cfg->get_string("jwt").empty());
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));

    QTimer::singleShot(0, &app, [&] { app.findChild<screens::ConfirmDialog*>()->btn_continue->invoke(); });
    app.settings_page()->btn_account->invoke();
    ASSERT_NE(app.auth_root(), nullptr);
    EXPECT_EQ(app.shell(), nullptr);
    EXPECT_FALSE(app.daemon->daemon_started());
    const Json stored = saved();
    for (const char* k : {"agent_token", "agent_id", "api_key", "user_name", "user_email", "jwt", "refresh_token"}) {
        EXPECT_TRUE(app.cfg->get_string(k).empty()) << k;
        EXPECT_EQ(stored.value(k, "x"), "") << k;
    }
    EXPECT_EQ(stored.value("autostart", true), false);
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

}  // namespace
}  // namespace nimbrel::app
