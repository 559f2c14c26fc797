// How a release record reads on the updates page and in the update dialog.
#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace nimbrel::screens {

using Json = nlohmann::ordered_json;

// A field as text: strings as they are, other values in JSON form, empty when absent or null.
QString release_field(const Json& release, const char* key);
// The first 16 characters of `published_at`, empty when absent.
QString release_date(const Json& release);
// `file_size` by the byte format, empty when absent or zero.
QString release_size(const Json& release);
bool release_mandatory(const Json& release);
// The parts that are not empty, joined by two spaces, "·" and two spaces.
QString join_facts(const QStringList& parts);

}  // namespace nimbrel::screens
