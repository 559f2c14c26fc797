#include "update/update_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include "api/answer_field.h"
#include "api/reply.h"
#include "core/config.h"
#include "core/format.h"
#include "platform/ps_script.h"

namespace nimbrel::update {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The cast to `unsigned char` matters: `std::tolower` is undefined for negative values, which
    // bytes above 0x7F become where `char` is signed.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The length test comes first because the subtraction would wrap around for a suffix longer
    // than the text.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Percent-encodes byte by byte, so a UTF-8 character becomes several escapes. A space (0x20) gives
// high nibble 2 and low nibble 0, hence `%20`.
std::string url_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Reads a field as text whatever its type: a number such as 12 comes back as "12", while a missing
// key, a null or a non-object gives an empty string. Callers therefore treat empty as "not given".
std::string json_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A field as its readers take it, in a plain value: flags as their truth, anything nested as its compact text
// (which every text reader sees already, and no digest or size matches).
Json plain(const Json& value, bool flag) {
    if (flag) return core::truthy(value);
    return value.is_primitive() ? value : Json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The answer as far as the program reads it. What is saved must load back: an answer kept whole could be nested
// past the depth the settings file is read to.
Json answer_kept(const Json& answer) {
    static const char* const RELEASE_FIELDS[] = {"version",   "title",        "notes",     "published_at", "file_size",
                                                 "mandatory", "download_url", "file_name", "sha256"};
    Json kept = Json::object();
    for (const char* key : {"success", "needs_update", "channel"})
        if (const Json* v = api::answer_field(answer, key)) kept[key] = plain(*v, std::string_view(key) != "channel");
    if (const Json* latest = api::answer_field(answer, "latest")) {
        if (latest->is_object()) {
            Json release = Json::object();
            for (const char* key : RELEASE_FIELDS)
                if (const Json* v = api::answer_field(*latest, key))
                    release[key] = plain(*v, std::string_view(key) == "mandatory");
            kept["latest"] = std::move(release);
        } else {
            kept["latest"] = plain(*latest, false);
        }
    }
    return kept;
}

// The release's `file_size`: 0 when absent, null or empty; nothing when it is not a plain non-negative integer that
// a file can have (a float or a text like "1e30" would otherwise convert out of range and disable the check).
std::optional<uint64_t> release_file_size(const Json& release) {
    // Sizes stop at the signed 64-bit maximum, although the result type could hold twice that.
    constexpr uint64_t MAX_SIZE = static_cast<uint64_t>(INT64_MAX);
    auto it = release.is_object() ? release.find("file_size") : release.end();
    if (!release.is_object() || it == release.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v <= MAX_SIZE ? std::optional<uint64_t>(v) : std::nullopt;
    }
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        return v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
    }
    if (!it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so `v` cannot overflow. At v = 922337203685477580 a final
        // digit 7 still passes and gives exactly the maximum; for an 8 the bound drops to
        // 922337203685477579 and the text is refused.
        if (v > (MAX_SIZE - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// Two downloads of one file name must not share a partial file.
class PartialFileClaims {
  public:
    // Returns false when the path is already held. The key is the path's text, so two spellings of
    // one file count as different claims.
    bool claim(const fs::path& p) {
        std::lock_guard lock(mu_);
        return held_.insert(p.string()).second;
    }
    void release(const fs::path& p) {
        std::lock_guard lock(mu_);
        held_.erase(p.string());
    }

  private:
    std::mutex mu_;
    std::set<std::string> held_;
};

// One set for the process, created on first use.
PartialFileClaims& claims() {
    static PartialFileClaims c;
    return c;
}

// Hashes the download as it is written, so the file need not be read again. `hex` finalises the
// context: call it once, after the last `add`.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        std::string out;
        // Two hex digits and the terminating zero.
        char buf[3];
        for (unsigned int i = 0; i < len; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", md[i]);
            out += buf;
        }
        return out;
    }

  private:
    EVP_MD_CTX* ctx_;
};

// Carries a reason out of the nested steps of `download` to its single cleanup path; it never
// leaves that function.
struct DownloadFailure {
    std::string message;
};

}  // namespace

// A null fetcher or host is replaced by the real one. The config is kept by reference and must
// outlive the manager.
UpdateManager::UpdateManager(core::Config& config, std::string channel, std::string version, Logger logger,
                             std::unique_ptr<Fetcher> fetcher, std::unique_ptr<InstallHost> host)
    : cfg_(config),
      channel_(std::move(channel)),
      version_(std::move(version)),
      logger_(std::move(logger)),
      fetcher_(fetcher ? std::move(fetcher) : make_https_fetcher()),
      host_(host ? std::move(host) : make_platform_install_host()) {
    clock = [] { return static_cast<int64_t>(core::now_ts()); };
}

UpdateManager::~UpdateManager() = default;

void UpdateManager::log(const std::string& line) const {
    if (!logger_) return;
    // A logger that throws must not disturb the update, least of all when `fail` is called from a
    // catch handler in `download`.
    try {
        logger_(line);
    } catch (...) {
    }
}

void UpdateManager::fail(const std::string& reason, std::string* why) const {
    log(reason);
    if (why) *why = reason;
}

fs::path UpdateManager::download_dir() const {
    return cfg_.dir() / "updates";
}

std::string UpdateManager::_ps_quote(const std::string& text) {
    return platform::ps_quote(text);
}

std::optional<Json> UpdateManager::check(bool force) {
    const int64_t now = clock();
    if (!force) {
        auto last = core::to_number(cfg_.get("last_update_check")).value_or(0.0);
        Json cache = cfg_.get("update_cache");
        if (static_cast<double>(now) - last < CHECK_CACHE_SECONDS && cache.is_object() && cache.contains("channel") &&
            cache["channel"] == channel_)
            return cache;
    }
    const std::string url = UPDATES_API() + "?action=check&channel=" + url_encode(channel_) +
                            "&version=" + url_encode(version_) + "&platform=windows";
    FetchResult r = fetcher_->get(url, {{"User-Agent", std::string(USER_AGENT)}, {"Accept", "application/json"}}, 12);
    if (!r.ok) {
        log("Проверка обновлений: " + r.error);
        return std::nullopt;
    }
    if (r.status != 200) return std::nullopt;
    Json answer = api::parse_answer(r.body);
    if (answer.is_discarded()) {
        log("Проверка обновлений: неверный ответ сервера");
        return std::nullopt;
    }
    if (!answer.is_object() || !answer.contains("success") || answer["success"] != true) return std::nullopt;
    if (answer.contains("latest") && !release_file_size(answer["latest"])) {
        log("Проверка обновлений: неверный размер файла в ответе сервера");
        return std::nullopt;
    }
    answer = answer_kept(answer);
    cfg_.update({{"last_update_check", now}, {"update_cache", answer}});
    if (api::answer_flag(answer, "needs_update") && !api::answer_object(answer, "latest").empty())
        log("Доступно обновление " + api::server_text(json_text(answer["latest"], "version")));
    return answer;
}

// Builds a single path component: slashes and other characters outside the ASCII set become
// dashes, one for each run. "My App (2).exe" turns into "My-App-2-.exe".
std::string UpdateManager::file_name_for(const Json& release, const std::string& channel) {
    std::string name = json_text(release, "file_name");
    if (name.empty()) name = "Nimbrel-" + channel + "-" + json_text(release, "version") + ".exe";
    std::string safe;
    bool in_run = false;
    for (unsigned char c : name) {
        // `std::isalnum` depends on the locale, so the 0x80 bound keeps accented letters of a
        // single-byte locale out.
        bool ok = std::isalnum(c) && c < 0x80;
        ok = ok || c == '.' || c == '_' || c == '-';
        if (ok) {
            safe += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            safe += '-';
            in_run = true;
        }
    }
    if (safe.size() > 120) safe.resize(120);
    // Tested after the cut, so a long name that lost its extension there gets `.exe` appended.
    std::string low = lower(safe);
    if (!ends_with(low, ".exe") && !ends_with(low, ".msi") && !ends_with(low, ".zip")) safe += ".exe";
    return safe;
}

// Streams the release into a claimed `.part` file, verifies it and renames it. Problems inside the
// `try` are thrown, so that one place at the end removes the partial file and frees the claim.
std::optional<fs::path> UpdateManager::download(const Json& release, const Progress& progress,
                                                const std::function<bool()>& should_stop, std::string* why) {
    const std::string url = json_text(release, "download_url");
    if (url.empty() || lower(url.substr(0, 8)) != "https://") {
        if (why) *why = "Скачивание обновления: адрес загрузки не https";
        return std::nullopt;
    }

    fs::path final_path;
    fs::path part;
    bool claimed = false;
    try {
        const std::optional<uint64_t> declared_size = release_file_size(release);
        if (!declared_size) throw DownloadFailure{"неверный размер файла в описании выпуска"};
        std::error_code ec;
        fs::create_directories(download_dir(), ec);
        // An error is tolerated when the folder is there all the same.
        if (ec && !fs::is_directory(download_dir())) throw DownloadFailure{"папка загрузок недоступна"};
        final_path = download_dir() / file_name_for(release, channel_);
        part = final_path;
        part += ".part";
        // Must come before the file is opened: opening truncates it and would wipe the bytes of a
        // download already running.
        if (!claims().claim(part)) throw DownloadFailure{"этот файл уже скачивается"};
        // From here on the cleanup may delete the partial file. If the claim was refused, the file
        // belongs to another download and has to stay.
        claimed = true;

        const uint64_t expected_size = *declared_size;
        const std::string expected_hash = lower(json_text(release, "sha256"));

        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) throw DownloadFailure{"не удалось создать файл"};
        Sha256 sha;
        uint64_t count = 0;
        uint64_t total = 0;
        uint64_t limit = 0;   // the declared size; a server that sends more is cut off there
        bool capped = false;  // nobody declared a size: the cap stands in for it
        int status = 0;
        bool overflow = false;
        bool write_failed = false;

        auto on_start = [&](int st, int64_t content_length) {
            status = st;
            if (st >= 400) return false;
            // The progress total prefers Content-Length, while the limit prefers the release's
            // size. With a declared 1000 and a Content-Length of 900, progress runs to 900 but the
            // later size check still demands 1000.
            total = content_length >= 0 ? static_cast<uint64_t>(content_length) : expected_size;
            limit = expected_size ? expected_size : (content_length >= 0 ? static_cast<uint64_t>(content_length) : 0);
            // A Content-Length of 0 without a declared size also lands here and gets the cap.
            capped = limit == 0;
            if (capped) limit = undeclared_size_cap;
            return true;
        };
        auto on_block = [&](const char* data, size_t size) {
            if (size == 0) return true;
            // The block that would cross the limit is counted but not written: at 900 of 1000
            // bytes, a block of 200 leaves `count` at 1100 for the message and ends the transfer.
            if (limit && count + size > limit) {
                count += size;
                overflow = true;
                return false;
            }
            out.write(data, static_cast<std::streamsize>(size));
            if (!out) {
                write_failed = true;
                return false;
            }
            sha.add(data, size);
            count += size;
            if (progress) {
                // An exception from the progress display does not end the download.
                try {
                    progress(count, total);
                } catch (...) {
                }
            }
            return true;
        };
        // A copy, so this call's stop function does not stay in the shared settings.
        Fetcher::StreamLimits limits = download_limits;
        limits.should_stop = should_stop;
        FetchResult r = fetcher_->stream(url, {{"User-Agent", std::string(USER_AGENT)}}, limits, on_start, on_block);
        // Closing flushes the last buffered bytes, so a full disk shows up in the `out.fail()`
        // test below and the file can be read back complete.
        out.close();
        // `on_start` may not have run at all; the result's own status then decides.
        if (status == 0) status = r.status;
        // The specific causes are judged before `r.ok`, because a callback that returns false also
        // ends the transfer early and would otherwise be reported as a broken connection.
        if (status >= 400) throw DownloadFailure{"HTTP " + std::to_string(status)};
        if (write_failed || out.fail()) throw DownloadFailure{"ошибка записи на диск"};
        if (overflow && capped)
            throw DownloadFailure{"Файл больше допустимого размера: " + std::to_string(limit) + " байт"};
        if (overflow) {
            throw DownloadFailure{"Размер файла не совпал: " + std::to_string(count) + " / " + std::to_string(limit)};
        }
        if (!r.ok) throw DownloadFailure{r.error.empty() ? "соединение прервано" : r.error};

        // `on_block` catches only an excess; this catches a body that ended short.
        if (expected_size && expected_size != count)
            throw DownloadFailure{"Размер файла не совпал: " + std::to_string(count) + " / " +
                                  std::to_string(expected_size)};
        if (!expected_hash.empty() && expected_hash != sha.hex())
            throw DownloadFailure{"Контрольная сумма SHA-256 не совпала"};
        // The zeros make a file shorter than two bytes fail the `MZ` test, the mark at the start
        // of Windows executables. Names ending in `.msi` are exempt, as that format starts
        // differently.
        char head[2] = {0, 0};
        {
            std::ifstream in(part, std::ios::binary);
            in.read(head, 2);
        }
        if (!(head[0] == 'M' && head[1] == 'Z') && !ends_with(lower(final_path.filename().string()), ".msi"))
            throw DownloadFailure{"Файл не является исполняемым"};
        // The reader above is already closed by its own scope; Windows generally refuses to rename
        // a file that is still open. The claim is freed only after the rename, so no other
        // download can open the same `.part` in between.
        fs::rename(part, final_path);
        claims().release(part);
        return final_path;
    } catch (const DownloadFailure& f) {
        fail("Скачивание обновления: " + f.message, why);
    } catch (const std::exception& e) {
        fail(std::string("Скачивание обновления: ") + e.what(), why);
    }
    std::error_code ec;
    // Leaving the `try` has closed the output stream, which lets Windows delete the file. Removal
    // comes before release, or a new claimant's fresh file could be deleted.
    if (claimed) {
        fs::remove(part, ec);
        claims().release(part);
    }
    return std::nullopt;
}

// Moves the running program aside and copies the new one to its path: Windows lets a running
// executable be renamed but not overwritten. `why` must not be null here. The `.old` file remains
// for `cleanup_old_executable`.
bool UpdateManager::direct_swap(const fs::path& target, const fs::path& file, const std::string& relaunch_arg,
                                std::string* why) {
    fs::path old = target;
    old += ".old";
    std::error_code ec;
    // A leftover from an earlier swap would be in the way of the rename. A failure here is
    // ignored, since the rename reports what matters.
    fs::remove(old, ec);
    fs::rename(target, old, ec);
    if (ec) {
        *why = ec.message();
        return false;
    }
    // Copying also works when the download lies on another volume, where a plain rename would
    // fail.
    fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *why = ec.message();
        return false;
    }
    fs::last_write_time(target, fs::last_write_time(file, ec), ec);
    fs::remove(file, ec);
    std::vector<std::string> args;
    if (!relaunch_arg.empty()) args.push_back(relaunch_arg);
    if (!host_->start_detached(target, args)) {
        *why = "не удалось запустить новую версию";
        return false;
    }
    return true;
}

