/*
 * Keeps accounts, sessions, API keys, measurements and reviews in SQL tables and turns rows back
 * into `User` values or JSON. Rows are read by column position, so the column lists and the
 * functions reading them must change together. Access and refresh tokens share the `sessions`
 * table, told apart by `kind`, and are stored only as SHA-256 hashes; a lookup hashes the
 * presented token and compares hashes. Times are Unix seconds, and steps that must succeed or fail
 * together run inside `db_.transaction`.
 */
#include "account_store.h"

#include <ctime>

#include "crypto.h"
#include "database.h"
#include "schema.h"

namespace nimbrel::devservice {
namespace {

// `user_from_row` reads these by position, 0 to 5, so a column added or moved here needs the same
// change there.
constexpr const char* kUserColumns = "id, email, name, tariff_name, tariff_days_left, token_ttl";

User user_from_row(const DbRow& r) {
    User u;
    u.id = r.integer(0);
    u.email = r.text(1);
    u.name = r.text(2);
    u.tariff_name = r.text(3);
    // A NULL stays an empty optional instead of turning into 0, so "no day count" and "no days
    // left" remain different.
    if (!r.is_null(4)) u.tariff_days_left = r.integer(4);
    u.token_ttl = r.integer(5);
    return u;
}

// Gives local time in the service's own time zone, without a zone mark. `localtime_r` fills the
// caller's buffer, so there is no shared static result as with `localtime`.
std::string format_date(int64_t ts) {
    std::time_t t = static_cast<std::time_t>(ts);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Expects the column order of `kMeasurementColumns`. The creation time leaves as formatted text,
// not as a number.
nlohmann::json measurement_json(const DbRow& r) {
    return {{"id", r.integer(0)},       {"date", format_date(r.integer(1))},
            {"download", r.real(2)},    {"upload", r.real(3)},
            {"ping", r.real(4)},        {"jitter", r.real(5)},
            {"provider", r.text(6)},    {"city", r.text(7)},
            {"network_type", r.text(8)}};
}

constexpr const char* kMeasurementColumns =
    "id, created_at, download, upload, ping, jitter, provider, city, network_type";

}  // namespace

nlohmann::json User::public_json() const {
    return {{"id", id}, {"name", name}, {"email", email}};
}

nlohmann::json User::tariff_json() const {
    nlohmann::json t = {{"name", tariff_name}};
    // The key is always present: an account without a day count gets an explicit null.
    t["days_left"] = tariff_days_left ? nlohmann::json(*tariff_days_left) : nlohmann::json(nullptr);
    return t;
}

// `where` is pasted into the SQL text, so it must be a constant from this code with exactly one
// `?`; outside data goes in only through the bound `value`.
std::optional<User> AccountStore::user_from_query(const char* where, const DbValue& value) {
    auto row = db_.query_one(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where, {value});
    if (!row) return std::nullopt;
    return user_from_row(*row);
}

std::optional<User> AccountStore::find_user(int64_t id) {
    return user_from_query("id = ?", id);
}

std::optional<User> AccountStore::find_user_by_email(const std::string& email) {
    return user_from_query("email = ?", email);
}

std::optional<User> AccountStore::create_user(const std::string& email, const std::string& name,
                                              const std::string& password) {
    // Hashed before the transaction starts, because password hashing is slow on purpose and would
    // otherwise hold the transaction open.
    std::string hash = hash_password(password);
    auto id = db_.transaction([&]() -> std::optional<int64_t> {
        // The check and the insert share one transaction, so a taken address ends as an empty
        // result and no row is written.
        if (db_.query_one("SELECT id FROM users WHERE email = ?", {email})) return std::nullopt;
        auto row = db_.query_one(
            "INSERT INTO users (email, name, password_hash, token_ttl, created_at) VALUES (?, ?, ?, ?, ?) "
            "RETURNING id",
            {email, name, hash, kDefaultTokenTtl, unix_now()});
        return row->integer(0);
    });
    if (!id) return std::nullopt;
    // Read back rather than built from the arguments, so the tariff fields, which the insert does
    // not set, carry what the table gave them.
    return find_user(*id);
}

void AccountStore::set_password(int64_t user_id, const std::string& password) {
    db_.execute("UPDATE users SET password_hash = ? WHERE id = ?", {hash_password(password), user_id});
}

void AccountStore::set_tariff(int64_t user_id, const std::string& name, std::optional<int64_t> days_left) {
    // An empty `days_left` writes NULL, clearing an earlier count rather than leaving it in place.
    db_.execute("UPDATE users SET tariff_name = ?, tariff_days_left = ? WHERE id = ?",
                {name, days_left ? DbValue(*days_left) : DbValue(nullptr), user_id});
}

// `User` has no field for the password hash, so the hash is read by a query of its own and never
// travels with the user into a JSON answer.
std::optional<User> AccountStore::check_password(const std::string& email, const std::string& password) {
    auto row = db_.query_one("SELECT id, password_hash FROM users WHERE email = ?", {email});
    if (!row) {
        // Spend the same work on unknown addresses, so timing does not tell which accounts exist.
        verify_password(password,
                        "pbkdf2-sha256$120000$00000000000000000000000000000000$"
                        "0000000000000000000000000000000000000000000000000000000000000000");
        return std::nullopt;
    }
    if (!verify_password(password, row->text(1))) return std::nullopt;
    return find_user(row->integer(0));
}

// The plain tokens exist only in the returned pair; the table gets their hashes, so they cannot be
// read back later. With a `token_ttl` of 3600 and a current time of 1000000, the access token
// expires at 1003600 and the refresh token at 3592000. Earlier sessions are not touched, so
// several sign-ins can be live side by side.
TokenPair AccountStore::issue_tokens(const User& user) {
    TokenPair pair{random_hex(32), random_hex(32), user.token_ttl};
    int64_t now = unix_now();
    // One transaction for both rows, so a failure cannot leave an access token without its refresh
    // token.
    db_.transaction([&] {
        db_.execute("INSERT INTO sessions (user_id, kind, token_hash, expires_at) VALUES (?, 'access', ?, ?)",
                    {user.id, sha256_hex(pair.access), now + user.token_ttl});
        db_.execute("INSERT INTO sessions (user_id, kind, token_hash, expires_at) VALUES (?, 'refresh', ?, ?)",
                    {user.id, sha256_hex(pair.refresh), now + kRefreshTokenTtl});
    });
    return pair;
}

TokenCheck AccountStore::check_access_token(const std::string& token, User& user) {
    if (token.empty()) return TokenCheck::unknown;
    // The `kind` condition keeps a refresh token from being accepted as an access token.
    auto row =
        db_.query_one("SELECT user_id, expires_at, revoked FROM sessions WHERE token_hash = ? AND kind = 'access'",
                      {sha256_hex(token)});
    // Tested before expiry, so a revoked token is reported as unknown even if its time has also
    // run out.
    if (!row || row->integer(2) != 0) return TokenCheck::unknown;
    // The expiry second itself already counts as expired. `user` is still untouched here; it is
    // filled only on the way to `valid`.
    if (row->integer(1) <= unix_now()) return TokenCheck::expired;
    auto u = find_user(row->integer(0));
    if (!u) return TokenCheck::unknown;
    user = *u;
    return TokenCheck::valid;
}

std::optional<std::pair<User, TokenPair>> AccountStore::refresh(const std::string& refresh_token) {
    if (refresh_token.empty()) return std::nullopt;
    // Finding the token and revoking it form one transaction, so a token is spent in the same step
    // that accepts it. A second attempt finds no row with `revoked = 0`.
    auto user_id = db_.transaction([&]() -> std::optional<int64_t> {
        auto row = db_.query_one(
            "SELECT id, user_id, expires_at FROM sessions WHERE token_hash = ? AND kind = 'refresh' AND revoked = 0",
            {sha256_hex(refresh_token)});
        // Unknown, already used and expired tokens all give the same empty result.
        if (!row || row->integer(2) <= unix_now()) return std::nullopt;
        db_.execute("UPDATE sessions SET revoked = 1 WHERE id = ?", {row->integer(0)});
        return row->integer(1);
    });
    if (!user_id) return std::nullopt;
    auto user = find_user(*user_id);
    if (!user) return std::nullopt;
    // The user was just reloaded, so the new pair follows the account's current `token_ttl`.
    return std::make_pair(*user, issue_tokens(*user));
}

// Takes effect with the next pair issued; tokens already handed out keep the expiry stored with
// them.
void AccountStore::set_token_ttl(int64_t user_id, int64_t seconds) {
    db_.execute("UPDATE users SET token_ttl = ? WHERE id = ?", {seconds, user_id});
}

int64_t AccountStore::expire_access_tokens(int64_t user_id) {
    // An expiry of 0 lies before any current time, so these tokens are reported as expired, not
    // unknown. Refresh tokens are left alone, which lets the client still obtain a new pair.
    return db_.execute("UPDATE sessions SET expires_at = 0 WHERE user_id = ? AND kind = 'access'", {user_id});
}

std::string AccountStore::api_key_for(int64_t user_id) {
    // Ordering by id picks the oldest key, so the answer stays the same when `create_api_key` adds
    // more.
    auto row = db_.query_one("SELECT api_key FROM api_keys WHERE user_id = ? ORDER BY id LIMIT 1", {user_id});
    if (row) return row->text(0);
    return create_api_key(user_id);
}

std::string AccountStore::create_api_key(int64_t user_id) {
    std::string key = "nbk_" + random_hex(24);
    db_.execute("INSERT INTO api_keys (user_id, api_key, created_at) VALUES (?, ?, ?)", {user_id, key, unix_now()});
    return key;
}

std::optional<std::pair<int64_t, User>> AccountStore::user_for_api_key(const std::string& api_key) {
    if (api_key.empty()) return std::nullopt;
    auto row = db_.query_one("SELECT id, user_id FROM api_keys WHERE api_key = ?", {api_key});
    if (!row) return std::nullopt;
    auto user = find_user(row->integer(1));
    if (!user) return std::nullopt;
    return std::make_pair(row->integer(0), *user);
}

int64_t AccountStore::save_measurement(int64_t user_id, double download, double upload, double ping, double jitter,
                                       const std::string& provider, const std::string& city,
                                       const std::string& network_type, const nlohmann::json& body) {
    auto row = db_.query_one(
        "INSERT INTO measurements (user_id, created_at, download, upload, ping, jitter, provider, city, "
        "network_type, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {user_id, unix_now(), download, upload, ping, jitter, provider, city, network_type,
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    return row->integer(0);
}

nlohmann::json AccountStore::history(int64_t user_id, int64_t limit, int64_t page) {
    // COUNT(*) yields a row even when nothing matches, so the result can be used without a check.
    auto total = db_.query_one("SELECT COUNT(*) FROM measurements WHERE user_id = ?", {user_id})->integer(0);
    // The id settles the order of measurements saved in the same second, without which rows could
    // move between pages. Page 3 with a limit of 30 skips (3 - 1) * 30 = 60 rows and shows the
    // 61st to 90th; a page past the end gives an empty list with the true total.
    auto rows = db_.query(std::string("SELECT ") + kMeasurementColumns +
                              " FROM measurements WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                          {user_id, limit, (page - 1) * limit});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows)
        list.push_back(measurement_json(r));
    return {{"success", true}, {"measurements", list}, {"page", page}, {"limit", limit}, {"total", total}};
}

nlohmann::json AccountStore::recent(int64_t user_id, int64_t limit) {
    auto rows = db_.query(std::string("SELECT ") + kMeasurementColumns +
                              " FROM measurements WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                          {user_id, limit});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows)
        list.push_back(measurement_json(r));
    return list;
}

nlohmann::json AccountStore::stats(int64_t user_id, int64_t days) {
    // AVG over no rows is NULL, so COALESCE makes an account without measurements report 0. The
    // window rolls back from the current second instead of following calendar days: 30 days are
    // 2592000 seconds.
    auto r = db_.query_one(
        "SELECT COALESCE(AVG(download), 0), COALESCE(AVG(upload), 0), COALESCE(AVG(ping), 0), COUNT(*) "
        "FROM measurements WHERE user_id = ? AND created_at >= ?",
        {user_id, unix_now() - days * 86400});
    return {{"avg_download", r->real(0)},
            {"avg_upload", r->real(1)},
            {"avg_ping", r->real(2)},
            {"total_tests", r->integer(3)}};
}

nlohmann::json AccountStore::providers(const std::string& network_type, const std::string& city, int64_t limit) {
    // A provider is identified by the rowid of its newest measurement so `providers/detail?id=` can find it.
    auto rows = db_.query(
        "SELECT MAX(id), provider, AVG(download), AVG(upload), AVG(ping), COUNT(*) FROM measurements "
        "WHERE provider <> '' AND (? = '' OR LOWER(network_type) = LOWER(?)) AND (? = '' OR city = ?) "
        "GROUP BY provider ORDER BY AVG(download) DESC LIMIT ?",
        {network_type, network_type, city, city, limit});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows) {
        list.push_back({{"id", r.integer(0)},
                        {"name", r.text(1)},
                        {"avg_download", r.real(2)},
                        {"avg_upload", r.real(3)},
                        {"avg_ping", r.real(4)},
                        {"total_tests", r.integer(5)}});
    }
    return list;
}

// The id leads to a name, and the averages then cover all measurements with that name. They can
// differ from a list filtered by city, and an older id still works after newer measurements
// arrive.
std::optional<nlohmann::json> AccountStore::provider_detail(int64_t provider_id) {
    auto name = db_.query_one("SELECT provider FROM measurements WHERE id = ? AND provider <> ''", {provider_id});
    if (!name) return std::nullopt;
    // No COALESCE is needed, since the row found above guarantees at least one match.
    auto r = db_.query_one(
        "SELECT AVG(download), AVG(upload), AVG(ping), COUNT(*) FROM measurements WHERE provider = ?", {name->text(0)});
    return nlohmann::json{{"id", provider_id},        {"name", name->text(0)},  {"avg_download", r->real(0)},
                          {"avg_upload", r->real(1)}, {"avg_ping", r->real(2)}, {"total_tests", r->integer(3)}};
}

nlohmann::json AccountStore::cities(const std::string& network_type) {
    auto rows = db_.query(
        "SELECT city, COUNT(*) FROM measurements WHERE city <> '' AND (? = '' OR LOWER(network_type) = LOWER(?)) "
        "GROUP BY city ORDER BY city",
        {network_type, network_type});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rows)
        list.push_back({{"name", r.text(0)}, {"total_tests", r.integer(1)}});
    return list;
}

// The review is kept as JSON text, with invalid UTF-8 replaced as for measurements.
int64_t AccountStore::save_review(int64_t user_id, const nlohmann::json& body) {
    auto row =
        db_.query_one("INSERT INTO reviews (user_id, created_at, body) VALUES (?, ?, ?) RETURNING id",
                      {user_id, unix_now(), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    return row->integer(0);
}

}  // namespace nimbrel::devservice
