#pragma once
// A systemctl stand-in (no user manager runs here): it appends its arguments (one per line, then
// "--") to a file, prints the answer and the error set for its verb (or the general ones) and
// exits with that verb's status. hold() makes the next is-enabled wait, answer already taken, until release().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/Settle.hpp"
#include "support/TempDir.hpp"

namespace lumetra::test {

class StandInSystemctl {
public:
    StandInSystemctl() {
        script = dir.path() / "systemctl";
        auto d = "'" + dir.string() + "/";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << d << "argv'; done\n"
                                 "echo -- >> " << d << "argv'\n"
                                 "answer=$(cat " << d << "answer.'\"$2\" 2>/dev/null || cat " << d << "answer' 2>/dev/null)\n"
                                 "status=$(cat " << d << "status.'\"$2\" 2>/dev/null || cat " << d << "status' 2>/dev/null || echo 0)\n"
                                 "if [ \"$2\" = is-enabled ] && rm " << d << "hold' 2>/dev/null; then read go < " << d << "fifo'; fi\n"
                                 "printf '%s\\n' \"$answer\"\n"
                                 "cat " << d << "error.'\"$2\" >&2 2>/dev/null || cat " << d << "error' >&2 2>/dev/null\n"
                                 "exit $status\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::mkfifo((dir.path() / "fifo").c_str(), 0600);
    }
    // The answer of every verb without one of its own.
    void answer(const std::string& text, int status = 0, const std::string& error = "") {
        std::ofstream(dir.path() / "answer") << text;
        std::ofstream(dir.path() / "status") << status;
        std::ofstream(dir.path() / "error") << error;
    }
    void answer(const std::string& verb, const std::string& text, int status, const std::optional<std::string>& error = {}) {
        std::ofstream(dir.path() / ("answer." + verb)) << text;
        std::ofstream(dir.path() / ("status." + verb)) << status;
        if (error) std::ofstream(dir.path() / ("error." + verb)) << *error;
    }
    void hold() { std::ofstream(dir.path() / "hold") << ""; }
    // Lets the held is-enabled answer; false when none is waiting within the time.
    bool release() {
        int fd = -1;
        waitUntil([&] {
            fd = ::open((dir.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        }, std::chrono::seconds(10));
        if (fd < 0) return false;
        bool written = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        return written;
    }
    std::string argv() const { return readText(dir.path() / "argv"); }
    size_t runs(const std::string& verb) const {
        size_t n = 0;
        auto all = "\n" + argv();
        for (auto at = all.find("\n--user\n" + verb + "\n"); at != std::string::npos; at = all.find("\n--user\n" + verb + "\n", at + 1)) ++n;
        return n;
    }

    TempDir dir{"lumetra-app-systemctl"};
    std::filesystem::path script;
};

}  // namespace lumetra::test
