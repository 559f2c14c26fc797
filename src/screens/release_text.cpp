/*
 * Reads single fields of a release record into display text, giving empty text or false when the
 * record is not an object.
 */
#include "release_text.h"

#include "core/config.h"
#include "core/format.h"

namespace nimbrel::screens {

QString release_field(const Json& release, const char* key) {
    if (!release.is_object()) return {};
    auto it = release.find(key);
    if (it == release.end() || it->is_null()) return {};
    // A number 12 becomes "12" and true becomes "true", while a string gets no quotes.
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

QString release_date(const Json& release) {
    // Cuts a timestamp after the minutes: "2024-05-01T12:30:45Z" gives "2024-05-01T12:30".
    return QString::fromStdString(core::utf8_prefix(release_field(release, "published_at").toStdString(), 16));
}

QString release_size(const Json& release) {
    if (!release.is_object() || !release.contains("file_size")) return {};
    const auto size = core::to_number(release["file_size"]);
    if (!size || *size == 0) return {};
    return QString::fromStdString(core::format_bytes(release["file_size"]));
}

bool release_mandatory(const Json& release) {
    return release.is_object() && core::truthy(release.value("mandatory", Json(false)));
}

QString join_facts(const QStringList& parts) {
    QStringList kept;
    // Skipping empty parts avoids doubled separators: "a", "" and "b" give "a  ·  b".
    for (const QString& part : parts)
        if (!part.isEmpty()) kept << part;
    return kept.join(QStringLiteral("  ·  "));
}

}  // namespace nimbrel::screens
