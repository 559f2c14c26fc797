// The "Журнал" page in the real window over a history file seeded through the store: the list newest first with
// failures marked, the range and server choosers narrowing chart and list alike, the export of what is shown,
// the empty history, and the reload after a measurement ends.
#include <QLabel>
#include <fstream>
#include <sstream>

#include "aa_select.h"
#include "aa_text.h"
#include "app_fixture.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "history/export.h"
#include "history/store.h"
#include "history_chart.h"
#include "journal_page.h"
#include "shell.h"

namespace nimbrel::app {
namespace {

// Seeds runs dated back from one moment, opens the page as a client without an account, and checks
// that list, chart and statistics agree for the same range and server. The fixture reads the clock
// once and hands that value to the store when seeding and to the page as its clock, so a run's age
// is the same on both sides. Two tests seed before opening the page; the empty-history test seeds
// afterwards, to see the reload.
constexpr long long HOUR = 3600, DAY = 24 * HOUR;

class JournalPageTest : public AgentAppTest {
  protected:
    // The real clock: the store drops rows past retention counted from now.
    const long long now_ = core::now_ts();

    history::Record ok(long long ago, const std::string& server, double dl, double ul, double ping) const {
        history::Record r;
        r.time = now_ - ago;
        r.source = "user";
        r.outcome = "ok";
        r.server_name = server;
        r.download_mbps = dl;
        r.upload_mbps = ul;
        r.ping_ms = ping;
        return r;
    }

    void seed(const std::vector<history::Record>& records) {
        // The folder has to exist before the store opens its file; one already there is accepted,
        // as when the empty-history test seeds with the window open.
        std::filesystem::create_directories(data_ / "NimbrelAgent");
        std::string error;
        auto store = history::Store::open(data_ / "NimbrelAgent" / history::HISTORY_FILE, {.now = now_}, &error);
        ASSERT_NE(store, nullptr) << error;
        for (const auto& r : records)
            ASSERT_TRUE(store->add(r, &error)) << error;
    }

    // The ages put a run on each side of every range limit: 1 and 2 hours, 3 days, 10 days, and 40
    // days, which only the full range reaches. They are added oldest first, the reverse of the
    // list's order.
    void seed_five() {
        history::Record failed = ok(2 * HOUR, "Казань", 0, 0, 0);
        failed.outcome = "failed";
        // No figures rather than zeros: zeros would pull the averages down and put a point on the
        // chart.
        failed.download_mbps = failed.upload_mbps = failed.ping_ms = std::nullopt;
        failed.reason = "Сервер не ответил";
        seed({ok(40 * DAY, "Москва", 100, 50, 10), ok(10 * DAY, "Казань", 200, 80, 20),
              ok(3 * DAY, "Москва", 300, 90, 30), failed, ok(1 * HOUR, "Москва", 400, 100, 5)});
    }

    // The client without an account: the shell at once, no sign-in.
    AgentApp& open_journal() {
        AgentApp& app = start_app("CLIENT");
        app.journal_actions.now = [this] { return now_; };
        // Stands in for the save dialog. The members are read at the moment of the call, so a test
        // can change them between exports; an empty path means the user cancelled.
        app.journal_actions.choose_file = [this](QWidget*, const QStringList&, QString* filter) {
            if (filter) *filter = chosen_filter_;
            return chosen_path_;
        };
        app.auth_root()->btn_anonymous->invoke();
        app.shell()->show_page("journal");
        return app;
    }

    static screens::JournalPage& page(AgentApp& app) { return *app.journal_page(); }

    static QString figures(QWidget* row) {
        auto* label = row->findChild<QLabel*>(QStringLiteral("figures"));
        return label ? label->text() : QString();
    }
    static QStringList list_figures(AgentApp& app) {
        QStringList out;
        for (QWidget* row : page(app).list_rows())
            out << figures(row);
        return out;
    }
    // A point without a download reads as -1, so a failed run that reached the chart breaks the
    // comparison instead of dropping out of it.
    static std::vector<double> chart_downloads(AgentApp& app) {
        std::vector<double> out;
        for (const auto& pt : page(app).chart->points())
            out.push_back(pt.download.value_or(-1));
        return out;
    }

    QString chosen_path_;
    QString chosen_filter_;
};

TEST_F(JournalPageTest, ListsNewestFirstWithFailuresMarkedAndFiltersChartAndListTogether) {
    seed_five();
    AgentApp& app = open_journal();
    ASSERT_NE(app.journal_page(), nullptr);
    EXPECT_EQ(app.shell()->page_title->text(), QStringLiteral("Журнал"));
    ASSERT_TRUE(wait_for([&] { return !page(app).list_rows().empty(); }));
    // Each name appears once, sorted: Казань comes first although the newest run is from Москва.
    EXPECT_EQ(page(app).server_select->values(),
              QStringList({QStringLiteral("Все серверы"), QStringLiteral("Казань"), QStringLiteral("Москва")}));

    // The default range, the last day: the newest run first, then the failed one with its reason.
    QWidget* failed = page(app).list_rows().at(1);
    EXPECT_EQ(figures(failed), QStringLiteral("Не выполнен"));
    auto* reason = failed->findChild<QLabel*>(QStringLiteral("reason"));
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text(), QStringLiteral("Сервер не ответил"));
    EXPECT_EQ(screens::label_color(failed->findChild<QLabel*>(QStringLiteral("figures"))), app.p().danger);
    EXPECT_EQ(page(app).list_rows().at(0)->findChild<QLabel*>("reason"), nullptr);

