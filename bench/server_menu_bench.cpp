// Search in the server menu over a list of 5,000 servers: the real window against the dev service, the time from a
// key release in the search field to the menu painted again, beside Qt's own model/view filtering of the same
// records (QSortFilterProxyModel over a QStringListModel, shown in a QListView) in the same run.
//
//   QT_QPA_PLATFORM=offscreen build/release/bench/bench_server_menu [servers] [repetitions]
//
// Prints one markdown row per search text: the median milliseconds of both, and their ratio.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStringListModel>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aa_button.h"
#include "aa_entry.h"
#include "agent_app.h"
#include "auth_screen.h"
#include "server_list.h"
#include "server_menu.h"
#include "support/devservice_fixture.h"
#include "test_page.h"

namespace {

using nimbrel::app::AgentApp;
using nimbrel::app::AppOptions;
using Json = nlohmann::ordered_json;

// Takes the samples by value, so sorting leaves the caller's order alone. For an even count it
// returns the upper of the two middle values: with 4 samples that is index 2, the third smallest.
// No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Qt's event loop keeps running while this waits, so the window can go on with its work between
// checks of the condition. Returns false once the time is up.
bool wait_for(const std::function<bool()>& done, int ms = 120000) {
    return QTest::qWaitFor(done, ms);
}

// Cities and providers mixed the way a real list is: most searches match a few hundred records, some one.
struct Server {
    std::string name, sponsor, url;
};

// The city changes with every record and the provider after every 20, so a pair comes back after
// 200 records and the index keeps names and addresses distinct. Record 4999 takes city 4999 % 20 =
// 19 and provider (4999 / 20) % 10 = 9, and its address ends in "/s4999", which is one of the
// searches below.
std::vector<Server> make_servers(const nimbrel::test_support::DevService& service, int count) {
    static const char* cities[] = {"Москва",    "Санкт-Петербург", "Новосибирск", "Екатеринбург", "Казань",  "Самара",
                                   "Омск",      "Ростов",          "Уфа",         "Красноярск",   "Воронеж", "Пермь",
                                   "Волгоград", "Краснодар",       "Саратов",     "Тюмень",       "Ижевск",  "Барнаул",
                                   "Иркутск",   "Хабаровск"};
    static const char* providers[] = {"СибТелеком", "Ростелеком", "ТрансТелеком", "Дом.ру", "Билайн",
                                      "МТС",        "МегаФон",    "Эр-Телеком",   "Уфанет", "Инсис"};
    std::vector<Server> out;
    for (int i = 0; i < count; ++i) {
        const std::string city = cities[i % 20];
        const std::string provider = providers[(i / 20) % 10];
        out.push_back({city + " " + std::to_string(i), provider, service.measure_url() + "/s" + std::to_string(i)});
    }
    return out;
}

// The peer: the same records, filtered and drawn by Qt's stock model/view classes.
class PeerList {
  public:
    PeerList(const std::vector<Server>& servers, QSize size) {
        QStringList lines;
        for (const Server& s : servers)
            lines << QString::fromStdString(s.name + "  " + s.sponsor + "  " + s.url);
        model_.setStringList(lines);
        proxy_.setSourceModel(&model_);
        proxy_.setFilterCaseSensitivity(Qt::CaseInsensitive);
        view_.setModel(&proxy_);
        // Lets the view measure one row and reuse its height instead of measuring thousands, so
        // the peer is not slowed by needless layout.
        view_.setUniformItemSizes(true);
        view_.resize(size);
        view_.show();
    }
    void search(const QString& text) {
        proxy_.setFilterFixedString(text.trimmed());
        QApplication::processEvents();
        (void)view_.grab();
    }

  private:
    // Members are destroyed in reverse order: the view goes before the proxy it shows, and the
    // proxy before its source model.
    QStringListModel model_;
    QSortFilterProxyModel proxy_;
    QListView view_;
};

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, because the platform is chosen there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    // atoi returns 0 for text that is not a number, and max raises that to 1, so a mistyped count
    // runs with one server rather than the default 5000.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

