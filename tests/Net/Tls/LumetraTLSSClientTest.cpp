// The server context against OpenSSL's own command-line client, a peer we did not write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "LumetraCore/Hex.hpp"
#include "LumetraNet/Tls/LumetraTLS.hpp"
#include "Net/Tls/TLSServerPeer.hpp"

extern char** environ;

using namespace lumetra;
using LumetraTLS::Key;

namespace {

struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    int accept(int timeoutMs) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A child process with its stdin and its merged stdout and stderr on pipes.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;

    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << args[0];
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }

    // Everything the child writes until it closes its output or the deadline passes.
    std::string readAll(std::chrono::seconds limit) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) {
                ADD_FAILURE() << "the child did not finish in time";
                break;
            }
            char buffer[4096];
            ssize_t n = read(output, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        return text;
    }

    ~Child() {
        if (input >= 0) close(input);
        if (output >= 0) close(output);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Outcome {
    test::ServedConnection served;
    std::string clientOutput;
};

Outcome runSClient(const LumetraTLS::Context& server, const std::vector<std::string>& options) {
    signal(SIGPIPE, SIG_IGN);  // the client may be gone when we write to it
    Listener listener;
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port),
                                  "-quiet"};
    args.insert(args.end(), options.begin(), options.end());
    Child child(args);
    auto served = std::async(std::launch::async, [&] {
        int fd = listener.accept(20000);
        if (fd < 0) return test::ServedConnection{};
        return test::serveOne(server, fd, "pong from host\n");
    });
    const std::string line = "ping from phone\n";
    if (write(child.input, line.data(), line.size()) < 0) { /* the client already quit */ }
    Outcome outcome;
    outcome.clientOutput = child.readAll(std::chrono::seconds(30));
    outcome.served = served.get();
    return outcome;
}

const Key device{"dev-0123456789abcdef", *hexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")};
const std::string deviceHex = hexEncode(device.secret);
const Key pending{"pair-fedcba9876543210", Bytes(32, 0xAB)};

std::vector<std::string> psk(const std::string& identity, const std::string& secretHex) {
    return {"-psk_identity", identity, "-psk", secretHex};
}

}  // namespace

TEST(LumetraTLSWithSClient, RightKeysCarryDataBothWays) {
    auto server = LumetraTLS::parameters({pending, device});
    ASSERT_TRUE(server.ok()) << server.error();
    for (const Key& key : {pending, device}) {
        auto options = psk(key.identity, hexEncode(key.secret));
        options.insert(options.end(), {"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305"});
        auto outcome = runSClient(*server, options);
        EXPECT_TRUE(outcome.served.handshake) << outcome.clientOutput;
        EXPECT_EQ(outcome.served.identity, key.identity);
        EXPECT_EQ(outcome.served.cipher, "ECDHE-PSK-CHACHA20-POLY1305");
        EXPECT_EQ(outcome.served.received, "ping from phone\n");
        EXPECT_NE(outcome.clientOutput.find("pong from host"), std::string::npos) << outcome.clientOutput;
    }
}

TEST(LumetraTLSWithSClient, OtherClientsFail) {
    auto server = LumetraTLS::parameters({pending, device});
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        const char* note;
        std::vector<std::string> options;
        const char* clientSees;  // the alert the client reports
    };
    const std::vector<std::string> suite{"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"unknown identity", with(psk("dev-ffffffffffffffff", deviceHex), suite), "unknown psk identity"},
        {"identity in other case", with(psk("DEV-0123456789ABCDEF", deviceHex), suite), "unknown psk identity"},
        {"wrong secret", with(psk(device.identity, std::string(64, '7')), suite), "bad record mac"},
        {"TLS 1.3 only", with(psk(device.identity, deviceHex), {"-tls1_3"}), "protocol version"},
        {"another PSK suite only",
         with(psk(device.identity, deviceHex), {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"}), "handshake failure"},
        {"a certificate suite only",
         with(psk(device.identity, deviceHex), {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}), "handshake failure"},
        {"TLS 1.1", with(psk(device.identity, deviceHex), {"-tls1_1", "-cipher", "ECDHE-PSK-AES128-CBC-SHA@SECLEVEL=0"}),
         "protocol version"},
    };
    for (const auto& c : cases) {
        auto outcome = runSClient(*server, c.options);
        EXPECT_FALSE(outcome.served.handshake) << c.note;
        EXPECT_EQ(outcome.served.received, "") << c.note;
        EXPECT_EQ(outcome.clientOutput.find("pong from host"), std::string::npos) << c.note;
        EXPECT_NE(outcome.clientOutput.find(c.clientSees), std::string::npos) << c.note << ":\n" << outcome.clientOutput;
    }
}
