// QueuedInput against a recording input: order, text pieces, and the bound on waiting work.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "LumetraHost/Input/QueuedInput.hpp"
#include "LumetraHost/Input/TextSegments.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

struct Record {
    lumetra::Mutex lock;
    std::condition_variable_any changed;
    std::vector<std::string> events LUMETRA_GUARDED_BY(lock);
    bool gateOpen = true;  // while closed, key() waits
    std::chrono::milliseconds typeTime{0};  // how long each type() takes
    // While set, type() takes at most this many units and asks for the rest `retryIn` later.
    std::size_t typeLimit = 0;
    std::chrono::milliseconds retryIn{0};
    bool destroyed = false;
};

class RecordingInput final : public SessionInput {
public:
    explicit RecordingInput(std::shared_ptr<Record> r) : r_(std::move(r)) {}
    ~RecordingInput() override { note("destroyed"); }
    void moveBy(double dx, double dy) override { note("move " + std::to_string(int(dx)) + "," + std::to_string(int(dy))); }
    void moveAlong(const std::vector<MoveDelta>& moves) override { note(std::to_string(moves.size()) + " moves"); }
    void button(MouseButton, bool down, std::uint8_t) override { note(down ? "button down" : "button up"); }
    void scroll(double, double dy, ScrollPhase, MomentumPhase) override { note("scroll " + std::to_string(int(dy))); }
    void key(std::uint16_t code, bool down, KeyModifiers) override {
        lumetra::UniqueLock g(r_->lock);
        r_->changed.wait(g, [&] { return r_->gateOpen; });
        r_->events.push_back("key " + std::to_string(code) + (down ? " down" : " up"));
        r_->changed.notify_all();
    }
    Typed type(std::string text) override {
        std::chrono::milliseconds wait, retryIn;
        std::size_t limit;
        {
            lumetra::LockGuard g(r_->lock);
            wait = r_->typeTime;
            limit = r_->typeLimit;
            retryIn = r_->retryIn;
        }
        std::this_thread::sleep_for(wait);
        auto units = utf16(text);
        if (limit == 0 || units.size() <= limit) {
            note("type " + text);
            return {};
        }
        note("type " + text.substr(0, limit));  // ASCII only when limited
        return {limit, std::chrono::steady_clock::now() + retryIn};
    }
    void releaseAll() override { note("release"); }
    void flush() override { note("flush"); }
    void setConfinedDisplay(std::uint32_t) override {}
    Pointer pointerState() override { return {1, 2, 3}; }

private:
    void note(std::string e) {
        lumetra::LockGuard g(r_->lock);
        r_->events.push_back(std::move(e));
        r_->changed.notify_all();
    }
    std::shared_ptr<Record> r_;
};

class QueuedInputTest : public ::testing::Test {
protected:
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::unique_ptr<QueuedInput> input = std::make_unique<QueuedInput>(std::make_unique<RecordingInput>(record));

    // Waits until `last` has been applied, then destroys the input.
    std::vector<std::string> finish(const std::string& last) {
        {
            lumetra::UniqueLock g(record->lock);
            EXPECT_TRUE(record->changed.wait_for(g, 10s, [&]() LUMETRA_REQUIRES(record->lock) {
                return !record->events.empty() && record->events.back() == last;
            }));
        }
        input.reset();
        lumetra::LockGuard g(record->lock);
        return record->events;
    }
    void setGate(bool open) {
        lumetra::LockGuard g(record->lock);
        record->gateOpen = open;
        record->changed.notify_all();
    }
};

