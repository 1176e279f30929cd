// The session's parts on their own, each talking back to a link that records what it was given.
#include <gtest/gtest.h>

#include "Host/Session/SessionFakes.hpp"
#include "LumetraHost/Session/CursorReporter.hpp"
#include "LumetraHost/Session/DisplayListWatcher.hpp"
#include "LumetraHost/Session/PathReporter.hpp"
#include "LumetraHost/Session/VideoPipeline.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

class RecordingLink final : public SessionLink {
public:
    explicit RecordingLink(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
    void send(const Message& message, Connection::SendCompletion completion) override {
        lumetra::LockGuard g(lock);
        sent.push_back(message);
        complete(std::move(completion));
    }
    void sendFramed(Bytes frame, Connection::SendCompletion completion) override {
        lumetra::LockGuard g(lock);
        if (auto messages = decoder_.append(frame))
            for (auto& m : *messages) sent.push_back(std::move(m));
        complete(std::move(completion));
    }
    void fail(ErrorCode code, const std::string& message) override { failures.emplace_back(code, message); }
    void close(const std::string& reason) override { closes.push_back(reason); }

    // Completes the oldest held send.
    void releaseOne() {
        Connection::SendCompletion c;
        {
            lumetra::LockGuard g(lock);
            ASSERT_FALSE(held.empty());
            c = std::move(held.front());
            held.erase(held.begin());
        }
        queue_->async([c] { c(std::nullopt); });
    }
    template <class T>
    std::vector<T> sentOf() {
        lumetra::LockGuard g(lock);
        std::vector<T> out;
        for (auto& m : sent)
            if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
        return out;
    }

    lumetra::Mutex lock;
    std::vector<Message> sent LUMETRA_GUARDED_BY(lock);
    bool holdSends = false;
    std::vector<Connection::SendCompletion> held LUMETRA_GUARDED_BY(lock);
    std::vector<std::pair<ErrorCode, std::string>> failures;
    std::vector<std::string> closes;

private:
    void complete(Connection::SendCompletion completion) LUMETRA_REQUIRES(lock) {
        if (!completion) return;
        if (holdSends) return held.push_back(std::move(completion));
        queue_->async([completion] { completion(std::nullopt); });
    }
    std::shared_ptr<SerialQueue> queue_;
    FrameDecoder decoder_;
};

struct SessionParts : ::testing::Test {
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    std::shared_ptr<SerialQueue> session = SerialQueue::create("test.session", env->manualClock);
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(session);