// Writes a PowerShell script for this process and starts it. True means that the script was
// launched, not that the update is in place.
bool UpdateManager::deferred_install(const fs::path& target, const fs::path& file, const std::string& relaunch_arg,
                                     std::string* why) {
    const long pid = host_->process_id();
    // The process id in the name keeps two running instances from writing the same script.
    const fs::path script = host_->temp_dir() / ("nbl_update_" + std::to_string(pid) + ".ps1");
    std::error_code ec;
    // The script is UTF-8; native narrow paths would be in the ANSI code page on Windows.
    auto utf8 = [](const fs::path& p) {
        auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    };
    // Windows PowerShell reads a script without a byte order mark in the ANSI code page, which
    // would garble non-ASCII paths. The file's path is made absolute so that it does not depend on
    // the script's working directory.
    std::string text = std::string(platform::UTF8_BOM) +
                       platform::deferred_update_script(pid, utf8(target), utf8(fs::absolute(file, ec)), relaunch_arg);
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test so that a failed flush is noticed, and before PowerShell opens the
    // file.
    out.close();
    if (!out) {
        fail("Установка обновления: не удалось записать сценарий", why);
        return false;
    }
    if (!host_->start_script(script)) {
        fail("Установка обновления: не удалось запустить PowerShell", why);
        return false;
    }
    return true;
}

