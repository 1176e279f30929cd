#pragma once
// A phone's end of a connection under the test's control, and an environment that records what a
// session asks of the computer. Both speak the real wire format: what the session sends is
// decoded with the frame decoder.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Net/Connection.hpp"

namespace lumetra::test {

class FakeConnection final : public Connection {
public:
    struct Shared {
        std::mutex lock;
        std::shared_ptr<SerialQueue> queue;
        StateHandler onState;
        ReceiveHandler pendingReceive;
        std::deque<Bytes> incoming;
        bool ended = false;
        std::optional<std::string> receiveError;  // delivered once the incoming bytes are
        bool cancelled = false;
        bool holdSends = false;
        std::optional<std::string> identity;  // what the handshake proved
        std::optional<std::uint64_t> acknowledged;  // what the phone took, where told
        // The next connection started fails its TLS handshake.
        static inline std::atomic<bool> failTLSNext{false};
        std::vector<SendCompletion> heldCompletions;
        FrameDecoder decoder;
        std::vector<Message> sent;
        int sentAhead = 0;  // of them, sent ahead of waiting sends
    };
    explicit FakeConnection(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

    void start(std::shared_ptr<SerialQueue> queue, StateHandler onState) override {
        std::lock_guard g(s_->lock);
        s_->queue = std::move(queue);
        s_->onState = std::move(onState);
        auto q = s_->queue;
        auto handler = s_->onState;
        if (Shared::failTLSNext.exchange(false)) {
            q->async([handler] { handler(State::failed, Error{"bad record mac", true}); });
            return;
        }
        q->async([handler] { handler(State::ready, std::nullopt); });
    }
    void receive(std::size_t, std::size_t, ReceiveHandler handler) override {
        std::lock_guard g(s_->lock);
        if (s_->pendingReceive) {
            // One receive at a time, as Connection promises its users and asks of them.
            ADD_FAILURE() << "a second receive while one is outstanding";
            if (s_->queue) s_->queue->async([handler] { handler({}, false, Error{"receive outstanding", false}); });
            return;
        }
        s_->pendingReceive = std::move(handler);
        pump();
    }
    void send(Bytes data, SendCompletion completion) override {
        std::lock_guard g(s_->lock);
        if (s_->cancelled) {
            if (completion && s_->queue) s_->queue->async([completion] { completion(Error{"cancelled", false}); });
            return;
        }
        auto decoded = s_->decoder.append(data);
        if (decoded)
            for (auto& m : *decoded) s_->sent.push_back(std::move(m));
        if (!completion) return;
        if (s_->holdSends) {
            s_->heldCompletions.push_back(std::move(completion));
        } else if (s_->queue) {
            s_->queue->async([completion] { completion(std::nullopt); });
        }
    }
    void sendAhead(Bytes data, SendCompletion completion) override {
        {
            std::lock_guard g(s_->lock);
            ++s_->sentAhead;
        }
        send(std::move(data), std::move(completion));
    }
    void cancel() override {
        StateHandler handler;
        std::shared_ptr<SerialQueue> q;
        {
            std::lock_guard g(s_->lock);
            if (s_->cancelled) return;
            s_->cancelled = true;
            handler = s_->onState;
            q = s_->queue;
        }
        if (q && handler) q->async([handler] { handler(State::cancelled, std::nullopt); });
    }
    std::string remoteAddress() const override { return "127.0.0.1"; }
    std::optional<std::string> pskIdentity() const override {
        std::lock_guard g(s_->lock);
        return s_->identity;
    }
    std::optional<std::uint64_t> bytesAcknowledged() const override {
        std::lock_guard g(s_->lock);
        return s_->acknowledged;
    }

    // Test side.
    static void deliver(const std::shared_ptr<Shared>& s, Bytes bytes) {
        std::lock_guard g(s->lock);
        s->incoming.push_back(std::move(bytes));
        FakeConnection(s).pump();
    }
    static void endStream(const std::shared_ptr<Shared>& s) {
        std::lock_guard g(s->lock);
        s->ended = true;
        FakeConnection(s).pump();
    }
    static void failReceive(const std::shared_ptr<Shared>& s, std::string error) {
        std::lock_guard g(s->lock);
        s->receiveError = std::move(error);
        FakeConnection(s).pump();
    }
    static void releaseHeldSends(const std::shared_ptr<Shared>& s) {
        std::vector<SendCompletion> held;
        std::shared_ptr<SerialQueue> q;
        {
            std::lock_guard g(s->lock);
            held.swap(s->heldCompletions);
            q = s->queue;
        }
        for (auto& c : held) q->async([c] { c(std::nullopt); });
    }

private:
    // Called with the lock held.
    void pump() {
        if (!s_->pendingReceive || !s_->queue) return;
        if (s_->incoming.empty() && !s_->ended && !s_->receiveError) return;
        auto handler = std::move(s_->pendingReceive);
        s_->pendingReceive = nullptr;
        if (s_->incoming.empty() && s_->receiveError) {
            s_->queue->async([handler, e = Error{*s_->receiveError, false}] { handler({}, false, e); });
            return;
        }
        Bytes data;
        if (!s_->incoming.empty()) {
            data = std::move(s_->incoming.front());
            s_->incoming.pop_front();
        }
        bool complete = s_->incoming.empty() && s_->ended;
        s_->queue->async([handler, data = std::move(data), complete]() mutable { handler(std::move(data), complete, std::nullopt); });
    }
    std::shared_ptr<Shared> s_;
};

// A capture that does nothing until the test makes it deliver.
class FakeVideo final : public SessionVideo {
public:
    struct Record {
        std::mutex lock;
        int made = 0, started = 0, stopped = 0, keyframeRequests = 0, reconfigured = 0, skippedEncodes = 0;
        std::vector<std::int64_t> bitrates;
        std::vector<double> scales;
        std::vector<Viewport> viewports;  // of update()
        SessionVideoParameters lastParameters;
        Callbacks callbacks;  // of the latest streamer
        std::optional<StartError> failStartWith;
        bool holdStarts = false;  // starts complete when the test says
        std::vector<std::function<void(std::optional<StartError>)>> heldStarts;
    };
    FakeVideo(std::shared_ptr<Record> r) : r_(std::move(r)) {}
    void start(std::function<void(std::optional<StartError>)> done) override {
        std::optional<StartError> failure;
        {
            std::lock_guard g(r_->lock);
            r_->started++;
            failure = r_->failStartWith;
            if (r_->holdStarts) {
                r_->heldStarts.push_back(std::move(done));
                return;
            }
        }
        done(failure);
    }
    void stop() override { std::lock_guard g(r_->lock); r_->stopped++; }
    void update(const Viewport& v, bool) override {
        std::lock_guard g(r_->lock);
        r_->viewports.push_back(v);
    }
    void setScale(double s) override { std::lock_guard g(r_->lock); r_->scales.push_back(s); }
    void reconfigure() override { std::lock_guard g(r_->lock); r_->reconfigured++; }
    void requestKeyframe() override { std::lock_guard g(r_->lock); r_->keyframeRequests++; }
    void encodeSkipped() override { std::lock_guard g(r_->lock); r_->skippedEncodes++; }
    void setBitrate(std::int64_t b) override { std::lock_guard g(r_->lock); r_->bitrates.push_back(b); }

private:
    std::shared_ptr<Record> r_;
};

class FakeInput final : public SessionInput {
public:
    struct Record {
        std::mutex lock;
        std::vector<std::string> events;
        std::vector<std::size_t> flushes;  // how many events there were at each flush
        bool backlogged = false;
        std::function<void()> resume;  // kept while backlogged
        int releaseAll = 0;
        int discarded = 0;  // discardPending() calls, each before any releaseAll() after it
        int made = 0;
    };
    explicit FakeInput(std::shared_ptr<Record> r) : r_(std::move(r)) {}
    void moveBy(double dx, double dy) override {
        note("move " + std::to_string(int(dx)) + "," + std::to_string(int(dy)));
        moves_++;
    }
    void moveAlong(const std::vector<MoveDelta>& moves) override {
        if (moves.size() == 1) return moveBy(moves[0].dx, moves[0].dy);
        note(std::to_string(moves.size()) + " moves");
        moves_ += static_cast<std::uint32_t>(moves.size());
    }
    void button(MouseButton b, bool down, std::uint8_t) override { note(std::string("button ") + std::to_string(int(b)) + (down ? " down" : " up")); }
    void scroll(double, double, ScrollPhase, MomentumPhase) override { note("scroll"); }
    void key(std::uint16_t code, bool down, KeyModifiers m) override {
        note("key " + std::to_string(code) + (down ? " down" : " up") + " mods " + std::to_string(m.rawValue));
    }
    Typed type(std::string text) override {
        note("type " + text);
        return {};
    }
    void releaseAll() override { std::lock_guard g(r_->lock); r_->releaseAll++; }
    void discardPending() override {
        std::lock_guard g(r_->lock);
        if (r_->releaseAll == 0) r_->discarded++;
    }
    void flush() override {
        std::lock_guard g(r_->lock);
        r_->flushes.push_back(r_->events.size());
    }
    bool backlogged(const std::function<void()>& resume) override {
        std::lock_guard g(r_->lock);
        if (!r_->backlogged) return false;
        r_->resume = resume;
        return true;
    }
    void setConfinedDisplay(std::uint32_t) override {}
    Pointer pointerState() override { return {x, y, moves_}; }
    double x = 100, y = 100;

private:
    void note(std::string e) { std::lock_guard g(r_->lock); r_->events.push_back(std::move(e)); }
    std::shared_ptr<Record> r_;
    std::atomic<std::uint32_t> moves_{0};  // read by the cursor queue
};

class FakeEnvironment final : public SessionSystem,
                              public SessionDisplays,
                              public SessionDevices,
                              public SessionPairing,
                              public SessionPathLookup,
                              public SessionLiveActivity {
public:
    ManualClock manualClock;
    std::shared_ptr<FakeVideo::Record> video = std::make_shared<FakeVideo::Record>();
    std::shared_ptr<FakeInput::Record> input = std::make_shared<FakeInput::Record>();
    std::mutex lock;
    bool capture = true, inject = true;
    std::vector<std::string> logLines;
    std::vector<std::pair<std::string, double>> releases;  // owner, after
    std::optional<PairedDevice> pairing;
    std::optional<std::error_code> pairingNotSaved;  // with no pairing: the store could not write it
    std::string pairedIdentity;
    std::optional<std::uint32_t> virtualDisplay = 77;
    std::string clipboardText;
    int* clipboardWrites = nullptr;  // counts writes while set
    std::function<void(const std::string&)> clipboardChanged;

    Clock& clock() override { return manualClock; }
    bool screenCaptureAllowed() override { return capture; }
    bool inputInjectionAllowed() override { return inject; }
    std::string name = "test-host";
    std::string hostName() override { return name; }
    std::string computerName() override { return name; }
    void liveActivityInfo(LiveActivityService::PushEnvironment, std::function<void(msg::LiveActivityInfo)> done) override {
        auto answer = [done] { done({false, "", "test-host", "电脑正在准备推送频道"}); };
        {
            std::lock_guard g(lock);
            if (holdLiveActivityInfo) {
                heldLiveActivityInfo.push_back(answer);
                return;
            }
        }
        answer();
    }
    // While set, the Live Activity service's answers wait until the test runs them.
    bool holdLiveActivityInfo = false;
    std::vector<std::function<void()>> heldLiveActivityInfo;
    void liveActivityRegister(const std::string&, LiveActivityService::PushEnvironment, const msg::LiveActivityRegister&) override {}
    std::shared_ptr<void> keepDisplayAwake(const std::string&) override { return std::make_shared<int>(1); }
    void declareUserActivity(const std::string&) override {}
    // Display answers wait for the test when it holds them.
    bool holdDisplayAnswers = false;
    std::vector<std::function<void()>> heldDisplayAnswers;
    void acquireVirtualDisplay(const std::string&, std::int64_t, std::int64_t,
                               std::function<void(std::optional<std::uint32_t>)> done) override {
        std::lock_guard g(lock);
        if (holdDisplayAnswers) {
            heldDisplayAnswers.push_back([done, d = virtualDisplay] { done(d); });
            return;
        }
        done(virtualDisplay);
    }
    void waitForPixelWidth(std::uint32_t, std::int64_t, double, std::function<void()> done) override { done(); }
    void mirrorPhysicalDisplays(const std::string&, int, std::function<void(bool)> done) override { done(true); }
    void releaseCurrentVirtualDisplay(std::function<void()> done) override { done(); }
    void releaseVirtualDisplay(const std::string& owner, double after) override {
        std::lock_guard g(lock);
        releases.emplace_back(owner, after);
    }
    std::uint32_t captureDisplayID() override { return 1; }
    std::uint32_t mainDisplayID() override { return 1; }
    std::vector<std::uint32_t> onlineDisplays() override { return {1, 2}; }
    std::optional<DisplayBounds> displayBounds(std::uint32_t) override { return DisplayBounds{0, 0, 1000, 500}; }
    std::vector<std::uint64_t> signature{1};
    std::vector<std::uint64_t> displaySignature() override {
        std::lock_guard g(lock);
        return signature;
    }
    std::vector<DisplayDescriptor> displayDescriptors() override { return {DisplayDescriptor{1, "Screen", 1000, 500, true}}; }
    std::unique_ptr<SessionVideo> makeVideo(const SessionVideoParameters& p, SessionVideo::Callbacks c) override {
        std::lock_guard g(video->lock);
        video->made++;
        video->lastParameters = p;
        video->callbacks = std::move(c);
        return std::make_unique<FakeVideo>(video);
    }
    std::unique_ptr<SessionInput> makeInput() override {
        {
            std::lock_guard g(input->lock);
            input->made++;
        }
        return std::make_unique<FakeInput>(input);
    }
    std::unique_ptr<SessionClipboard> makeClipboard() override;
    std::optional<SessionCursorImage> cursorImage;  // what the cursor looks like now
    void currentCursor(std::optional<std::uint32_t>, std::function<void(std::optional<SessionCursorImage>)> done) override {
        std::optional<SessionCursorImage> image;
        {
            std::lock_guard g(lock);
            image = cursorImage;
        }
        main_->async([done, image] { done(image); });
    }
    void onMainQueue(std::function<void()> work) override { main_->async(std::move(work)); }
    Result<PairedDevice, PairingNotMade> confirmPairing(const std::string& identity, const std::string&) override {
        std::lock_guard g(lock);
        pairedIdentity = identity;
        if (pairing) return *pairing;
        return fail(PairingNotMade{pairingNotSaved});
    }
    void connectionLog(const std::string& line) override { std::lock_guard g(lock); logLines.push_back(line); }
    // The tailnet: its status is the path's text itself, none when the tool fails.
    std::optional<std::string> tailscale;
    void tailscaleStatus(double, std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> status;
        {
            std::lock_guard g(lock);
            status = tailscale;
        }
        done(status);
    }
    bool isTailscaleIPv4(const std::string& address) override { return address.rfind("100.", 0) == 0; }
    std::optional<std::string> describePath(const std::string& statusJSON, const std::string&) override {
        return statusJSON;
    }

    void drainMain() { main_->sync([] {}); }

private:
    std::shared_ptr<SerialQueue> main_ = SerialQueue::create("test.main", manualClock);
};

class FakeClipboard final : public SessionClipboard {
public:
    explicit FakeClipboard(FakeEnvironment& env) : env_(env) {}
    void start(std::function<void(const std::string&)> onChange) override { env_.clipboardChanged = std::move(onChange); }
    void write(const std::string& text) override {
        env_.clipboardText = text;
        if (env_.clipboardWrites) ++*env_.clipboardWrites;
    }
    void stop() override { env_.clipboardChanged = nullptr; }

private:
    FakeEnvironment& env_;
};

inline std::unique_ptr<SessionClipboard> FakeEnvironment::makeClipboard() { return std::make_unique<FakeClipboard>(*this); }

}  // namespace lumetra::test