    nimbrel::test_support::DevService service;
    if (!service.start()) {
        std::fprintf(stderr, "dev service: %s\n", service.error().c_str());
        return 1;
    }
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer, and
    // the path can be taken from the string only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "nbl-menu-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path data = pattern;
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    ::setenv("NBL_SITE_URL", service.base_url().c_str(), 1);
    ::setenv("NBL_CA_BUNDLE", service.ca_path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data / "xdg").c_str(), 1);

    // The same vector feeds the service's answer and the peer list, so both sides search identical
    // records.
    const std::vector<Server> servers = make_servers(service, count);
    Json list = Json::array();
    for (size_t i = 0; i < servers.size(); ++i)
        list.push_back({{"id", 1000 + i},
                        {"name", servers[i].name},
                        {"server_url", servers[i].url},
                        {"sponsor_name", servers[i].sponsor}});
    // Replaces the body of the server list answer with the generated records. It has to be in
    // place before the sign-in below, after which the window is expected to hold exactly this
    // list.
    if (service.set_fault({{"endpoint", "/api/mobile/servers"}, {"body_json", {{"servers", list}}}}) <= 0) {
        std::fprintf(stderr, "the dev service did not take the server list\n");
        return 1;
    }

    // Stays 1 unless the whole table is printed. Failures inside the block fall through instead of
    // returning, so the temporary directory is still removed, and the block's end destroys the app
    // before that happens.
    int result = 1;
    {
        AppOptions options;
        options.mode = "AGENT";
        // A request to end the process does nothing here, so the cleanup at the end is still
        // reached.
        options.exit_process = [](int) {};
        AgentApp app(std::move(options));
        // Latencies arrive at once and differ, so the rows carry every latency colour.
        app.servers->quick_ping = [](const Json& r) -> std::optional<double> {
            // Gives values from 5 to 184: id 1000 leaves 1000 % 180 = 100 and so 105.
            return 5.0 + static_cast<double>(r.value("id", 0) % 180);
        };
        app.show();
        auto* auth = app.auth_root();
        auth->entry_email->insert(0, QString::fromStdString(service.demo().email));
        auth->entry_pass->insert(0, QString::fromStdString(service.demo().password));
        auth->btn_connect->invoke();
        // Timing starts only when the full list has arrived and the latency scan is over;
        // otherwise the scan's updates would be counted in the search times.
        if (!wait_for([&] { return app.test_page() && app.servers->size() == servers.size(); }) ||
            !wait_for([&] { return !app.servers->_ping_scanning.load(); })) {
            std::fprintf(stderr, "the window did not load the %d servers\n", count);
        } else {
            app.test_page()->btn_server->invoke();
            nimbrel::screens::ServerMenu* menu = app.servers->_server_panel();
            if (!menu) {
                std::fprintf(stderr, "the server menu did not open\n");
            } else {
                // Given the menu's size, so both sides paint the same area.
                PeerList peer(servers, menu->size());
                // Typing a city letter by letter, a provider, the base address, and a text matching nothing.
                const std::vector<QString> texts = {QStringLiteral("н"),
                                                    QStringLiteral("но"),
                                                    QStringLiteral("новосиб"),
                                                    QStringLiteral("новосибирск 4"),
                                                    QStringLiteral("мтс"),
                                                    QStringLiteral("127.0.0.1"),
                                                    QStringLiteral("/s4999"),
                                                    QStringLiteral("zzz"),
                                                    QString()};
                std::printf("| search text | rows | nimbrel ms | Qt model/view ms | ratio |\n|---|---|---|---|---|\n");
                std::vector<double> all_ours, all_peer;
                for (const QString& text : texts) {
                    std::vector<double> ours, theirs;
                    size_t rows = 0;
                    // The two sides alternate within each repetition, so a change in the machine's
                    // load falls on both and not on one.
                    for (int k = 0; k < reps; ++k) {
                        QElapsedTimer t;
                        t.start();
                        menu->search->field()->setText(text);
                        // The key release sets off the search, as after real typing; End adds no
                        // character to the text just set. Processing events and grabbing the menu
                        // bring the repaint inside the measured time.
                        QTest::keyRelease(menu->search->field(), Qt::Key_End);
                        QApplication::processEvents();
                        (void)menu->grab();
                        ours.push_back(t.nsecsElapsed() / 1e6);
                        // Read after our time is stored and before the timer restarts, so counting
                        // rows is charged to neither side.
                        rows = menu->rows().size();
                        t.restart();
                        peer.search(text);
                        theirs.push_back(t.nsecsElapsed() / 1e6);
                    }
                    // A ratio below 1 means the menu was faster: 3 ms against 6 ms prints 0.50. A
                    // peer median of 0 prints 0 instead of dividing by it.
                    const double a = median(ours), b = median(theirs);
                    all_ours.push_back(a);
                    all_peer.push_back(b);
                    std::printf("| \"%s\" | %zu | %.2f | %.2f | %.2f |\n", text.toStdString().c_str(), rows, a, b,
                                b > 0 ? a / b : 0);
                }
                // The largest of the per-text medians, not the slowest single repetition. The list
                // of texts is never empty, so there is an element to dereference.
                const double worst = *std::max_element(all_ours.begin(), all_ours.end());
                std::printf("\nslowest nimbrel search: %.2f ms (%d servers, %d repetitions per text)\n", worst, count,
                            reps);
                result = 0;
            }
        }
    }
    // With an error code the removal does not throw on a file system error, so a leftover
    // directory does not change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return result;
}
