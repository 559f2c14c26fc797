// The monitor page in the real window, in both modes: the overview as the service sends it, the agent's fallback
// to the profile, the client's own record from profile and history, and the status line's messages.
#include <QLabel>

#include "aa_button.h"
#include "aa_text.h"
#include "app_fixture.h"
#include "labels.h"
#include "monitor_page.h"
#include "settings_page.h"
#include "shell.h"
#include "theme_manager.h"

namespace nimbrel::app {
namespace {

// Sets the service's answers per endpoint with set_fault, lets the page fetch, and reads its
// labels, statistics, recent rows and status line back as text. The answer arrives after the page
// is shown, and the status line is the signal for it: visit_and_wait clears the line, shows the
// page and waits for any text, success or error alike. A fault therefore has to be set before the
// visit or refresh that should meet it, and it stays in force until cleared. Where requests are
// counted, the service's journal is cleared just before the visit, so that earlier traffic is left
// out.
class MonitorPageTest : public AgentAppTest {
  protected:
    // Faults are cleared after the base teardown, so service_ must still be usable when
    // AgentAppTest::TearDown returns.
    void TearDown() override {
        AgentAppTest::TearDown();
        service_->clear_faults();
    }

    // at() throws for a key the page does not have, so a misspelt key fails the test instead of
    // reading as empty text.
    static QString text(AgentApp& app, const char* key) { return app.monitor_page()->mon_labels.at(key)->text(); }
    static QString stat(AgentApp& app, const char* key) { return app.monitor_page()->mon_stats.at(key)->text(); }
    static QString status_line(AgentApp& app) { return app.monitor_page()->lbl_mon_status->text(); }

    // The labels of a recent row: date, title, speeds, ping.
    static QStringList row_texts(QWidget* row) {
        // findChildren follows the order of the row's children, so the tests' index 1 is the title
        // only as long as the row adds its labels in that order.
        QStringList out;
        for (QLabel* l : row->findChildren<QLabel*>())
            out << l->text();
        return out;
    }

    // Compares whole texts and looks at hidden labels too, so false means that no such label
    // exists, not merely that it is out of sight.
    static bool shows(AgentApp& app, const QString& caption) {
        for (QLabel* l : app.monitor_page()->findChildren<QLabel*>())
            if (l->text() == caption) return true;
        return false;
    }

    // Shows the page (which fetches) and waits for the record to be shown.
    void visit_and_wait(AgentApp& app) {
        // Text left from an earlier visit would end the wait at once, and the checks would then
        // read the old record. Showing the page when it is already the current one has to fetch
        // again, since tests visit twice in a row.
        app.monitor_page()->lbl_mon_status->clear();
        app.shell()->show_page("monitor");
        ASSERT_TRUE(wait_for([&] { return !status_line(app).isEmpty(); }));
    }
};

TEST_F(MonitorPageTest, AgentOverviewAsSentAndErrorsOnTheStatusLine) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    ASSERT_NE(app.monitor_page(), nullptr);
    // Before the first record: the display name and dashes.
    EXPECT_EQ(text(app, "profile"), app._display_name());
    EXPECT_EQ(text(app, "tariff"), QStringLiteral("—"));
    EXPECT_EQ(app.monitor_page()->recent_rows().size(), 0u);

