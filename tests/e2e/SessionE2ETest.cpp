// Whole sessions on one machine: a real HostSession on the real environment, over the real
// listener on 127.0.0.1, with the test phone as peer and the fixture's Xvfb as the screen.
// What the phone records is decoded by ffprobe; what input did is read back from the X server.
// The tests share one pointer, keyboard focus and clipboard, so they run one at a time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <xkbcommon/xkbcommon-keysyms.h>

#include "LumetraCore/MacKey.hpp"
#include "LumetraNet/Tls/LumetraTLS.hpp"
#include "Platform/Cursor/Cursor.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/LoopbackSession.hpp"
#include "support/Settle.hpp"
#include "support/TempDir.hpp"
#include "support/TestDisplay.hpp"
#include "support/XTestWindow.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

// Owns the X clipboard with `text` through xclip, in the foreground, until destroyed.
class XclipOwner {
public:
    explicit XclipOwner(const std::string& text) {
        int in[2];
        if (::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            ::execlp("xclip", "xclip", "-selection", "clipboard", "-quiet", "-i", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        [[maybe_unused]] auto n = ::write(in[1], text.data(), text.size());
        ::close(in[1]);
    }
    ~XclipOwner() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;

private:
    pid_t pid_ = -1;
};

std::string xClipboard() { return commandLine("xclip -selection clipboard -o 2>/dev/null"); }

// The main display's size on the test server.
constexpr int screenW = 1280, screenH = 720;

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (useTestDisplay("xvfb_e2e").empty()) GTEST_SKIP() << "no test X server";
        ASSERT_TRUE(folder_.ok());
        // The host's files (display snapshots, connection log, pairings) stay in the test's folder.
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        ASSERT_TRUE(setScreenMode(screenW, screenH));
    }

    // A host on the loopback address and a phone that said hello and got its first frame.
    LoopbackPhone& startSession(msg::Hello hello = LoopbackPhone::hello({1178, 736, 2}), ssl_ctx_st* tls = nullptr,
                                const std::optional<LumetraTLS::Key>& key = {}) {
        host_ = std::make_unique<LoopbackHost>(tls);
        EXPECT_TRUE(host_->ok());
        auto phone = LoopbackPhone::connect(host_->port(), key);
        if (!phone) {
            ADD_FAILURE() << "cannot connect";
            std::abort();
        }
        phone->send(hello);
        EXPECT_TRUE(phone->waitFor(
            [&] { return phone->first<msg::VideoFrame>() != nullptr || phone->first<msg::Error>() != nullptr; }, 10s));
        auto error = phone->first<msg::Error>();
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        phone_.emplace(std::move(*phone));
        return *phone_;
    }

    TempDir folder_{"lumetra-e2e"};
    std::filesystem::path dir_ = folder_.path();
    std::unique_ptr<LoopbackHost> host_;
    std::optional<LoopbackPhone> phone_;  // goes before the host
};

TEST_F(SessionE2E, RecordedVideoDecodesAtTheAnnouncedSizeFromAKeyframe) {
    BusyPattern pattern(screenW, screenH, 30);  // so that frames after the key frame follow
    auto& phone = startSession();
    phone.drain(500ms);
    phone.send(msg::Bye{});
    ASSERT_GT(phone.all<msg::VideoFrame>().size(), 3u);

    ASSERT_FALSE(phone.all<msg::VideoFrame>().empty());
    EXPECT_TRUE(phone.all<msg::VideoFrame>().front()->isKeyframe);
    auto info = phone.last<msg::DisplayInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->displayWidthPt, float(screenW));
    EXPECT_EQ(info->displayHeightPt, float(screenH));

    auto file = dir_ / "session.h264";
    {
        phone::AnnexBRecorder recorder(file.string());
        for (auto& m : phone.received) {
            if (auto* f = std::get_if<msg::VideoFormat>(&m)) recorder.format(*f);
            if (auto* f = std::get_if<msg::VideoFrame>(&m)) {
                EXPECT_TRUE(recorder.frame(*f));
            }
        }
    }
    auto probe = nlohmann::json::parse(
        commandLine("ffprobe -v error -select_streams v:0 -show_entries frame=width,height,key_frame -of json '" +
            file.string() + "'"),
        nullptr, false);
    ASSERT_FALSE(probe.is_discarded());
    auto& frames = probe["frames"];
    ASSERT_EQ(frames.size(), phone.all<msg::VideoFrame>().size());
    EXPECT_EQ(frames[0]["key_frame"], 1);
    for (auto& f : frames) {
        EXPECT_EQ(f["width"], info->captureWidthPx);
        EXPECT_EQ(f["height"], info->captureHeightPx);
    }
}

