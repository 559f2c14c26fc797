/*
 * Turns the command line into either an admin command or a running service. main() hands
 * everything from the word admin on to run_admin_cli(); otherwise it fills a ServeOptions from
 * left to right and passes it to run_service(), whose result becomes the exit code. Bad arguments
 * end in usage() with code 2, and an exception ends in code 1.
 */
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "admin_cli.h"
#include "dev_service.h"

namespace {

const char* const kUsage =
    "usage: nimbrel-devservice --data DIR [--port 0] [--measure-ports N] [--seed demo] [--chunked]\n"
    "       nimbrel-devservice admin --data DIR COMMAND [options]   (admin --help lists the commands)\n";

int usage(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "nimbrel-devservice: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

bool parse_int(const char* text, int min, int max, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Empty text and trailing characters are refused: for "80x" the parse stops at x, so *end is
    // not zero. A number too big for long comes back as the largest or smallest long, which the
    // range check refuses. out stays untouched on failure.
    if (!*text || *end || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::strcmp(argv[1], "admin") == 0)
            return nimbrel::devservice::run_admin_cli(argc - 1, argv + 1);
        nimbrel::devservice::ServeOptions options;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Steps i onto the value so the loop does not read it as an option; null when the
            // option came last.
            auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
            if (arg == "--help" || arg == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--data") {
                const char* v = value();
                if (!v || !*v) return usage("--data needs a folder");
                options.data_dir = v;
            } else if (arg == "--port") {
                const char* v = value();
                if (!v || !parse_int(v, 0, 65000, options.port)) return usage("--port needs a port number");
            } else if (arg == "--measure-ports") {
                const char* v = value();
                if (!v || !parse_int(v, 1, 16, options.measure_ports)) return usage("--measure-ports needs 1..16");
            } else if (arg == "--seed") {
                const char* v = value();
                if (!v || std::strcmp(v, "demo") != 0) return usage("--seed knows only 'demo'");
                options.seed_demo = true;
            } else if (arg == "--chunked") {
                options.chunked = true;
            } else {
                return usage("unknown argument '" + arg + "'");
            }
        }
        if (options.data_dir.empty()) return usage("--data DIR is required");
        return nimbrel::devservice::run_service(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel-devservice: %s\n", e.what());
        return 1;
    }
}
