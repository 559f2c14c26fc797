/*
 * Publishes release files into the data folder and answers lookups about them from the releases
 * table. Publishing validates the names that become folders, copies the file while hashing it, and
 * writes the database row last, so a row is written only after its file is in place. The lookups
 * share one column list and one row converter, whose order must agree. The newest release is
 * chosen in memory by comparing versions, because text order in SQL would put 2.10.0 before 2.9.0.
 */
#include "release_store.h"

#include <openssl/evp.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include "database.h"

namespace nimbrel::devservice {
namespace {

// The order here is a contract with from_row, which reads columns by position. A column added or
// moved here needs the same change in the indexes there, or fields silently receive each other's
// values.
constexpr const char* kColumns =
    "id, channel, platform, version, title, notes, file_name, file_size, sha256, mandatory, stored_path, url_path, "
    "published_at";

Release from_row(const DbRow& r) {
    Release rel;
    rel.id = r.integer(0);
    rel.channel = r.text(1);
    rel.platform = r.text(2);
    rel.version = r.text(3);
    rel.title = r.text(4);
    rel.notes = r.text(5);
    rel.file_name = r.text(6);
    rel.file_size = r.integer(7);
    rel.sha256 = r.text(8);
    rel.mandatory = r.integer(9) != 0;
    rel.stored_path = r.text(10);
    rel.url_path = r.text(11);
    rel.published_at = r.text(12);
    return rel;
}

// Names that end up in a path or URL: letters, digits and . _ - only, so nothing can climb out of the folder.
bool is_safe_component(const std::string& s) {
    // The dot names pass the character test below, so they are refused by name; as a folder, ".."
    // would step up one level.
    if (s.empty() || s.size() > 120 || s == "." || s == "..") return false;
    for (unsigned char c : s) {
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// Unlike is_safe_component, this repairs a name rather than refusing it: "My Setup(1).exe" becomes
// "My-Setup-1-.exe". The result is never empty or a dot name, so it can serve as the last part of
// both the path and the URL.
std::string safe_file_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        out.push_back(std::isalnum(c) || c == '.' || c == '_' || c == '-' ? c : '-');
    if (out.size() > 120) out.resize(120);
    if (out.empty() || out == "." || out == "..") out = "release.bin";
    return out;
}

// Local time of the machine, without a zone marker.
std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Streams the file through a ".part" file next to the target and renames it at the end, so the
// final name never shows a half-written copy. Hashing the same buffers that are written ties size
// and digest to the bytes copied. Both outputs are meaningful only when it returns true.
bool copy_and_hash(const std::filesystem::path& from, const std::filesystem::path& to, int64_t& size,
                   std::string& sha256) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::filesystem::path tmp = to;
    tmp += ".part";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    size = 0;
    // The last short read sets the stream's fail state but still delivers bytes, so gcount
    // decides. A file of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB; one of exactly 1 MiB gives a
    // full block, then 0 and the break.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        out.write(buf.data(), n);
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        size += n;
    }
    // Reaching the end of the file is not bad(), only a real read error is. The flush brings out
    // write errors still hidden in the buffer, such as a full disk, before the rename.
    if (in.bad() || !out.flush()) return false;
    out.close();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static const char hex[] = "0123456789abcdef";
    sha256.clear();
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xa3 becomes "a3", so a digest of 32 bytes gives 64 lower-case
        // characters.
        sha256.push_back(hex[digest[i] >> 4]);
        sha256.push_back(hex[digest[i] & 15]);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, to, ec);
    return !ec;
}

}  // namespace

// Walks both strings one dotted part at a time and stops at the first difference. For 2.10.0 and
// 2.9.0 the first parts are equal, then "10" beats "9" and the result is 1.
int compare_versions(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        size_t ie = a.find('.', i), je = b.find('.', j);
        // A string that has run out supplies "0", so 1.2 equals 1.2.0 while 1.2.1 is higher than
        // both.
        std::string pa = i < a.size() ? a.substr(i, ie == std::string::npos ? std::string::npos : ie - i) : "0";
        std::string pb = j < b.size() ? b.substr(j, je == std::string::npos ? std::string::npos : je - j) : "0";
        bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string::npos;
        bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string::npos;
        int c = 0;
        if (na && nb) {
            // Leading zeros go, but one digit always stays, so "007" becomes "7" and "000" becomes
            // "0". After that the longer number is the larger, and equal lengths compare as text.
            // No integer is parsed, so a part of any length cannot overflow.
            pa.erase(0, std::min(pa.find_first_not_of('0'), pa.size() - 1));
            pb.erase(0, std::min(pb.find_first_not_of('0'), pb.size() - 1));
            c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
        } else {
            c = pa.compare(pb);
        }
        if (c != 0) return c < 0 ? -1 : 1;
        i = ie == std::string::npos ? a.size() : ie + 1;
        j = je == std::string::npos ? b.size() : je + 1;
    }
    return 0;
}