TEST_F(QueuedInputTest, EverythingArrivesInOrderAndTextInPiecesOfWholeCharacters) {
    // Characters that must not be cut: CR LF, a combining accent, a surrogate pair and a joined
    // emoji, placed across the places where 16-unit pieces would end.
    std::string text = "0123456789abcde\r\nfghijklmnopqrse\u0301tuvwxyz0123456\U0001F600"
                       "abcdefghijk\U0001F469\u200D\U0001F469\u200D\U0001F467 tail";
    input->key(1, true, {});
    input->moveBy(3, 4);
    input->moveAlong({{1, 1}, {2, 2}});
    input->type(text);
    input->button(MouseButton::left, true, 1);
    input->scroll(0, 7, ScrollPhase::changed, MomentumPhase::none);
    input->type("");
    input->type("short");
    input->key(1, false, {});
    input->releaseAll();
    input->flush();
    EXPECT_EQ(input->pointerState().appliedMoves, 3u);  // straight through
    auto events = finish("flush");

    // The long text's pieces, with the flushes between them, apart from the rest.
    auto isPiece = [&](std::size_t i) {
        return i < events.size() && events[i].starts_with("type ") && events[i] != "type short";
    };
    std::vector<std::string> pieces, rest;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (isPiece(i)) {
            pieces.push_back(events[i].substr(5));
        } else if (!(events[i] == "flush" && i > 0 && isPiece(i - 1) && isPiece(i + 1))) {
            rest.push_back(events[i]);
        }
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"key 1 down", "move 3,4", "2 moves", "button down", "scroll 7",
                                              "type short", "key 1 up", "release", "flush", "destroyed"}));
    std::string joined;
    for (auto& p : pieces) joined += p;
    EXPECT_EQ(joined, text);
    ASSERT_GT(pieces.size(), 4u);
    // Every piece ends where a character ends, and is at most 16 units unless one character is longer.
    auto units = utf16(text);
    std::set<std::size_t> ends;
    for (auto [begin, end] : graphemes(units)) ends.insert(end);
    std::size_t at = 0;
    for (auto& p : pieces) {
        auto pieceUnits = utf16(p).size();
        at += pieceUnits;
        EXPECT_TRUE(ends.count(at)) << "a piece ends inside a character at " << at;
        EXPECT_LE(pieceUnits, QueuedInput::textPieceUnits) << p;
    }
}

TEST_F(QueuedInputTest, WaitingWorkPastTheBoundHoldsUntilHalfOfItIsDone) {
    int resumed = 0;
    std::size_t doneAtResume = 0;
    auto resume = [&] {
        lumetra::LockGuard g(record->lock);
        ++resumed;
        doneAtResume = record->events.size();
    };
    EXPECT_FALSE(input->backlogged(resume));
    setGate(false);
    const std::size_t keys = QueuedInput::backlogLimit + 10;
    for (std::size_t i = 0; i < keys; ++i) input->key(2, i % 2 == 0, {});
    EXPECT_TRUE(input->backlogged(resume));
    setGate(true);
    {
        lumetra::UniqueLock g(record->lock);
        EXPECT_TRUE(record->changed.wait_for(g, 10s, [&]() LUMETRA_REQUIRES(record->lock) { return record->events.size() == keys; }));
    }
    auto events = finish(keys % 2 ? "key 2 down" : "key 2 up");
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(doneAtResume, keys - QueuedInput::backlogLimit / 2 + 1);
    EXPECT_EQ(events.size(), keys + 1);
}

TEST_F(QueuedInputTest, TextCountsByItsLength) {
    setGate(false);
    input->key(2, true, {});  // holds the queue
    input->type(std::string(QueuedInput::backlogLimit, 'a'));
    EXPECT_TRUE(input->backlogged([] {}));
    setGate(true);
    input->flush();
    auto events = finish("flush");
    std::string typed;
    for (auto& e : events)
        if (e.starts_with("type ")) typed += e.substr(5);
    EXPECT_EQ(typed, std::string(QueuedInput::backlogLimit, 'a'));
}

// A session that ends while a long text is still being typed: the typing stops soon after, and
// nothing that came after the text goes out, but the input is still let go of.
TEST_F(QueuedInputTest, EndingStopsALongTextAndWhatFollowsIt) {
    {
        lumetra::LockGuard g(record->lock);
        record->typeTime = 100ms;  // 100 pieces: 10 s
    }
    input->type(std::string(100 * QueuedInput::textPieceUnits, 'a'));
    input->key(3, true, {});
    input.reset();
    lumetra::LockGuard g(record->lock);
    ASSERT_FALSE(record->events.empty());
    EXPECT_EQ(record->events.back(), "destroyed");
    auto pieces = std::count_if(record->events.begin(), record->events.end(), [](auto& e) { return e.starts_with("type "); });
    EXPECT_LT(pieces, 100);
    EXPECT_EQ(std::count(record->events.begin(), record->events.end(), "key 3 down"), 0);
}

