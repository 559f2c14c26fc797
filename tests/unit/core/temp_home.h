// Points LOCALAPPDATA at a fresh temporary folder for the life of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"

namespace nimbrel::testing {

// The variable belongs to the whole process, so nested instances must end in reverse order to
// restore the right value.
class TempHome {
  public:
    TempHome() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("nbl-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        const char* old = std::getenv("LOCALAPPDATA");
        // Copied, because the pointer from getenv may go stale once the variable is set.
        if (old) old_ = old;
        // Keeps an unset variable apart from an empty one, so that the destructor can unset it
        // again.
        had_old_ = old != nullptr;
        platform::set_env("LOCALAPPDATA", root_.string());
    }
    ~TempHome() {
        platform::set_env("LOCALAPPDATA", had_old_ ? std::optional<std::string>(old_) : std::nullopt);
        // With an error code, a folder that cannot be removed does not make the destructor throw.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "NimbrelAgent"; }

  private:
    std::filesystem::path root_;
    std::string old_;
    bool had_old_ = false;
};

}  // namespace nimbrel::testing
