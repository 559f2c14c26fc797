// Points LOCALAPPDATA at a fresh temporary folder for the life of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace nimbrel::testing {

class TempHome {
  public:
    TempHome() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("nbl-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        const char* old = std::getenv("LOCALAPPDATA");
        if (old) old_ = old;
        had_old_ = old != nullptr;
        ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    }
    ~TempHome() {
        if (had_old_)
            ::setenv("LOCALAPPDATA", old_.c_str(), 1);
        else
            ::unsetenv("LOCALAPPDATA");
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
