/*
 * Runs one admin operation from the command line: options are turned into a JSON object, the
 * database in the data folder is opened, and AdminOps gets the same kind of arguments as it does
 * over HTTP. The answer goes to stdout as indented JSON, failures go to stderr. The exit code is 0
 * for success, 1 for a failed operation and 2 for wrong usage. Arguments are checked before the
 * database is opened, so a typing mistake leaves the folder untouched.
 */
#include "admin_cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "account_store.h"
#include "admin_ops.h"
#include "database.h"
#include "monitor_store.h"
#include "release_store.h"
#include "schema.h"

namespace nimbrel::devservice {
namespace {

const char* const kUsage =
    "usage: nimbrel-devservice admin --data DIR COMMAND [options]\n"
    "commands:\n"
    "  seed-demo\n"
    "  create-user --email E [--name N]\n"
    "  create-key --email E\n"
    "  queue --agent AGENT_ID --type TYPE [--params JSON]\n"
    "  publish --file F --version V [--channel agent] [--platform windows] [--mandatory] [--title T]\n"
    "          [--notes N] [--file-name NAME] [--file-size BYTES] [--sha256 HEX]\n"
    "  set-token-ttl --email E --seconds N\n"
    "  expire-tokens --email E\n"
    "  set-tariff --email E --name N [--days-left N]\n"
    "  agents | heartbeats | results | commands | releases   [--agent AGENT_ID] [--limit N]\n";

// Returns the exit code 2, so callers can write "return usage(...)". An empty message prints the
// help alone.
int usage(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "nimbrel-devservice admin: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Option name on the command line → (argument name, kind).
struct OptionSpec {
    // flag is compared with the whole argument, so "--email=x" is an unknown option; the value has
    // to follow as its own argument.
    const char* flag;
    const char* key;
    enum Kind { text, integer, json, flag_only } kind;
};

// The second column must match the names AdminOps::run reads. The table is not tied to a command:
// an option that the chosen command does not read is accepted and ignored.
const OptionSpec kOptions[] = {
    {"--email", "email", OptionSpec::text},
    {"--name", "name", OptionSpec::text},
    {"--agent", "agent_id", OptionSpec::integer},
    {"--type", "type", OptionSpec::text},
    {"--params", "params", OptionSpec::json},
    {"--file", "file", OptionSpec::text},
    {"--version", "version", OptionSpec::text},
    {"--channel", "channel", OptionSpec::text},
    {"--platform", "platform", OptionSpec::text},
    {"--mandatory", "mandatory", OptionSpec::flag_only},
    {"--title", "title", OptionSpec::text},
    {"--notes", "notes", OptionSpec::text},
    {"--file-name", "file_name", OptionSpec::text},
    {"--file-size", "file_size", OptionSpec::integer},
    {"--sha256", "sha256", OptionSpec::text},
    {"--seconds", "seconds", OptionSpec::integer},
    {"--days-left", "days_left", OptionSpec::integer},
    {"--limit", "limit", OptionSpec::integer},
};

}  // namespace

int run_admin_cli(int argc, char** argv) {
    std::string data_dir, command;
    nlohmann::json args = nlohmann::json::object();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--data") {
            // --data is consumed here and never reaches the command's arguments. The increment
            // steps over the folder name, so the loop does not take it for the command.
            if (++i >= argc) return usage("--data needs a folder");
            data_dir = argv[i];
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            if (!command.empty()) return usage("unexpected argument '" + arg + "'");
            command = arg;
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const auto& o : kOptions) {
            if (arg == o.flag) spec = &o;
        }
        if (!spec) return usage("unknown option " + arg);
        // A flag takes no value, so the next argument is left for the following round. For the
        // other kinds a repeated option overwrites the earlier value.
        if (spec->kind == OptionSpec::flag_only) {
            args[spec->key] = true;
            continue;
        }
        if (++i >= argc) return usage(arg + " needs a value");
        std::string value = argv[i];
        if (spec->kind == OptionSpec::json) {
            // With exceptions off, malformed text gives a discarded value, which the next line
            // turns into a usage error.
            auto parsed = nlohmann::json::parse(value, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) return usage(arg + " must be a JSON object");
            args[spec->key] = parsed;
        } else if (spec->kind == OptionSpec::integer) {
            // Only digits pass, so "-5" is refused, and 18 of them always fit in int64, which
            // keeps stoll from throwing outside the try block below.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
                return usage(arg + " must be a non-negative integer");
            }
            args[spec->key] = std::stoll(value);
        } else {
            args[spec->key] = value;
        }
    }
    if (data_dir.empty()) return usage("--data DIR is required");
    if (command.empty()) return usage("no command");
    std::error_code ec;
    // A relative path is resolved against the folder the command was started in, so the publish
    // operation receives a full path.
    if (args.contains("file")) args["file"] = std::filesystem::absolute(args["file"].get<std::string>(), ec).string();
    if (!std::filesystem::is_directory(data_dir, ec)) return usage("no such data folder " + data_dir);

    ::umask(077);
    // The umask is set before the open, so files created from here on get no group or other
    // permissions.
    Database db;
    std::string error;
    if (!db.open(std::filesystem::path(data_dir) / "service.sqlite", error)) {
        std::fprintf(stderr, "%s\n", nlohmann::json({{"error", "database: " + error}}).dump().c_str());
        return 1;
    }
    try {
        create_schema(db);
        std::string origin;
        std::ifstream state(std::filesystem::path(data_dir) / "service.json");
        auto running = nlohmann::json::parse(state, nullptr, false);
        if (!running.is_discarded() && running.is_object() && running.value("api_port", 0) > 0) {
            origin = "https://127.0.0.1:" + std::to_string(running["api_port"].get<int>());
        }
        AccountStore accounts(db);
        MonitorStore monitor(db);
        ReleaseStore releases(db, std::filesystem::absolute(data_dir, ec));
        AdminOps ops(accounts, monitor, releases, origin);
        AdminResult result = ops.run(command, args);
        if (result.status != 200) {
            std::fprintf(stderr, "%s\n", result.body.dump().c_str());
            // A 404 can also mean a missing account or agent, so the message text decides:
            // "unknown admin command" prints the help and exits with 2, "no agent 7" exits with 1.
            // The words must stay the same as in the last line of AdminOps::run.
            return result.status == 404 && result.body.value("error", "").rfind("unknown admin command", 0) == 0
                       ? usage("")
                       : 1;
        }
        std::printf("%s\n", result.body.dump(2).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", nlohmann::json({{"error", e.what()}}).dump().c_str());
        return 1;
    }
}

}  // namespace nimbrel::devservice