    void drain(SerialQueue& part) {
        for (int i = 0; i < 4; ++i) {
            part.sync([] {});
            env->drainMain();
            session->sync([] {});
        }
    }
    // Ends a pipeline whose sends the link held, and lets the held ones go.
    void stopHolding(VideoPipeline& video) {
        session->sync([&] { video.stop(); });
        link->holdSends = false;
        lumetra::LockGuard g(link->lock);
        link->held.clear();
    }
    void advance(SerialQueue& part, Clock::Duration d, Clock::Duration step = 33ms) {
        for (Clock::Duration done{}; done < d; done += step) {
            env->manualClock.advance(step);
            drain(part);
        }
    }
};

// A key frame waits its turn: with the sends full it is held until one completes (a newer key
// frame replaces it), and the frames after it are dropped, since they need it. Frames dropped
// while no send completes make a full queue (a phone that stopped reading).
TEST_F(SessionParts, AKeyframeWaitsForAFreeSendAndANewerOneReplacesIt) {
    static_assert(VideoPipeline::maxQueuedVideoSends == 4);
    auto video = VideoPipeline::create(session, link, SessionEnvironment::of(env), HostConfig{}, "owner");
    session->sync([&] { video->start({1170, 2532, 3}, DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}, {}); });
    drain(*session);
    link->holdSends = true;
    auto frame = [&](bool key, std::uint64_t pts) { session->sync([&] { video->sendFrame(key, pts, Bytes(100, 7)); }); };
    auto sentPts = [&] {
        std::vector<std::uint64_t> out;
        for (auto& f : link->sentOf<msg::VideoFrame>()) out.push_back(f.ptsMicros);
        return out;
    };
    auto full = [&] { return session->syncResult([&] { return video->queueFullSince().has_value(); }); };
    frame(true, 1);
    for (std::uint64_t pts : {2, 3, 4}) frame(false, pts);  // four in flight
    EXPECT_FALSE(full());
    frame(true, 5);  // held; with no send completing since, the queue counts as full
    EXPECT_TRUE(full());
    frame(false, 6);  // dropped: it needs the held key frame
    frame(true, 7);   // replaces the held one
    EXPECT_EQ(sentPts(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    link->releaseOne();
    drain(*session);
    EXPECT_EQ(sentPts(), (std::vector<std::uint64_t>{1, 2, 3, 4, 7}));
    EXPECT_FALSE(full());
    frame(false, 8);  // four in flight again
    EXPECT_EQ(sentPts(), (std::vector<std::uint64_t>{1, 2, 3, 4, 7}));
    for (int i = 0; i < 4; ++i) link->releaseOne();
    drain(*session);
    frame(false, 9);  // still waiting for a key frame after the drop of 8
    frame(true, 10);
    frame(false, 11);
    EXPECT_EQ(sentPts(), (std::vector<std::uint64_t>{1, 2, 3, 4, 7, 10, 11}));
    auto counts = session->syncResult([&] { return video->takeCounts(); });
    EXPECT_EQ(counts.framesDropped, 4);  // 5 (replaced), 6, 8, 9
    stopHolding(*video);
}

// While two sends are in flight the encoder is asked to wait; a completion that makes room
// asks the streamer for the frame it skipped. A frame skipped while no send completes counts
// as dropped and makes a full queue.
TEST_F(SessionParts, WithTwoSendsInFlightTheEncoderWaitsAndRoomBringsTheSkippedFrame) {
    auto video = VideoPipeline::create(session, link, SessionEnvironment::of(env), HostConfig{}, "owner");
    session->sync([&] { video->start({1170, 2532, 3}, DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}, {}); });
    drain(*session);
    link->holdSends = true;
    auto mayEncode = env->video->callbacks.mayEncode;
    ASSERT_TRUE(mayEncode);
    auto frame = [&](bool key) { session->sync([&] { video->sendFrame(key, 1, Bytes(100, 7)); }); };
    auto full = [&] { return session->syncResult([&] { return video->queueFullSince().has_value(); }); };
    EXPECT_TRUE(mayEncode());
    frame(true);
    EXPECT_TRUE(mayEncode());
    frame(false);
    EXPECT_FALSE(mayEncode());
    env->video->callbacks.onDropped();  // the streamer skipped one
    drain(*session);
    EXPECT_TRUE(full());
    EXPECT_EQ(env->video->skippedEncodes, 0);
    link->releaseOne();
    drain(*session);
    EXPECT_TRUE(mayEncode());
    EXPECT_FALSE(full());
    EXPECT_EQ(env->video->skippedEncodes, 1);
    EXPECT_EQ(env->video->keyframeRequests, 0);  // nothing the encoder made was dropped
    auto counts = session->syncResult([&] { return video->takeCounts(); });
    EXPECT_EQ(counts.framesDropped, 1);
    EXPECT_EQ(counts.framesSent, 2);
    stopHolding(*video);
}

// After a drop one key frame is asked for, and asked for again a second later at the soonest:
// when none came, or when frames were dropped again after it went out.
TEST_F(SessionParts, AfterADropOneKeyframeIsAskedForAndTheNextNoSoonerThanASecondLater) {
    auto video = VideoPipeline::create(session, link, SessionEnvironment::of(env), HostConfig{}, "owner");
    session->sync([&] { video->start({1170, 2532, 3}, DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}, {}); });
    drain(*session);
    link->holdSends = true;
    auto frame = [&](bool key) { session->sync([&] { video->sendFrame(key, 1, Bytes(100, 7)); }); };
    frame(true);
    for (int i = 1; i < VideoPipeline::maxQueuedVideoSends; ++i) frame(false);
    for (int i = 0; i < 10; ++i) {
        frame(false);
        env->manualClock.advance(50ms);
    }
    EXPECT_EQ(env->video->keyframeRequests, 1);
    env->manualClock.advance(500ms);  // a second since the request, and no key frame came
    frame(false);
    EXPECT_EQ(env->video->keyframeRequests, 2);
    frame(false);
    EXPECT_EQ(env->video->keyframeRequests, 2);

