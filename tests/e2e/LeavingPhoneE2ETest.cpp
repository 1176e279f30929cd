// The real lumetra-host program in its loopback test mode on the fixture's Xvfb, with a phone
// stand-in that writes raw frames: a phone that holds keys and buttons and sends long texts,
// then leaves (FIN, RST or bye) or keeps pinging. What reached the desktop is read back from the
// X server: the keys it has down, the pointer's buttons, and the presses a focused window got.
// The tests share the X server's keyboard and focus, so they run one at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraCore/MacKey.hpp"
#include "LumetraCore/Message.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "e2e/HostProgram.hpp"
#include "support/LoopbackSession.hpp"
#include "support/TestDisplay.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

constexpr int screenW = 1280, screenH = 720;
using Steady = std::chrono::steady_clock;

// A phone that speaks the wire format itself over a plain TCP connection: it writes frames from
// the test's thread and reads on a thread of its own (so the host's video never backs up), and
// can leave with a FIN or a RST.
class RawPhone {
public:
    explicit RawPhone(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{10, 0};  // a host that stops reading fails the write instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        reader_ = std::thread([this] { read(); });
    }
    ~RawPhone() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    RawPhone(const RawPhone&) = delete;
    RawPhone& operator=(const RawPhone&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const Message& message) {
        auto frame = framed(message);
        if (!frame) return false;
        for (std::size_t at = 0; at < frame->size();) {
            auto n = ::send(fd_, frame->data() + at, frame->size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += std::size_t(n);
        }
        return true;
    }
    // Leaves with a FIN, reading on (a close with unread bytes would be a RST).
    void finish() { ::shutdown(fd_, SHUT_WR); }
    // Leaves with a RST.
    void reset() {
        stop_ = true;
        reader_.join();
        linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

    bool saidHello(std::chrono::milliseconds limit = 10s) {
        msg::Hello hello = LoopbackPhone::hello({1178, 736, 2});
        if (!send(hello)) return false;
        return waitUntil([&] { return frames_ > 0; }, limit);
    }
    // When the pong of each ping id arrived.
    std::map<std::uint32_t, Steady::time_point> pongs() {
        LockGuard guard(lock_);
        return pongs_;
    }

private:
    void read() {
        FrameDecoder decoder;
        std::vector<std::uint8_t> buffer(1 << 16);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            auto messages = decoder.append(ByteView(buffer.data(), std::size_t(n)));
            if (!messages) return;
            for (auto& m : *messages) {
                if (std::holds_alternative<msg::VideoFrame>(m)) ++frames_;
                if (auto* pong = std::get_if<msg::Pong>(&m)) {
                    LockGuard guard(lock_);
                    pongs_[pong->id] = Steady::now();
                }
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> frames_{0};
    Mutex lock_;
    std::map<std::uint32_t, Steady::time_point> pongs_ LUMETRA_GUARDED_BY(lock_);  // written by the reader
    std::thread reader_;
};

// A text of `bytes` letters, which the test server's keymap has keys for.
std::string letters(std::size_t bytes) {
    std::string text(bytes, 'a');
    for (std::size_t i = 0; i < bytes; ++i) text[i] = char('a' + i % 26);
    return text;
}

class LeavingPhoneE2E : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = useTestDisplay("xvfb_leaving_phone");
        if (display_.empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(setScreenMode(screenW, screenH));
        port_ = freeTcpPort();
        home_.writeSettings({{"allowLoopbackForTesting", true}, {"rendezvous", false}, {"port", port_}});
        host_ = home_.startHost({{"DISPLAY", display_}, {"LUMETRA_TAILSCALE_DIRS", ""}});
        ASSERT_TRUE(host_->waitForOutput("listening on 127.0.0.1:" + std::to_string(port_)))
            << host_->output() << host_->errors();
    }
    void TearDown() override {
        if (!host_) return;
        host_->signal(SIGTERM);
        EXPECT_EQ(host_->exitCode(10s), 0) << host_->errors();
    }

    // The keys that reach `window` in the 500 ms after the session's end, as " press KEYSYM"
    // and " release KEYSYM"; "" for none. The piece under way at the end is typed to its end
    // before the session ends, and its keys and the releases may still be on their way here: a
    // round trip to the server and a pause read them first.
    static std::string keysAfterTheEnd(XTestWindow& window) {
        (void)window.keysDown();
        window.settle();
        const auto atEnd = window.keys().size();
        window.settle(500ms);
        const auto all = window.keys();
        std::string after;
        for (auto k = all.begin() + std::ptrdiff_t(std::min(atEnd, all.size())); k != all.end(); ++k)
            after += std::string(k->press ? " press " : " release ") + std::to_string(k->keysym);
        return after;
    }

    // Waits for the n-th "session ended" line; how long that took.
    std::optional<Steady::duration> waitForEnd(std::size_t n, std::chrono::milliseconds limit) {
        auto from = Steady::now();
        if (!waitUntil([&] { return home_.countLines("session ended after ") >= n; }, limit)) return std::nullopt;
        return Steady::now() - from;
    }

    std::string display_;
    HostHome home_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> host_;
};

}  // namespace

// A phone holds Control, Shift, Option, a letter and both main buttons, sends a text of a
// million letters and leaves while it is typed: the session ends at once, nothing more is
// typed, and nothing stays down.
TEST_F(LeavingPhoneE2E, APhoneThatLeavesDuringALongTextStopsTheTypingAndLetsGo) {
    XTestWindow window(100, 100, 600, 400);
    ASSERT_TRUE(window.ok());
    const auto keysBefore = window.keysDown();
    struct Case {
        const char* name;
        std::function<void(RawPhone&)> leave;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"FIN", [](RawPhone& p) { p.finish(); }, "client disconnected"},
        {"RST", [](RawPhone& p) { p.reset(); }, "receive failed"},
        {"bye", [](RawPhone& p) { p.send(msg::Bye{}); }, "client ended the session"},
    };
    std::size_t ended = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPhone phone(port_);
        ASSERT_TRUE(phone.ok());
        ASSERT_TRUE(phone.saidHello());
        window.clear();
        for (auto key : {MacKey::control, MacKey::shift, MacKey::option, MacKey::f})
            ASSERT_TRUE(phone.send(msg::Key{key, true, {}}));
        ASSERT_TRUE(phone.send(msg::MouseButton{MouseButton::left, true, 1}));
        ASSERT_TRUE(phone.send(msg::MouseButton{MouseButton::right, true, 1}));
        ASSERT_TRUE(phone.send(msg::Text{letters(1'000'000)}));
        ASSERT_TRUE(window.waitFor([&] { return window.presses().size() > 200; }, 10s));
        ASSERT_NE(window.pointerMask() & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3), 0);