// The checks run from cheap to costly, and all of them precede the first change to the installed
// program.
bool UpdateManager::install(const fs::path& file, const std::string& relaunch_arg, std::string* why) {
    const fs::path target = host_->installed_executable();
    if (target.empty()) {
        if (why) *why = "Установка обновления: эта сборка не обновляет себя сама";
        return false;
    }
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (why) *why = "Установка обновления: файл не найден";
        return false;
    }
    // Only a program may take the running program's place; an installer or archive is never copied over it.
    if (!ends_with(lower(file.filename().string()), ".exe")) {
        fail("Установка обновления: файл не является программой", why);
        return false;
    }
    std::string reason;
    if (!host_->trusted_publisher(file, target, &reason)) {
        fail("Установка обновления: " + reason, why);
        return false;
    }
    // A target with another extension skips the direct swap and goes to the script.
    if (ends_with(lower(target.filename().string()), ".exe")) {
        if (direct_swap(target, file, relaunch_arg, &reason)) return true;
        log("Прямая установка не удалась, используем PowerShell: " + reason);
        fs::path old = target;
        old += ".old";
        // If the swap stopped after moving the program aside, nothing is left at its path; the old
        // file is moved back before the script takes over.
        if (!fs::exists(target, ec) && fs::exists(old, ec)) fs::rename(old, target, ec);
    }
    return deferred_install(target, file, relaunch_arg, why);
}

void UpdateManager::open_download_page() {
    platform::open_url(SITE_URL() + "/downloads/");
}

void cleanup_old_executable(InstallHost* host) {
    // Declared outside the `if` so that a host created here lives until the function ends.
    std::unique_ptr<InstallHost> own;
    if (!host) {
        own = make_platform_install_host();
        host = own.get();
    }
    // Called at every start before the window shows: the leftover is found from the program's path alone, never
    // through the signature checks, which may wait for revocation servers.
    fs::path target = host->running_executable();
    if (target.empty()) return;
    fs::path old = target;
    old += ".old";
    std::error_code ec;
    // A missing file is no error for `remove`. If the old program is still running and cannot be
    // deleted, a later start tries again.
    fs::remove(old, ec);
}

}  // namespace nimbrel::update