    // Twenty items, more than the page lists. The times end in :59 to show that seconds are cut
    // off, not rounded: 10:10:59 appears as 10:10.
    Json recent = Json::array();
    for (int i = 0; i < 20; ++i) {
        Json item = {{"date", "2026-12-0" + std::to_string(i % 9 + 1) + " 10:1" + std::to_string(i % 10) + ":59"},
                     {"download", 100.4 + i},
                     {"upload", 50.6},
                     {"ping", 4.25}};
        // Covers the three sources of a row's title: the provider, then the city, then the general
        // word "Замер" for items that have neither.
        if (i == 0) item["provider"] = "Ростелеком";
        if (i == 1) item["city"] = "Казань";
        recent.push_back(item);
    }
    // The values sit on edges: an empty tariff name becomes "Базовый", zero days left is still
    // printed, and two of three agents online give "2 / 3". Averages are rounded to whole numbers:
    // 123.6 to 124, 45.4 to 45, 12.34 to 12.
    const Json overview = {
        {"success", true},
        {"user", {{"name", "Анна Смирнова"}, {"email", "anna@example.org"}}},
        {"tariff", {{"name", ""}, {"days_left", 0}}},
        {"agents", {{{"status", "online"}}, {{"status", "offline"}}, {{"status", "online"}}}},
        {"stats", {{"avg_download", 123.6}, {"avg_upload", 45.4}, {"avg_ping", 12.34}, {"total_tests", 20}}},
        {"recent", recent}};
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/agent/overview"}, {"body_json", overview}}), 0);
    visit_and_wait(app);
    EXPECT_TRUE(status_line(app).startsWith(QStringLiteral("Обновлено "))) << status_line(app).toStdString();
    EXPECT_EQ(screens::label_color(app.monitor_page()->lbl_mon_status), app.p().muted);
    EXPECT_EQ(app.shell()->page_title->text(), QStringLiteral("Мониторинг"));
    EXPECT_TRUE(shows(app, QStringLiteral("УСТРОЙСТВА")));

    EXPECT_EQ(text(app, "profile"), QStringLiteral("Анна Смирнова"));
    EXPECT_EQ(text(app, "profile_sub"), QStringLiteral("anna@example.org"));
    EXPECT_EQ(text(app, "tariff"), QStringLiteral("Базовый"));
    EXPECT_EQ(text(app, "tariff_sub"), QStringLiteral("осталось 0 дн."));
    EXPECT_EQ(text(app, "devices"), QStringLiteral("2 / 3"));
    EXPECT_EQ(text(app, "devices_sub"), QStringLiteral("онлайн / всего"));
    EXPECT_EQ(stat(app, "avg_dl"), QStringLiteral("124"));
    EXPECT_EQ(stat(app, "avg_ul"), QStringLiteral("45"));
    EXPECT_EQ(stat(app, "avg_ping"), QStringLiteral("12"));
    EXPECT_EQ(stat(app, "total"), QStringLiteral("20"));

    const auto rows = app.monitor_page()->recent_rows();
    // The list stops at 8 of the 20 items, while the total above comes from the stats and not from
    // counting rows.
    ASSERT_EQ(rows.size(), 8u);
    // Speeds are rounded to whole numbers (100.4 to 100, 50.6 to 51), ping keeps one decimal (4.25
    // to 4.2).
    EXPECT_EQ(row_texts(rows[0]), (QStringList{QStringLiteral("2026-12-01 10:10"), QStringLiteral("Ростелеком"),
                                               QStringLiteral("↓ 100    ↑ 51"), QStringLiteral("ping 4.2 мс")}));
    EXPECT_EQ(row_texts(rows[1])[1], QStringLiteral("Казань"));
    EXPECT_EQ(row_texts(rows[2])[1], QStringLiteral("Замер"));
    EXPECT_EQ(app.monitor_page()->recent_empty(), nullptr);

    // A failure keeps the record on screen and shows the service's text, cut to 120 characters.
    const QString long_error = QString(300, QChar(0x0436));
    ASSERT_TRUE(service_->clear_faults());
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/agent/overview"},
                                   {"status", 500},
                                   {"body_json", {{"success", false}, {"error", long_error.toStdString()}}}}),
              0);
    app.monitor_page()->btn_refresh->invoke();
    // The refresh button leaves the old line in place, so the wait is for it to change. Any other
    // text ends the wait, so the page must go from "Обновлено" straight to the error.
    ASSERT_TRUE(wait_for([&] { return !status_line(app).startsWith(QStringLiteral("Обновлено")); }));
    // The repeated letter takes two bytes in UTF-8, so this also shows that the cut counts
    // characters: 120 bytes would leave only 60 letters.
    EXPECT_EQ(status_line(app), long_error.left(120));
    // An error is drawn in the same muted colour as a success; only the text tells them apart.
    EXPECT_EQ(screens::label_color(app.monitor_page()->lbl_mon_status), app.p().muted);
    EXPECT_EQ(text(app, "devices"), QStringLiteral("2 / 3"));
    EXPECT_EQ(app.monitor_page()->recent_rows().size(), 8u);

    // An answer without an error text gives a text of its own.
    ASSERT_TRUE(service_->clear_faults());
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/agent/overview"}, {"status", 502}, {"body", "empty"}}), 0);
    visit_and_wait(app);
    EXPECT_EQ(status_line(app), QStringLiteral("HTTP 502"));
}

