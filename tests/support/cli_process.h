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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"

namespace nimbrel::test_support {

// execv/execve's argument array over `text`, which must outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& text) {
    std::vector<char*> out;
    for (auto& t : text)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` (the program first) with exactly the environment `env`, both output streams into `log`.
inline pid_t spawn_with_env(std::vector<std::string> argv, std::vector<std::string> env,
                            const std::filesystem::path& log) {
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The exit status once the process has ended within `limit` (128 for one ended by a signal); nullopt while it
// still runs.
inline std::optional<int> exit_status(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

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
    auto argv = c_strings(argv_text);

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
    auto argv = c_strings(argv_text);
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
