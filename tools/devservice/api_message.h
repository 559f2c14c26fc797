#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "journal.h"

namespace nimbrel::devservice {

// A request to the API port, independent of the HTTP library.
struct ApiRequest {
    std::string method;
    std::string path;
    std::string query;                          // raw, without "?"
    std::map<std::string, std::string> params;  // decoded query parameters (first value of each)
    HeaderList headers;
    std::string body;
    std::string origin;  // "https://127.0.0.1:PORT" as the client addressed us, for URLs in answers

    bool has_param(const std::string& name) const { return params.count(name) != 0; }
    std::string param(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // Case-insensitive lookup; empty when absent.
    std::string header(const std::string& name) const;
};

// What a handler answers: a JSON object, a raw body, or a file streamed from disk.
struct ApiReply {
    int status = 200;
    nlohmann::json json = nlohmann::json::object();
    std::optional<std::string> raw;
    std::string content_type = "application/json";
    std::optional<std::filesystem::path> file;
    HeaderList headers;

    static ApiReply ok(nlohmann::json body);
    // {"success": false, "error": message}
    static ApiReply error(int status, const std::string& message);
};

// The body as a JSON object; otherwise `error` holds the 400 answer (empty, malformed or not an object).
std::optional<nlohmann::json> parse_json_object(const ApiRequest& req, ApiReply& error);

// A required or optional text field; numbers are not accepted where text is expected.
bool require_string(const nlohmann::json& body, const char* key, std::string& out, ApiReply& error);
std::string optional_string(const nlohmann::json& body, const char* key);
// A required number; a numeric text is accepted too. `error` holds the 400 answer when it is missing.
bool require_number(const nlohmann::json& body, const char* key, double& out, ApiReply& error);

// A query parameter as a positive integer within [min, max]; `fallback` when absent, error when malformed.
bool int_param(const ApiRequest& req, const char* name, int64_t fallback, int64_t min, int64_t max, int64_t& out,
               ApiReply& error);

}  // namespace nimbrel::devservice