// The session is over: whatever waits is dropped at once, a text half typed (or waiting for its
// timer) included, and once discardPending() returns nothing of it is applied any more; the
// release, and input given after it, still go out, and the bound no longer holds anything.
TEST_F(QueuedInputTest, DiscardingDropsWhatWaitsAtOnceButStillLetsGo) {
    struct Case {
        const char* name;
        std::chrono::milliseconds typeTime;
        std::size_t typeLimit;
        std::chrono::milliseconds retryIn;
    };
    const Case cases[] = {{"typing", 20ms, 0, 0ms}, {"waiting for a key", 0ms, 4, 1h}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        record = std::make_shared<Record>();
        input = std::make_unique<QueuedInput>(std::make_unique<RecordingInput>(record));
        {
            lumetra::LockGuard g(record->lock);
            record->typeTime = c.typeTime;
            record->typeLimit = c.typeLimit;
            record->retryIn = c.retryIn;
        }
        input->type(std::string(100 * QueuedInput::textPieceUnits, 'a'));
        input->key(3, true, {});
        EXPECT_TRUE(input->backlogged([] {}));
        {
            lumetra::UniqueLock g(record->lock);
            ASSERT_TRUE(record->changed.wait_for(g, 10s, [&]() LUMETRA_REQUIRES(record->lock) {
                return !record->events.empty();
            }));
        }
        input->discardPending();
        std::size_t atDiscard;
        {
            lumetra::LockGuard g(record->lock);
            atDiscard = record->events.size();
        }
        EXPECT_FALSE(input->backlogged([] {}));
        input->releaseAll();
        input->key(5, true, {});
        auto events = finish("key 5 down");
        ASSERT_GE(events.size(), atDiscard);
        EXPECT_EQ(std::vector<std::string>(events.begin() + std::ptrdiff_t(atDiscard), events.end()),
                  (std::vector<std::string>{"release", "key 5 down", "destroyed"}));
        auto pieces = std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("type "); });
        EXPECT_LT(pieces, 20);
    }
}

// Text that has to wait for keys goes on at the time the input names, and everything after it
// waits behind it; the waiting text stays counted until it is typed.
TEST_F(QueuedInputTest, ATextThatWaitsForKeysKeepsLaterInputBehindIt) {
    {
        lumetra::LockGuard g(record->lock);
        record->typeLimit = 5;
        record->retryIn = 1ms;
        record->gateOpen = false;  // nothing is worked off before the bound is asked about
    }
    int resumed = 0;
    std::string text;
    for (std::size_t i = 0; i < QueuedInput::backlogLimit; ++i) text += char('a' + i % 26);
    input->key(1, true, {});
    input->type(text);
    input->key(1, false, {});
    input->type("tail");
    input->key(9, false, {});
    EXPECT_TRUE(input->backlogged([&] {
        lumetra::LockGuard g(record->lock);
        ++resumed;
    }));
    {
        lumetra::LockGuard g(record->lock);
        record->gateOpen = true;
        record->changed.notify_all();
    }
    auto events = finish("key 9 up");
    std::string typed;
    std::vector<std::string> rest;
    for (auto& e : events) {
        if (e.starts_with("type ") && e != "type tail") {
            typed += e.substr(5);
        } else if (e != "flush") {  // shown between pieces
            rest.push_back(e);
        }
    }
    EXPECT_EQ(typed, text);
    EXPECT_EQ(rest, (std::vector<std::string>{"key 1 down", "key 1 up", "type tail", "key 9 up", "destroyed"}));
    EXPECT_EQ(resumed, 1);
}

// The end does not wait out a text's timer: the text gets the end's grace and no more.
TEST_F(QueuedInputTest, EndingDuringATextsWaitCutsItAtTheGrace) {
    {
        lumetra::LockGuard g(record->lock);
        record->typeLimit = 4;
        record->retryIn = 1h;
    }
    input->type(std::string(100, 'a'));
    input->key(3, true, {});
    {
        lumetra::UniqueLock g(record->lock);
        ASSERT_TRUE(record->changed.wait_for(g, 10s, [&]() LUMETRA_REQUIRES(record->lock) { return !record->events.empty(); }));
    }
    input.reset();  // returns after the grace, not in an hour
    lumetra::LockGuard g(record->lock);
    std::string typed;
    for (auto& e : record->events)
        if (e.starts_with("type ")) typed += e.substr(5);
    EXPECT_LT(typed.size(), 100u);
    EXPECT_EQ(std::count(record->events.begin(), record->events.end(), "key 3 down"), 0);
    EXPECT_EQ(record->events.back(), "destroyed");
}

// Ended from a queue of the shared pool (a session's, at quit), the input is not waited for:
// what is in hand finishes later, and the wrapped input goes after it.
TEST_F(QueuedInputTest, EndingOnAPoolQueueDoesNotWaitForTheInput) {
    setGate(false);
    input->key(4, true, {});
    auto queue = SerialQueue::create("test.session");
    queue->sync([&] { input.reset(); });  // would hang here if it waited for the gate
    {
        lumetra::LockGuard g(record->lock);
        EXPECT_TRUE(record->events.empty());
    }
    setGate(true);
    lumetra::UniqueLock g(record->lock);
    EXPECT_TRUE(record->changed.wait_for(g, 10s, [&]() LUMETRA_REQUIRES(record->lock) { return record->events.size() == 2; }));
    EXPECT_EQ(record->events, (std::vector<std::string>{"key 4 down", "destroyed"}));
}

}  // namespace
