// The local history of measurements: a table for people, JSON or CSV for scripts; oldest first.
#include <charconv>
#include <cmath>

#include "cli/cli.h"
#include "cli/history_note.h"
#include "history/export.h"
#include "history/store.h"

namespace nimbrel::cli {

namespace {

// Checks the options, reads the matching records and prints them as JSON, CSV or a padded table.
// Usage problems collect in one error string that is tested before the store is opened, so a bad
// option never reaches the history. JSON and CSV are written even when there are no records, while
// the table is replaced by a sentence. In the table, missing or non-finite figures show as a dash
// and others are rounded to two decimals.
std::string figure(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return "—";
    return history::number_text(std::round(*v * 100) / 100);
}

// Pads by characters, not bytes, so Cyrillic and dashes line up.
std::string pad(const std::string& text, size_t width) {
    // Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx). A dash takes three bytes
    // but counts as one, so a width of 10 adds nine spaces.
    size_t chars = 0;
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    // Text at or over the width is returned uncut; the comparison also keeps the unsigned
    // subtraction from wrapping.
    return text + std::string(chars < width ? width - chars : 0, ' ');
}

}  // namespace

int cmd_history(Session& s, const std::vector<std::string>& args) {
    std::string error;
    auto opts = parse_options(args, {{"--since", true}, {"--limit", true}, {"--json", false}, {"--csv", false}}, error);
    history::Query query;
    if (opts && opts->count("--since")) {
        query.since = history::parse_date(opts->at("--since"));
        if (!query.since) error = "--since ждёт дату ГГГГ-ММ-ДД";
    }
    if (opts && opts->count("--limit")) {
        const std::string& text = opts->at("--limit");
        long long n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The end check refuses "10x", where parsing stops at the x without an error code.
        if (ec != std::errc() || end != text.data() + text.size() || n < 1)
            error = "--limit ждёт целое число больше 0";
        else
            query.limit = n;
    }
    if (opts && opts->count("--json") && opts->count("--csv")) error = "--json и --csv вместе не бывают";
    if (!opts || !error.empty()) {
        s.err << "nimbrel-cli history: " << error << '\n';
        return EXIT_USAGE;
    }
    auto store = open_history(s, &error);
    std::optional<std::vector<history::Record>> rows;
    if (store) rows = store->list(query, &error);
    // Covers both a store that did not open and a listing that failed; an empty list is a success
    // and is handled later.
    if (!rows) {
        s.err << "nimbrel-cli history: журнал не читается: " << printable(error) << '\n';
        return EXIT_FAILED;
    }
    if (opts->count("--json")) {
        // With the replace handler, invalid UTF-8 in a record becomes U+FFFD; the default handler
        // would throw.
        s.out << history::to_json(*rows).dump(-1, ' ', false, history::Json::error_handler_t::replace) << '\n';
        return EXIT_OK;
    }
    if (opts->count("--csv")) {
        s.out << history::to_csv(*rows);
        return EXIT_OK;
    }
    if (rows->empty()) {
        s.out << "Замеров нет.\n";
        return EXIT_OK;
    }
    s.out << pad("Время (UTC)", 22) << pad("Источник", 10) << pad("Итог", 11) << pad("↓ Мбит/с", 10)
          << pad("↑ Мбит/с", 10) << pad("Пинг, мс", 10) << "Сервер\n";
    for (const auto& r : *rows) {
        std::string server = r.server_name.empty() ? r.server_url : r.server_name;
        // The separator appears only after a server name or URL, so a record with neither shows
        // the bare reason.
        if (const std::string& why = history::shown_reason(r); !why.empty())
            server += (server.empty() ? "" : " — ") + why;
        s.out << pad(history::iso_time(r.time), 22) << pad(r.source, 10) << pad(r.outcome, 11)
              << pad(figure(r.download_mbps), 10) << pad(figure(r.upload_mbps), 10) << pad(figure(r.ping_ms), 10)
              << printable(server) << '\n';
    }
    return EXIT_OK;
}

}  // namespace nimbrel::cli