TEST_F(SessionE2E, ThePhoneToolRecordsAPlayableStream) {
    BusyPattern pattern(screenW, screenH, 30);
    host_ = std::make_unique<LoopbackHost>();
    ASSERT_TRUE(host_->ok());
    auto file = dir_ / "tool.h264";
    auto out = commandLine(std::string(LUMETRA_BINARY_DIR) + "/tools/lumetra-phone/lumetra-phone connect 127.0.0.1:" +
                             std::to_string(host_->port()) + " --plain --viewport 1178 736 2 --seconds 1.5 --record '" +
                             file.string() + "'; echo exit $?");
    EXPECT_NE(out.find("helloAck version 5"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("exit 0")) << out;
    auto probe = nlohmann::json::parse(
        commandLine("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of json '" + file.string() + "'"),
        nullptr, false);
    ASSERT_FALSE(probe.is_discarded());
    ASSERT_GT(probe["frames"].size(), 3u);
    EXPECT_EQ(probe["frames"][0]["key_frame"], 1);
    EXPECT_EQ(host_->waitForClose(5s), std::optional<std::string>("client ended the session"));
}

TEST_F(SessionE2E, TlsSessionWithAPairedKeyStreams) {
    auto key = LumetraTLS::randomKey(LumetraTLS::randomID("dev-"));
    auto context = LumetraTLS::parameters({key});
    ASSERT_TRUE(context);
    auto& phone = startSession(LoopbackPhone::hello({1178, 736, 2}), context->native(), key);
    ASSERT_NE(phone.first<msg::HelloAck>(), nullptr);
    EXPECT_EQ(phone.first<msg::HelloAck>()->version, lumetraProtocolVersion);
    // The path and the display list come from reporters of their own, in no set order with the
    // first frame.
    ASSERT_TRUE(phone.waitForMessage<msg::PathInfo>());
    EXPECT_EQ(phone.first<msg::PathInfo>()->text, "本机测试");
    EXPECT_TRUE(phone.waitForMessage<msg::DisplayList>());
}

TEST_F(SessionE2E, PointerMovesAndClicksTheRealPointer) {
    XTestWindow window(100, 100, 600, 400);
    ASSERT_TRUE(window.ok());
    auto& phone = startSession(LoopbackPhone::hello({1178, 736, 2}, ClientCapabilities::localCursor));
    // Into the display's corner (the injector keeps the pointer on the captured display), then out.
    phone.send(msg::MouseMove{-5000, -5000});
    phone.send(msg::MouseMove{250, 180});
    EXPECT_TRUE(phone.waitFor([] { return xdotoolPointer() == std::pair(250, 180); }));
    EXPECT_EQ(xdotoolPointer(), std::pair(250, 180));
    phone.send(msg::MouseButton{MouseButton::left, true, 1});
    phone.send(msg::MouseButton{MouseButton::left, false, 1});
    EXPECT_TRUE(phone.waitFor([&] { return window.buttons().size() == 2; }));
    auto buttons = window.buttons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_TRUE(buttons[0].press);
    EXPECT_EQ(buttons[0].detail, 1);
    EXPECT_EQ(std::pair(int(buttons[0].x), int(buttons[0].y)), std::pair(150, 80));
    EXPECT_FALSE(buttons[1].press);
    // The cursor report follows, in fractions of the display.
    EXPECT_TRUE(phone.waitFor([&] {
        auto c = phone.last<msg::CursorPosition>();
        return c && c->appliedMoves == 2;
    }));
    auto cursor = phone.last<msg::CursorPosition>();
    ASSERT_NE(cursor, nullptr);
    EXPECT_FLOAT_EQ(cursor->x, 250.0f / screenW);
    EXPECT_FLOAT_EQ(cursor->y, 180.0f / screenH);

    // A phone that draws the cursor itself gets its image: a PNG at twice the point size.
    EXPECT_TRUE(phone.waitForMessage<msg::CursorImage>());
    auto image = phone.first<msg::CursorImage>();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->id, 1u);
    ASSERT_GT(image->png.size(), 24u);
    EXPECT_EQ(std::string(image->png.begin() + 1, image->png.begin() + 4), "PNG");
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(image->png[at]) << 24 | std::uint32_t(image->png[at + 1]) << 16 |
               std::uint32_t(image->png[at + 2]) << 8 | image->png[at + 3];
    };
    EXPECT_EQ(be32(16), std::uint32_t(image->widthPt * 2));  // IHDR width
    EXPECT_EQ(be32(20), std::uint32_t(image->heightPt * 2));
}

