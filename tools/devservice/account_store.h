/*
 * Declares the store behind sign-in, API keys and measurement history, with the small values it
 * hands out. A `User` is a snapshot of a row: changing it does not change the database, and
 * setters on the store do not update copies already taken. A sign-in runs from `check_password` to
 * `issue_tokens`; later requests go through `check_access_token`, and `refresh` swaps a used
 * refresh token for a new pair.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database.h"

namespace nimbrel::devservice {

struct User {
    int64_t id = 0;
    std::string email;
    std::string name;
    std::string tariff_name;
    // Empty when the tariff has no day count, which is not the same as 0.
    std::optional<int64_t> tariff_days_left;
    // Lifetime in seconds given to access tokens issued from this value.
    int64_t token_ttl = 3600;

    nlohmann::json public_json() const;  // {"id", "name", "email"}
    nlohmann::json tariff_json() const;  // {"name", "days_left"}
};

struct TokenPair {
    std::string access;
    std::string refresh;
    // Seconds from the moment of issue, not a point in time.
    int64_t expires_in = 0;
};

// `unknown` also covers revoked tokens and those whose user no longer exists.
enum class TokenCheck { valid, unknown, expired };

// Accounts, their sign-in sessions and API keys, and the account's measurement history.
class AccountStore {
  public:
    static constexpr int64_t kDefaultTokenTtl = 3600;
    // 2592000 seconds, fixed for all accounts, unlike the access token's lifetime.
    static constexpr int64_t kRefreshTokenTtl = 30 * 24 * 3600;

    // Keeps only a reference, so the database must outlive the store.
    explicit AccountStore(Database& db) : db_(db) {}

    std::optional<User> find_user(int64_t id);
    std::optional<User> find_user_by_email(const std::string& email);
    // Nothing when the e-mail is taken.
    std::optional<User> create_user(const std::string& email, const std::string& name, const std::string& password);
    void set_password(int64_t user_id, const std::string& password);
    void set_tariff(int64_t user_id, const std::string& name, std::optional<int64_t> days_left);
    std::optional<User> check_password(const std::string& email, const std::string& password);

    TokenPair issue_tokens(const User& user);
    TokenCheck check_access_token(const std::string& token, User& user);
    // Rotates the refresh token: the one presented stops working.
    std::optional<std::pair<User, TokenPair>> refresh(const std::string& refresh_token);
    void set_token_ttl(int64_t user_id, int64_t seconds);
    int64_t expire_access_tokens(int64_t user_id);

    // The account's first API key, made when it has none.
    std::string api_key_for(int64_t user_id);
    std::string create_api_key(int64_t user_id);
    // (key id, owner) of a known key.
    std::optional<std::pair<int64_t, User>> user_for_api_key(const std::string& api_key);

    int64_t save_measurement(int64_t user_id, double download, double upload, double ping, double jitter,
                             const std::string& provider, const std::string& city, const std::string& network_type,
                             const nlohmann::json& body);
    nlohmann::json history(int64_t user_id, int64_t limit, int64_t page);
    nlohmann::json recent(int64_t user_id, int64_t limit);
    nlohmann::json stats(int64_t user_id, int64_t days);
    // An empty `network_type` or `city` means no filter on it.
    nlohmann::json providers(const std::string& network_type, const std::string& city, int64_t limit);
    std::optional<nlohmann::json> provider_detail(int64_t provider_id);
    nlohmann::json cities(const std::string& network_type);
    int64_t save_review(int64_t user_id, const nlohmann::json& body);

  private:
    std::optional<User> user_from_query(const char* where, const DbValue& value);
    Database& db_;
};

}  // namespace nimbrel::devservice
