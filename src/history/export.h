// The history as people and scripts read it: a text table, one JSON array, or RFC 4180 CSV. Numbers are written
// with a dot whatever the locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/record.h"

namespace nimbrel::history {

// "2027-01-05T03:30:00Z".
std::string iso_time(long long unix_seconds);
// Midnight UTC of "YYYY-MM-DD"; nullopt for anything else or a date that does not exist.
std::optional<long long> parse_date(std::string_view text);
// The shortest text that reads back as the same double, with a dot.
std::string number_text(double value);

// The one reason a row shows: the run's own, else that of the first phase that moved nothing; empty for none.
const std::string& shown_reason(const Record& record);

Json to_json(const Record& record);
Json to_json(const std::vector<Record>& records);
// One field, quoted when it holds a comma, a quote, CR or LF, quotes doubled.
std::string csv_field(std::string_view text);
// A header row, then one row per record; CRLF after every row.
std::string to_csv(const std::vector<Record>& records);

}  // namespace nimbrel::history
