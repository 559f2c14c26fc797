#pragma once

// Runs a command-line program to its end as a separate process, as a user runs it: standard input from a text
// (so it is not a terminal), standard output and error captured. Used for nimbrel-cli in integration tests.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "read_file.h"

namespace nimbrel::test_support {

struct CliRun {
    int exit_code = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// `program` with `args` and the caller's environment; the captured streams pass through files in `dir`.
inline CliRun run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, const std::string& input = "") {
    const auto in_path = dir / "cli.in", out_path = dir / "cli.out", err_path = dir / "cli.err";
    std::ofstream(in_path, std::ios::binary) << input;
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    CliRun r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

}  // namespace nimbrel::test_support