// Before any answer the list is blank ("—" everywhere); an agent bound by key gets the sign-in hint and no claim
// that there are no measurements; only an answer without records says so.
TEST_F(MonitorPageTest, EmptyListLineOnlyAfterAnAnswerWithoutRecords) {
    AgentApp& app = start_app();
    screens::AuthScreen* auth = app.auth_root();
    ASSERT_NE(auth, nullptr);
    auth->_auth_tab("key");
    auth->entry_key->insert(0, QString::fromStdString(service_->demo().api_key));
    auth->btn_connect->invoke();
    ASSERT_TRUE(wait_for([&] { return app.shell() != nullptr; }));
    // The case under test: connecting by key opens the shell but stores no jwt, and the page then
    // has no account to ask about.
    ASSERT_TRUE(app.cfg->get_string("jwt").empty());

    // Not visit_and_wait here: the checks below are about the moment before the first answer, so
    // the event loop must not run until they are done.
    app.shell()->show_page("monitor");
    ASSERT_NE(app.monitor_page(), nullptr);
    const QString none = QStringLiteral("Пока нет замеров. Запустите первый тест.");
    // recent_empty() asks the page for its own line, while shows() searches all its labels, so a
    // line left behind but no longer tracked is found too.
    EXPECT_EQ(app.monitor_page()->recent_empty(), nullptr) << "before the first answer";
    EXPECT_FALSE(shows(app, none)) << "before the first answer";
    EXPECT_EQ(stat(app, "total"), QStringLiteral("—"));

    ASSERT_TRUE(wait_for([&] { return !status_line(app).isEmpty(); }));
    EXPECT_EQ(status_line(app), QStringLiteral("Войдите в личный кабинет, чтобы видеть тариф и историю замеров."));
    EXPECT_EQ(app.monitor_page()->recent_empty(), nullptr) << "beside the sign-in hint";
    EXPECT_FALSE(shows(app, none)) << "beside the sign-in hint";
    EXPECT_EQ(app.monitor_page()->recent_rows().size(), 0u);
}

TEST_F(MonitorPageTest, AgentWithoutOverviewFallsBackToProfile) {
    // Changed in the service's own data rather than by a fault. With the overview answering 404,
    // these values reach the page through the profile.
    ASSERT_NE(service_->admin("set-tariff", {{"email", service_->demo().email}, {"name", "Про"}, {"days_left", 30}}),
              nullptr);
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/agent/overview"}, {"status", 404}}), 0);
    // Drops the requests made by sign-in, so the single profile request counted below belongs to
    // this visit.
    ASSERT_TRUE(service_->clear_journal());
    visit_and_wait(app);
    EXPECT_TRUE(status_line(app).startsWith(QStringLiteral("Обновлено "))) << status_line(app).toStdString();
    EXPECT_EQ(service_->journal("/api/mobile/auth/profile").size(), 1u);
    EXPECT_EQ(text(app, "tariff"), QStringLiteral("Про"));
    EXPECT_EQ(text(app, "tariff_sub"), QStringLiteral("осталось 30 дн."));
    EXPECT_EQ(text(app, "profile_sub"), QString::fromStdString(service_->demo().email));
    // The profile carries no devices, averages or runs. The fallback still counts as an answer, so
    // the page shows zeros instead of dashes, and the line for an empty list.
    EXPECT_EQ(text(app, "devices"), QStringLiteral("0 / 0"));
    EXPECT_EQ(stat(app, "avg_dl"), QStringLiteral("0"));
    EXPECT_EQ(stat(app, "total"), QStringLiteral("0"));
    ASSERT_NE(app.monitor_page()->recent_empty(), nullptr);
    EXPECT_EQ(app.monitor_page()->recent_empty()->text(), QStringLiteral("Пока нет замеров. Запустите первый тест."));

    // A profile that fails too: its error text.
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/auth/profile"},
                                   {"status", 500},
                                   {"body_json", {{"success", false}, {"error", "Профиль недоступен"}}}}),
              0);
    // The 404 on the overview is still in force, so the page falls back to the profile again and
    // this time meets its error; the tariff shown before stays.
    visit_and_wait(app);
    EXPECT_EQ(status_line(app), QStringLiteral("Профиль недоступен"));
    EXPECT_EQ(text(app, "tariff"), QStringLiteral("Про"));
}