TEST_F(SessionE2E, KeysAndTextReachAnXWindow) {
    XTestWindow window(100, 100, 600, 400);
    ASSERT_TRUE(window.ok());
    auto& phone = startSession();
    struct Case {
        std::vector<Message> messages;
        std::string typed;
    };
    const std::vector<Case> cases = {
        {{msg::Key{MacKey::a, true, {}}, msg::Key{MacKey::a, false, {}}}, "a"},
        {{msg::Key{MacKey::a, true, KeyModifiers::shift}, msg::Key{MacKey::a, false, KeyModifiers::shift}}, "A"},
        {{msg::Key{MacKey::returnKey, true, {}}, msg::Key{MacKey::returnKey, false, {}}}, "<ret>"},
        {{msg::Text{"Grüße ✓\n世界"}}, "Grüße ✓<ret>世界"},
    };
    for (auto& c : cases) {
        window.clear();
        for (auto& m : c.messages) phone.send(m);
        auto typed = [&] {
            std::string text;
            for (auto& k : window.presses()) text += k.keysym == XKB_KEY_Return ? "<ret>" : k.text;
            return text;
        };
        EXPECT_TRUE(phone.waitFor([&] { return typed() == c.typed; })) << typed() << " for " << c.typed;
    }
}

// Several turns' worth of input sent at once: letters with and without Shift, a Shift the
// phone holds, Return, and text that needs keys bound for the moment; all of it arrives, in
// the order sent.
TEST_F(SessionE2E, ABurstOfKeysAndTextArrivesCompleteAndInOrder) {
    XTestWindow window(100, 100, 600, 400);
    ASSERT_TRUE(window.ok());
    auto& phone = startSession();
    const std::uint16_t letters[] = {MacKey::a, MacKey::s, MacKey::d, MacKey::f, MacKey::q, MacKey::w, MacKey::e,
                                     MacKey::r, MacKey::z, MacKey::x, MacKey::c, MacKey::v};
    const char names[] = "asdfqwerzxcv";
    std::vector<Message> burst;
    std::string expected;
    for (int i = 0; i < 400; ++i) {
        auto letter = std::size_t(i) % std::size(letters);
        bool shifted = i % 3 == 0, held = i % 7 == 0;
        KeyModifiers modifiers = shifted ? KeyModifiers::shift : KeyModifiers{};
        if (held) burst.push_back(msg::Key{MacKey::shift, true, {}});
        burst.push_back(msg::Key{letters[letter], true, modifiers});
        burst.push_back(msg::Key{letters[letter], false, modifiers});
        if (held) burst.push_back(msg::Key{MacKey::shift, false, {}});
        expected += shifted || held ? char(names[letter] - 'a' + 'A') : names[letter];
        if (i % 50 == 49) {
            burst.push_back(msg::Text{"中文€" + std::to_string(i) + "\n"});
            expected += "中文€" + std::to_string(i) + "<ret>";
        }
    }
    ASSERT_GT(burst.size(), 2 * HostSession::messagesPerTurn);
    auto typed = [&] {
        std::string text;
        for (auto& k : window.presses()) text += k.keysym == XKB_KEY_Return ? "<ret>" : k.text;
        return text;
    };
    for (auto& m : burst) ASSERT_TRUE(phone.send(m));
    EXPECT_TRUE(phone.waitFor([&] { return typed().size() >= expected.size(); }, 10s)) << typed();
    window.settle();
    EXPECT_EQ(typed(), expected);
    EXPECT_EQ(window.presses().size(), window.keys().size() - window.presses().size());  // nothing left down
}