    const QString m400 = QStringLiteral("↓ 400.0    ↑ 100.0"), m300 = QStringLiteral("↓ 300.0    ↑ 90.0"),
                  k200 = QStringLiteral("↓ 200.0    ↑ 80.0"), m100 = QStringLiteral("↓ 100.0    ↑ 50.0"),
                  fail = QStringLiteral("Не выполнен");
    // The count includes failed runs, the averages leave them out. Seven days over all servers:
    // (400 + 300) / 2 = 350.0 and (5 + 30) / 2 = 17.5, with a count of 3. The full range has a
    // ping of 65 / 4 = 16.25, shown as 16.3. With only a failed run there is nothing to average,
    // hence the dashes.
    const struct {
        const char* range;
        const char* server;
        QStringList rows;           // newest first
        std::vector<double> chart;  // downloads, oldest first; failed runs have no point
        const char *avg_dl, *avg_ping, *count;
    } cases[] = {
        {"24 часа", "Все серверы", {m400, fail}, {400}, "400.0", "5.0", "2"},
        {"7 дней", "Все серверы", {m400, fail, m300}, {300, 400}, "350.0", "17.5", "3"},
        {"30 дней", "Казань", {fail, k200}, {200}, "200.0", "20.0", "2"},
        {"Всё", "Москва", {m400, m300, m100}, {100, 300, 400}, "266.7", "15.0", "3"},
        {"Всё", "Все серверы", {m400, fail, m300, k200, m100}, {100, 200, 300, 400}, "250.0", "16.3", "5"},
        {"24 часа", "Казань", {fail}, {}, "—", "—", "1"},
    };
    // One open page serves all the rows, so each sets both choosers and needs nothing from the row
    // before. The checks follow without a wait: filtering must finish inside the setters.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " / " + c.server);
        page(app).set_range(QString::fromUtf8(c.range));
        page(app).set_server(QString::fromUtf8(c.server));
        EXPECT_EQ(list_figures(app), c.rows);
        EXPECT_EQ(chart_downloads(app), c.chart);
        EXPECT_EQ(page(app).stats.at("avg_dl")->text(), QString::fromUtf8(c.avg_dl));
        EXPECT_EQ(page(app).stats.at("avg_ping")->text(), QString::fromUtf8(c.avg_ping));
        EXPECT_EQ(page(app).stats.at("count")->text(), QString::fromUtf8(c.count));
    }
}

TEST_F(JournalPageTest, ExportWritesTheShownRowsInTheChosenFormat) {
    seed_five();
    AgentApp& app = open_journal();
    ASSERT_TRUE(wait_for([&] { return !page(app).list_rows().empty(); }));
    page(app).set_range(QStringLiteral("7 дней"));
    page(app).set_server(QStringLiteral("Москва"));

    // Binary mode keeps the line ends as written, so the text can be compared byte for byte.
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Without an extension in the name, the chosen filter decides the format. The file is read
    // back under exactly the name given, so the export must not append an extension.
    const struct {
        const char* name;
        QString filter;
        bool json;
    } cases[] = {
        {"rows.csv", screens::JournalPage::csv_filter(), false},
        {"rows.json", screens::JournalPage::csv_filter(), true},  // the name's extension wins
        {"rows", screens::JournalPage::json_filter(), true},
        {"plain", screens::JournalPage::csv_filter(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = data_ / c.name;
        chosen_path_ = QString::fromStdString(file.string());
        chosen_filter_ = c.filter;
        page(app).export_shown();
        const std::string text = read(file);
        if (c.json) {
            const Json rows = Json::parse(text);
            // The export runs oldest first, unlike the list: the run of 3 days ago (300), then
            // that of an hour ago (400).
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0]["download_mbps"], 300.0);
            EXPECT_EQ(rows[1]["download_mbps"], 400.0);
            EXPECT_EQ(rows[1]["server_name"], "Москва");
        } else {
            // shown() gives the expected text, so the line count and the search for Казань check
            // separately that shown() itself was filtered.
            EXPECT_EQ(text, history::to_csv(page(app).shown()));
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);  // header and two rows
            EXPECT_EQ(text.find("Казань"), std::string::npos);
        }
        EXPECT_EQ(page(app).lbl_status->text(), QStringLiteral("Сохранено замеров: 2"));
    }

    // A cancelled dialog writes nothing.
    chosen_path_.clear();
    // The line still holds the last export's message; once cleared, it stays empty only if the
    // cancelled export reports nothing.
    page(app).set_status(QString());
    page(app).export_shown();
    EXPECT_EQ(page(app).lbl_status->text(), QString());
}

TEST_F(JournalPageTest, EmptyHistorySaysSoAndAMeasurementEndLoadsAgain) {
    AgentApp& app = open_journal();
    ASSERT_TRUE(wait_for([&] { return page(app).list_empty() != nullptr; }));
    EXPECT_TRUE(page(app).list_empty()->text().startsWith(QStringLiteral("Замеров пока нет")));
    EXPECT_TRUE(page(app).list_empty()->isVisibleTo(&page(app)));
    EXPECT_TRUE(page(app).chart->points().empty());
    EXPECT_EQ(page(app).stats.at("count")->text(), QStringLiteral("0"));

    // A run written by another part of the program, then the end of a remote measurement.
    seed({ok(10, "Москва", 123, 45, 6)});
    // The page is already open, so the new row needs another load to appear. The event is queued
    // and handled later, hence the wait.
    app.msgs.put(core::RemoteTestEvent{false});
    ASSERT_TRUE(wait_for([&] { return page(app).list_rows().size() == 1; }));
    EXPECT_EQ(list_figures(app), QStringList{QStringLiteral("↓ 123.0    ↑ 45.0")});
    EXPECT_EQ(chart_downloads(app), std::vector<double>{123});
}

}  // namespace
}  // namespace nimbrel::app