TEST_F(MonitorPageTest, ClientBuildsItsRecordFromProfileAndTwelveHistoryItems) {
    AgentApp& app = start_app("CLIENT");
    app.auth_root()->btn_anonymous->invoke();
    ASSERT_NE(app.monitor_page(), nullptr);
    EXPECT_EQ(app.shell()->nav_items.size(), 5u);
    // Without an account the page says what is missing and fetches nothing.
    visit_and_wait(app);
    EXPECT_EQ(status_line(app), QStringLiteral("Войдите в личный кабинет, чтобы видеть тариф и историю замеров."));
    EXPECT_EQ(app.shell()->page_title->text(), QStringLiteral("История замеров"));
    // In client mode this caption takes the place of the devices one, and the "devices" label
    // holds the number of measurements, as checked at the end of the test.
    EXPECT_TRUE(shows(app, QStringLiteral("ВСЕГО ЗАМЕРОВ")));
    EXPECT_FALSE(shows(app, QStringLiteral("УСТРОЙСТВА")));

    // The settings page's sign-in button leads to the sign-in screen without clearing anything.
    app.shell()->show_page("settings");
    ASSERT_NE(app.settings_page(), nullptr);
    EXPECT_EQ(app.settings_page()->btn_account->text(), QStringLiteral("Войти в аккаунт"));
    app.settings_page()->btn_account->invoke();
    ASSERT_NE(app.auth_root(), nullptr);
    sign_in_and_wait(app);
    // The token lets the test save measurements over HTTP to the same account the window is signed
    // in to.
    const std::string jwt = app.cfg->get_string("jwt");
    ASSERT_FALSE(jwt.empty());

    // One more than the page asks for. With 13 saved and 12 fetched, a total of 12 shows that the
    // page counts the items it received, and the recent list still stops at 8.
    for (int i = 0; i < 13; ++i) {
        const Json body = {
            {"dl", 100 + i}, {"ul", 40}, {"ping", 5 + i}, {"network_name", "Провайдер " + std::to_string(i)}};
        ASSERT_EQ(
            service_->request("POST", "/api/mobile/measurement/save", body.dump(), {"Authorization: Bearer " + jwt})
                .status,
            200);
    }
    ASSERT_TRUE(service_->clear_journal());
    visit_and_wait(app);
    EXPECT_TRUE(status_line(app).startsWith(QStringLiteral("Обновлено "))) << status_line(app).toStdString();
    const Json history = service_->journal("/api/mobile/measurement/history");
    ASSERT_EQ(history.size(), 1u);
    // Compared as one string, so the order of the parameters matters as well as their values.
    EXPECT_EQ(history[0].value("query", ""), "limit=12&page=1");

    EXPECT_EQ(text(app, "devices"), QStringLiteral("12"));
    EXPECT_EQ(text(app, "devices_sub"), QStringLiteral("в истории аккаунта"));
    EXPECT_EQ(stat(app, "total"), QStringLiteral("12"));
    EXPECT_EQ(app.monitor_page()->recent_rows().size(), 8u);
    EXPECT_EQ(text(app, "profile_sub"), QString::fromStdString(service_->demo().email));
}

}  // namespace
}  // namespace nimbrel::app