        c.leave(phone);
        auto took = waitForEnd(++ended, 10s);
        ASSERT_TRUE(took) << "the session did not end";
        EXPECT_LT(*took, 3s);  // it used to go on for the whole text, over 20 seconds
        auto lines = home_.logLines();
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();

        // Everything let go of...
        EXPECT_TRUE(window.waitFor([&] { return window.keysDown() == keysBefore && window.pointerMask() == 0; }, 2s))
            << "mask " << window.pointerMask();
        // ...and nothing typed after the end.
        EXPECT_EQ(keysAfterTheEnd(window), "");
        EXPECT_LT(window.presses().size(), 500'000u);
    }
}

// While one long text is typed and another waits behind it, the phone is still heard: every
// ping is answered within a second, and its bye ends the session at once.
TEST_F(LeavingPhoneE2E, PingsAreAnsweredAndAByeActedOnWhileLongTextsWait) {
    XTestWindow window(100, 100, 600, 400);
    ASSERT_TRUE(window.ok());
    RawPhone phone(port_);
    ASSERT_TRUE(phone.ok());
    ASSERT_TRUE(phone.saidHello());
    ASSERT_TRUE(phone.send(msg::Text{letters(2 << 20)}));
    ASSERT_TRUE(phone.send(msg::Text{letters(2 << 20)}));
    ASSERT_TRUE(window.waitFor([&] { return !window.presses().empty(); }, 10s));
    std::map<std::uint32_t, Steady::time_point> pinged;
    for (std::uint32_t id = 1; id <= 10; ++id) {
        pinged[id] = Steady::now();
        ASSERT_TRUE(phone.send(msg::Ping{id, id}));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(waitUntil([&] { return phone.pongs().size() == pinged.size(); }, 3s));
    auto pongs = phone.pongs();
    for (auto& [id, at] : pinged) {
        ASSERT_TRUE(pongs.count(id)) << "no pong for ping " << id;
        EXPECT_LT(pongs[id] - at, 1s) << "ping " << id;
    }
    ASSERT_TRUE(phone.send(msg::Bye{}));
    auto took = waitForEnd(1, 10s);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 3s);
    EXPECT_NE(home_.logLines().back().find("client ended the session"), std::string::npos);
    EXPECT_EQ(keysAfterTheEnd(window), "");
}
