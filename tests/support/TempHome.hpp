#pragma once
// A fresh folder per test, with XDG_CONFIG_HOME and XDG_STATE_HOME pointing into it, removed
// afterwards; the system log's lines are captured meanwhile. Also small helpers for files,
// modes and outside programs.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Log/Log.hpp"
#include "support/Shell.hpp"
#include "support/TempDir.hpp"

namespace lumetra::test {

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("lumetra-server");
        ASSERT_TRUE(folder_->ok());
        root = folder_->path();
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        Logger::setSinkForTesting([this](const LogRecord& r) {
            std::lock_guard guard(logLock_);
            logLines_.emplace_back(r.message);
        });
    }
    void TearDown() override {
        Logger::setSinkForTesting({});
        folder_.reset();
    }

    std::filesystem::path configDir() const { return root / "config" / "Lumetra"; }

    static std::string readText(const std::filesystem::path& path) { return test::readText(path); }
    static void writeText(const std::filesystem::path& path, const std::string& text) { test::writeText(path, text); }
    static unsigned modeOf(const std::filesystem::path& path) { return test::modeOf(path); }

    // Whether a system log line containing `part` was written.
    bool logged(std::string_view part) {
        std::lock_guard guard(logLock_);
        for (const auto& line : logLines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    // Runs a shell command in the test folder: its exit status and standard output.
    std::pair<int, std::string> shell(const std::string& command) const {
        auto result = runCommand("cd '" + root.string() + "' && " + command);
        return {result.status, std::move(result.output)};
    }

    std::filesystem::path root;

private:
    std::optional<TempDir> folder_;
    std::mutex logLock_;
    std::vector<std::string> logLines_;
};

}  // namespace lumetra::test