    link->releaseOne();
    drain(*session);
    frame(true);   // sent
    frame(false);  // the sends are full: dropped, but the last request was just now
    EXPECT_EQ(env->video->keyframeRequests, 2);
    env->manualClock.advance(1s);
    frame(false);
    EXPECT_EQ(env->video->keyframeRequests, 3);
    stopHolding(*video);
}

// Past a megabyte (or two key frames' worth) of queued video nothing more is queued, key frames
// included; once half of it has drained a key frame is asked for, and the next one goes out.
TEST_F(SessionParts, VideoQueuedPastItsBoundWaitsForTheDrainAndAKeyframe) {
    auto video = VideoPipeline::create(session, link, SessionEnvironment::of(env), HostConfig{}, "owner");
    session->sync([&] { video->start({1170, 2532, 3}, DisplaySettings{DisplayMode::mirrorMain, 1.25f, 0}, {}); });
    drain(*session);
    ASSERT_EQ(env->video->made, 1);
    link->holdSends = true;
    auto frame = [&](bool key, std::size_t bytes) { session->sync([&] { video->sendFrame(key, 1, Bytes(bytes, 7)); }); };
    auto full = [&] { return session->syncResult([&] { return video->queueFullSince().has_value(); }); };

    frame(true, 400'000);
    frame(true, 400'000);
    EXPECT_FALSE(full());
    frame(true, 400'000);  // 1.2 MB would be queued
    frame(false, 100);     // waits for a key frame
    EXPECT_EQ(link->sentOf<msg::VideoFrame>().size(), 2u);
    EXPECT_TRUE(full());
    EXPECT_EQ(env->video->keyframeRequests, 0);

    link->releaseOne();  // 400 kB left: under half the bound
    drain(*session);
    EXPECT_EQ(env->video->keyframeRequests, 1);
    frame(false, 100);
    EXPECT_EQ(link->sentOf<msg::VideoFrame>().size(), 2u);
    frame(true, 400'000);
    EXPECT_EQ(link->sentOf<msg::VideoFrame>().size(), 3u);
    EXPECT_FALSE(full());
    auto counts = session->syncResult([&] { return video->takeCounts(); });
    EXPECT_EQ(counts.framesSent, 3);
    EXPECT_EQ(counts.framesDropped, 3);

    // A key frame larger than the megabyte raises the bound to two of them.
    link->releaseOne();
    link->releaseOne();
    drain(*session);
    frame(true, 900'000);
    frame(true, 700'000);
    EXPECT_EQ(link->sentOf<msg::VideoFrame>().size(), 5u);
    EXPECT_FALSE(full());
    stopHolding(*video);
}

TEST_F(SessionParts, CursorPositionAndImageAreSentWhenTheyChange) {
    auto image = [](std::uint64_t fingerprint) {
        SessionCursorImage i;
        i.fingerprint = fingerprint;
        i.widthPt = i.heightPt = 16;
        i.png = [] { return std::optional<Bytes>(Bytes{1, 2, 3}); };
        return i;
    };
    env->cursorImage = image(5);
    auto input = std::make_shared<FakeInput>(env->input);
    input->x = 250;
    input->y = 125;
    auto cursor = CursorReporter::create(env->manualClock, link, SessionEnvironment::of(env).displays,
                                         SessionEnvironment::of(env).devices, input, true);
    cursor->setDisplay(1);
    cursor->start();
    advance(cursor->queue(), 500ms);
    auto positions = link->sentOf<msg::CursorPosition>();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].x, 0.25f);
    EXPECT_EQ(positions[0].y, 0.25f);
    ASSERT_EQ(link->sentOf<msg::CursorImage>().size(), 1u);
    EXPECT_EQ(link->sentOf<msg::CursorImage>()[0].id, 1u);

    cursor->queue().sync([&] { input->x = 500; });
    {
        std::lock_guard g(env->lock);
        env->cursorImage = image(6);
    }
    advance(cursor->queue(), 300ms);
    ASSERT_EQ(link->sentOf<msg::CursorPosition>().size(), 2u);
    EXPECT_EQ(link->sentOf<msg::CursorPosition>()[1].x, 0.5f);
    ASSERT_EQ(link->sentOf<msg::CursorImage>().size(), 2u);
    EXPECT_EQ(link->sentOf<msg::CursorImage>()[1].id, 2u);

    // Without a captured display the pointer is not reported; stopped, nothing is.
    cursor->setDisplay(std::nullopt);
    cursor->queue().sync([&] { input->x = 750; });
    advance(cursor->queue(), 300ms);
    EXPECT_EQ(link->sentOf<msg::CursorPosition>().size(), 2u);
    cursor->setDisplay(1);
    cursor->stop();
    advance(cursor->queue(), 300ms);
    EXPECT_EQ(link->sentOf<msg::CursorPosition>().size(), 2u);
}

TEST_F(SessionParts, ThePathIsSentOnceAndAgainWhenItChanges) {
    struct Case {
        const char* name;
        std::string address;
        std::optional<std::string> fixed;
        std::vector<std::optional<std::string>> statuses;  // one per lookup
        std::vector<std::string> sent;
    } cases[] = {
        {"remote path", "100.64.0.2", "中继 (relay)", {"直连"}, {"中继 (relay)"}},
        {"off the tailnet", "127.0.0.1", std::nullopt, {"直连"}, {"本机测试"}},
        {"tailnet", "100.64.0.2", std::nullopt, {"直连", "直连", std::nullopt, "中继", "中继"}, {"直连", "中继"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link = std::make_shared<RecordingLink>(session);
        auto path = PathReporter::create(env->manualClock, link, SessionEnvironment::of(env).paths, c.address, c.fixed);
        path->start();
        advance(path->queue(), 1s, 100ms);
        for (const auto& status : c.statuses) {
            {
                std::lock_guard g(env->lock);
                env->tailscale = status;
            }
            advance(path->queue(), 5s, 500ms);
        }
        std::vector<std::string> sent;
        for (auto& p : link->sentOf<msg::PathInfo>()) sent.push_back(p.text);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(path->current(), c.sent.back());
        path->stop();
    }
}

TEST_F(SessionParts, TheDisplayListIsSentAtTheStartAndOnEveryChange) {
    auto watcher = DisplayListWatcher::create(env->manualClock, link, SessionEnvironment::of(env).displays);
    watcher->start();
    advance(watcher->queue(), 5s, 500ms);
    EXPECT_EQ(link->sentOf<msg::DisplayList>().size(), 1u);
    {
        std::lock_guard g(env->lock);
        env->signature = {1, 2};
    }
    advance(watcher->queue(), 5s, 500ms);
    EXPECT_EQ(link->sentOf<msg::DisplayList>().size(), 2u);
    watcher->stop();
    {
        std::lock_guard g(env->lock);
        env->signature = {1};
    }
    advance(watcher->queue(), 5s, 500ms);
    EXPECT_EQ(link->sentOf<msg::DisplayList>().size(), 2u);
}

}  // namespace