nlohmann::json Release::to_json(const std::string& origin) const {
    return {{"version", version},
            {"title", title},
            {"notes", notes},
            {"published_at", published_at},
            {"file_size", file_size},
            {"mandatory", mandatory},
            {"download_url", origin + url_path},
            {"file_name", file_name},
            {"sha256", sha256},
            {"channel", channel},
            {"platform", platform}};
}

// Publishing the same channel, platform and version again replaces the earlier record. Every
// failure reported through the error text returns before the database is touched.
std::optional<Release> ReleaseStore::publish(const PublishRequest& req, std::string& error) {
    std::string stored_name = safe_file_name(req.file.filename().string());
    if (!is_safe_component(req.version) || !is_safe_component(req.channel) || !is_safe_component(req.platform)) {
        error = "version, channel and platform may hold only letters, digits, '.', '_' and '-'";
        return std::nullopt;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(req.file, ec)) {
        error = "no such file: " + req.file.string();
        return std::nullopt;
    }
    std::filesystem::path folder = data_dir_ / "downloads" / req.channel / req.platform / req.version;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    Release rel;
    rel.channel = req.channel;
    rel.platform = req.platform;
    rel.version = req.version;
    rel.title = req.title.empty() ? "Nimbrel " + req.version : req.title;
    rel.notes = req.notes;
    rel.file_name = req.advertised_file_name.empty() ? req.file.filename().string() : req.advertised_file_name;
    rel.mandatory = req.mandatory;
    rel.stored_path = folder / stored_name;
    rel.url_path = "/downloads/" + req.channel + "/" + req.platform + "/" + req.version + "/" + stored_name;
    rel.published_at = now_text();
    if (!copy_and_hash(req.file, rel.stored_path, rel.file_size, rel.sha256)) {
        error = "cannot copy " + req.file.string() + " to " + rel.stored_path.string();
        return std::nullopt;
    }
    // The overrides come after the copy, so they change only what is advertised; the stored file
    // keeps its real content.
    if (req.advertised_size >= 0) rel.file_size = req.advertised_size;
    if (!req.advertised_sha256.empty()) rel.sha256 = req.advertised_sha256;
    // The conflict target is the table's unique key over channel, platform and version.
    // Republishing updates that row and keeps its id, and RETURNING yields the id for an insert
    // and an update alike, which is why the row is read without a test.
    auto row = db_.query_one(
        "INSERT INTO releases (channel, platform, version, title, notes, file_name, file_size, sha256, mandatory, "
        "stored_path, url_path, published_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (channel, platform, version) DO UPDATE SET title = excluded.title, notes = excluded.notes, "
        "file_name = excluded.file_name, file_size = excluded.file_size, sha256 = excluded.sha256, "
        "mandatory = excluded.mandatory, stored_path = excluded.stored_path, url_path = excluded.url_path, "
        "published_at = excluded.published_at RETURNING id",
        {rel.channel, rel.platform, rel.version, rel.title, rel.notes, rel.file_name, rel.file_size, rel.sha256,
         int64_t{rel.mandatory ? 1 : 0}, rel.stored_path.string(), rel.url_path, rel.published_at});
    rel.id = row->integer(0);
    return rel;
}

std::optional<Release> ReleaseStore::latest(const std::string& channel, const std::string& platform) {
    auto rows = db_.query(std::string("SELECT ") + kColumns + " FROM releases WHERE channel = ? AND platform = ?",
                          {channel, platform});
    std::optional<Release> best;
    for (const auto& r : rows) {
        Release rel = from_row(r);
        // The strict comparison keeps the row met first when two versions are equal, as 1.0 and
        // 1.0.0 are.
        if (!best || compare_versions(rel.version, best->version) > 0) best = std::move(rel);
    }
    return best;
}

std::optional<Release> ReleaseStore::by_url_path(const std::string& url_path) {
    auto row = db_.query_one(std::string("SELECT ") + kColumns + " FROM releases WHERE url_path = ?", {url_path});
    if (!row) return std::nullopt;
    return from_row(*row);
}

nlohmann::json ReleaseStore::list(const std::string& origin) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : db_.query(std::string("SELECT ") + kColumns + " FROM releases ORDER BY id")) {
        out.push_back(from_row(r).to_json(origin));
    }
    return out;
}

}  // namespace nimbrel::devservice
