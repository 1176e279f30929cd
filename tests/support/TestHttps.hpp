#pragma once
// HTTPS peers for tests: a test CA with a server certificate made by the openssl tool, nghttpd
// (HTTP/2, its -v log shows each request's headers) and a small Python HTTPS/1.1 stand-in that
// answers from a table. Each runs as a child of the test on 127.0.0.1 and an ephemeral port.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.hpp"

namespace lumetra::test {

// ca.pem, server.pem and server.key in `folder`; the server certificate is for `names` and 127.0.0.1.
struct TestCertificates {
    std::filesystem::path ca, certificate, key;
    bool ok = false;

    static TestCertificates make(const std::filesystem::path& folder, const std::vector<std::string>& names) {
        TestCertificates c{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
        std::string san = "subjectAltName=IP:127.0.0.1";
        for (const auto& n : names) san += ",DNS:" + n;
        std::ofstream(folder / "ext.cnf") << san << "\n";
        std::string d = "'" + folder.string() + "'";
        std::string cmd =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=LumetraTestCA && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj /CN=" + (names.empty() ? std::string("localhost") : names.front()) + " && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf";
        c.ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
        return c;
    }
};

// The port a process listens on with TCP over IPv4, found through /proc (nghttpd prints none).
inline std::optional<int> listeningPort(pid_t pid) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        s >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state != "0A") continue;
        for (const auto& i : inodes) {
            if (i == inode) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// A child program, stdout and stderr to `logFile`, killed (SIGTERM, then SIGKILL) at the end.
class ChildProgram {
public:
    ChildProgram(const std::vector<std::string>& argv, const std::filesystem::path& logFile) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int nul = ::open("/dev/null", O_RDONLY);
            ::dup2(nul, 0);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~ChildProgram() { stop(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// nghttpd serving `docroot` over TLS with HTTP/2 on 127.0.0.1; `log` holds its -v output.
class Nghttpd {
public:
    Nghttpd(const TestCertificates& certs, const std::filesystem::path& docroot, const std::filesystem::path& log)
        : log_(log),
          child_({"nghttpd", "-v", "--address=127.0.0.1", "-d", docroot.string(), "0", certs.key.string(),
                  certs.certificate.string()},
                 log) {
        for (int i = 0; i < 250 && !port_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            port_ = listeningPort(child_.pid()).value_or(0);
        }
    }
    int port() const { return port_; }
    std::string log() const { return readText(log_); }

private:
    std::filesystem::path log_;
    ChildProgram child_;
    int port_ = 0;
};

// The Python stand-in: routes from `routes` (a JSON file the test may rewrite between requests),
// every request appended to `requests` as one JSON line; plain HTTP when `plain`.
class HttpsStandIn {
public:
    HttpsStandIn(const TestCertificates& certs, const std::filesystem::path& routes,
                 const std::filesystem::path& requests, const std::filesystem::path& output, bool plain = false)
        : output_(output),
          child_({"python3", std::string(LUMETRA_SOURCE_DIR) + "/tests/support/https_standin.py",
                  plain ? "-" : certs.certificate.string(), plain ? "-" : certs.key.string(), routes.string(),
                  requests.string()},
                 output) {
        for (int i = 0; i < 250 && !port_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto text = readText(output_);
            if (text.find('\n') != std::string::npos) port_ = std::atoi(text.c_str());
        }
    }
    int port() const { return port_; }

private:
    std::filesystem::path output_;
    ChildProgram child_;
    int port_ = 0;
};

}  // namespace lumetra::test
