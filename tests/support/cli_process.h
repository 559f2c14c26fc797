#pragma once

// Runs a command-line program to its end as a separate process, as a user runs it: standard input from a text
// (so it is not a terminal), standard output and error captured. Used for nimbrel-cli in integration tests.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// A program left running (an agent, say) until the test stops it.
struct RunningProgram {
    pid_t pid = -1;
    std::filesystem::path out, err;
};

inline RunningProgram start_program(const std::string& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& dir) {
    RunningProgram p{-1, dir / "cli.out", dir / "cli.err"};
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        int out = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

// Sends `signal` (none for 0) and waits at most `limit`; a program still running then is killed and reported
// with exit code -1, as is one that ended by a signal.
inline CliRun stop_program(const RunningProgram& p, int signal, std::chrono::seconds limit) {
    if (signal) kill(p.pid, signal);
    CliRun r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(p.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
    } else if (done == p.pid && WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    }
    r.out = slurp(p.out);
    r.err = slurp(p.err);
    return r;
}

}  // namespace nimbrel::test_support
