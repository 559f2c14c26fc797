/*
 * Defines the service's SQLite tables and indexes and its clock in whole seconds. Users are the
 * root: sessions, API keys, agents, measurements and reviews point to a user, while heartbeats and
 * commands point to an agent. Releases stand alone. The code that runs queries depends on these
 * names and unique keys, so a change here must be matched there.
 */
#include "schema.h"

#include <chrono>

#include "database.h"

namespace nimbrel::devservice {

// Follows the system clock, so the value can jump backwards when that clock is set; it suits
// stored timestamps, not measuring durations.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// IF NOT EXISTS leaves a table that is already there untouched, so editing a column below affects
// only new database files; an existing file needs its own ALTER TABLE. The unique key of releases
// over channel, platform and version is the conflict target of ReleaseStore::publish, and dropping
// it would make that statement fail. NOCASE on the email makes two addresses that differ only in
// the case of ASCII letters count as duplicates. A result may leave both its agent and its API key
// null, since neither column is NOT NULL.
void create_schema(Database& db) {
    // Secrets that the service only has to recognise (access, refresh and agent tokens, passwords) are stored as
    // hashes. API keys are stored as issued: the signed report is an HMAC keyed with the key, so it must be known.
    static const char* const statements[] = {
        R"(CREATE TABLE IF NOT EXISTS users (
            id INTEGER PRIMARY KEY,
            email TEXT NOT NULL UNIQUE COLLATE NOCASE,
            name TEXT NOT NULL,
            password_hash TEXT NOT NULL,
            token_ttl INTEGER NOT NULL DEFAULT 3600,
            tariff_name TEXT NOT NULL DEFAULT 'Базовый',
            tariff_days_left INTEGER,
            created_at INTEGER NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS sessions (
            id INTEGER PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            kind TEXT NOT NULL CHECK (kind IN ('access', 'refresh')),
            token_hash TEXT NOT NULL UNIQUE,
            expires_at INTEGER NOT NULL,
            revoked INTEGER NOT NULL DEFAULT 0))",
        R"(CREATE TABLE IF NOT EXISTS api_keys (
            id INTEGER PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            api_key TEXT NOT NULL UNIQUE,
            created_at INTEGER NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS agents (
            id INTEGER PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            token_hash TEXT NOT NULL UNIQUE,
            hostname TEXT NOT NULL DEFAULT '',
            os_info TEXT NOT NULL DEFAULT '',
            version TEXT NOT NULL DEFAULT '',
            registered_via TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            last_seen INTEGER NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS heartbeats (
            id INTEGER PRIMARY KEY,
            agent_id INTEGER NOT NULL REFERENCES agents(id),
            received_at INTEGER NOT NULL,
            body TEXT NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS results (
            id INTEGER PRIMARY KEY,
            kind TEXT NOT NULL CHECK (kind IN ('monitor', 'signed')),
            agent_id INTEGER REFERENCES agents(id),
            api_key_id INTEGER REFERENCES api_keys(id),
            command_id INTEGER,
            received_at INTEGER NOT NULL,
            body TEXT NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS commands (
            id INTEGER PRIMARY KEY,
            agent_id INTEGER NOT NULL REFERENCES agents(id),
            type TEXT NOT NULL,
            params TEXT NOT NULL,
            state TEXT NOT NULL DEFAULT 'queued',
            error TEXT,
            result TEXT,
            created_at INTEGER NOT NULL,
            updated_at INTEGER NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS measurements (
            id INTEGER PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            created_at INTEGER NOT NULL,
            download REAL NOT NULL,
            upload REAL NOT NULL,
            ping REAL NOT NULL,
            jitter REAL NOT NULL,
            provider TEXT NOT NULL DEFAULT '',
            city TEXT NOT NULL DEFAULT '',
            network_type TEXT NOT NULL DEFAULT '',
            body TEXT NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS reviews (
            id INTEGER PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            created_at INTEGER NOT NULL,
            body TEXT NOT NULL))",
        R"(CREATE TABLE IF NOT EXISTS releases (
            id INTEGER PRIMARY KEY,
            channel TEXT NOT NULL,
            platform TEXT NOT NULL,
            version TEXT NOT NULL,
            title TEXT NOT NULL,
            notes TEXT NOT NULL,
            file_name TEXT NOT NULL,
            file_size INTEGER NOT NULL,
            sha256 TEXT NOT NULL,
            mandatory INTEGER NOT NULL,
            stored_path TEXT NOT NULL,
            url_path TEXT NOT NULL UNIQUE,
            published_at TEXT NOT NULL,
            UNIQUE (channel, platform, version)))",
        "CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id)",
        "CREATE INDEX IF NOT EXISTS commands_agent ON commands(agent_id, state)",
        "CREATE INDEX IF NOT EXISTS measurements_user ON measurements(user_id, created_at)",
    };
    // One transaction groups all the statements, so the tables and indexes are meant to appear
    // together rather than one by one.
    db.transaction([&] {
        // The array order matters for the indexes: each names a table that must already exist, so
        // they come after the tables.
        for (const char* sql : statements)
            db.execute(sql);
    });
}

}  // namespace nimbrel::devservice