TEST_F(SessionE2E, ClipboardTextCrossesBothWays) {
    XTestWindow window(100, 100, 600, 400);
    ASSERT_TRUE(window.ok());
    auto& phone = startSession();
    {
        // Copied on this computer: the phone hears of it.
        XclipOwner copied("copied here ✓");
        EXPECT_TRUE(phone.waitFor([&] {
            auto c = phone.last<msg::Clipboard>();
            return c && c->text == "copied here ✓";
        }));
    }
    // Pasted from the phone: on the X clipboard, and not sent back.
    phone.send(msg::PasteText{"from the phone", false});
    EXPECT_TRUE(phone.waitFor([] { return xClipboard() == "from the phone"; }));
    phone.send(msg::PasteText{"paste now", true});
    EXPECT_TRUE(phone.waitFor([] { return xClipboard() == "paste now"; }));
    EXPECT_TRUE(phone.waitFor([&] {
        auto presses = window.presses();
        return std::any_of(presses.begin(), presses.end(),
                           [](auto& k) { return k.keysym == XKB_KEY_v && (k.state & 4 /* Control */); });
    })) << "no Ctrl+V reached the window";
    phone.drain(1200ms);  // more than two polls of the bridge
    for (auto* c : phone.all<msg::Clipboard>()) EXPECT_EQ(c->text, "copied here ✓");
}

// The virtual display has 2 pixels per point: a local-cursor phone gets the cursor in its
// points, with the cursor's own pixels in the PNG.
TEST_F(SessionE2E, FollowModeStreamsAVirtualDisplaySizedForThePhoneAndByeRemovesIt) {
    auto monitors = [] { return commandLine("xrandr --listmonitors | head -1"); };
    auto before = monitors();
    auto hello = LoopbackPhone::hello({1178, 736, 2}, ClientCapabilities::localCursor);
    hello.display.mode = DisplayMode::followPhone;
    hello.display.density = 1.25f;
    auto& phone = startSession(hello);
    auto points = hello.display.virtualDisplayPoints(hello.viewport);
    ASSERT_TRUE(phone.waitForMessage<msg::DisplayInfo>());
    auto info = phone.first<msg::DisplayInfo>();
    EXPECT_EQ(info->displayWidthPt, float(points.width));
    EXPECT_EQ(info->displayHeightPt, float(points.height));
    EXPECT_NE(monitors(), before);
    auto display = SharedXDisplay::open();
    ASSERT_TRUE(display);
    auto x = CursorSource::open(*display);
    ASSERT_TRUE(x);
    auto pixels = x.value()->current();
    ASSERT_TRUE(pixels);
    // An image read before the stream moved onto the virtual display is in the main display's
    // points; the look changes with the display, so one in the virtual display's follows.
    EXPECT_TRUE(phone.waitFor([&] {
        auto image = phone.last<msg::CursorImage>();
        return image && image->widthPt == float(pixels->width) / 2;
    }));
    auto cursor = phone.last<msg::CursorImage>();
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->widthPt, float(pixels->width) / 2);
    EXPECT_EQ(cursor->heightPt, float(pixels->height) / 2);
    EXPECT_EQ(cursor->hotX, float(pixels->hotX) / 2);
    ASSERT_GT(cursor->png.size(), 24u);
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(cursor->png[at]) << 24 | std::uint32_t(cursor->png[at + 1]) << 16 |
               std::uint32_t(cursor->png[at + 2]) << 8 | cursor->png[at + 3];
    };
    EXPECT_EQ(be32(16), pixels->width);  // IHDR width
    EXPECT_EQ(be32(20), pixels->height);
    phone.send(msg::Bye{});
    ASSERT_TRUE(host_->waitForClose(5s));
    // Released at once after bye (on the display's queue, well inside the 20 s grace of a drop):
    // the screen is as it was.
    EXPECT_TRUE(test::waitUntil([&] { return monitors() == before; }, 3s));
    EXPECT_EQ(monitors(), before);
}

TEST_F(SessionE2E, ByeEndsTheSession) {
    auto& phone = startSession();
    phone.send(msg::Bye{});
    auto reason = host_->waitForClose(5s);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "client ended the session");
    EXPECT_EQ(host_->session()->endKind(), HostSession::EndKind::userEnded);
    EXPECT_TRUE(phone.waitFor([&] { return phone.closed(); }, 2s));
}

}  // namespace
