// InputInjector's rules over a recording poster and a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <thread>

#include "LumetraCore/MacKey.hpp"
#include "LumetraHost/Input/InputInjector.hpp"
#include "Platform/Events/sim/RecordingEventPoster.hpp"

using namespace lumetra;
using namespace std::chrono_literals;
using Kind = PostedEvent::Kind;

namespace {

struct PointerRead {
    EventPoint position;
    uint32_t appliedMoves;
};
PointerRead readPointer(InputInjector& injector) {
    auto p = injector.pointerState();
    return {{p.x, p.y}, p.appliedMoves};
}
void confine(InputInjector& injector, uint32_t display) {
    injector.setConfinedDisplay(display);
}

class InputInjectorTest : public ::testing::Test {
protected:
    InputInjectorTest() {
        auto recording = std::make_unique<RecordingEventPoster>();
        poster = recording.get();
        injector = std::make_unique<InputInjector>(std::move(recording), [this] { return displays; }, clock);
    }

    std::vector<EventPoint> movesTo() {
        std::vector<EventPoint> out;
        for (auto& e : poster->take()) {
            if (e.kind == Kind::move) out.push_back(e.point);
        }
        return out;
    }

    ManualClock clock;
    std::vector<InputInjector::DisplayBounds> displays;
    RecordingEventPoster* poster;  // owned by the injector
    std::unique_ptr<InputInjector> injector;
};

TEST_F(InputInjectorTest, MovesStartFromTheirOwnLastPointForAQuarterSecond) {
    poster->setPointerLocation(EventPoint{100, 100});
    injector->moveBy(10, 0);
    clock.advance(100ms);
    injector->moveBy(10, -5.5);  // the system still says (100, 100)
    EXPECT_EQ(readPointer(*injector).position, (EventPoint{120, 94.5}));
    clock.advance(250ms);
    EXPECT_EQ(readPointer(*injector).position, (EventPoint{100, 100}));
    injector->moveBy(1, 1);
    EXPECT_EQ(movesTo(), (std::vector<EventPoint>{{110, 100}, {120, 94.5}, {101, 101}}));
    EXPECT_EQ(readPointer(*injector).appliedMoves, 3u);
}

TEST_F(InputInjectorTest, APositionReadUnderTheLockBelongsToItsMoveCount) {
    poster->setPointerLocation(EventPoint{100, 0});
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread cursor([&] {
        while (!done) {
            auto read = readPointer(*injector);
            if (read.appliedMoves > 0 && read.position.x != 100 + read.appliedMoves) ++mismatches;
        }
    });
    for (int i = 0; i < 20000; ++i) injector->moveBy(1, 0);
    done = true;
    cursor.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(readPointer(*injector).position.x, 20100);
}

TEST_F(InputInjectorTest, MovesThatCannotBeAppliedAreCountedAndLeaveThePositionAlone) {
    poster->setPointerLocation(EventPoint{50, 50});
    injector->moveBy(std::nan(""), 1);
    injector->moveBy(1, INFINITY);
    poster->setFailing(true);
    injector->moveBy(10, 10);
    poster->setFailing(false);
    poster->setPointerLocation(std::nullopt);  // unreadable: (0, 0)
    injector->moveBy(3, 4);
    EXPECT_EQ(movesTo(), (std::vector<EventPoint>{{3, 4}}));
    EXPECT_EQ(readPointer(*injector).appliedMoves, 4u);
}

// Moves that came together are applied one after the other (so an edge stops each as it would
// alone) and counted each, but posted once.
TEST_F(InputInjectorTest, MovesThatCameTogetherArePostedOnceWhereTheyEnd) {
    displays = {{1, 0, 0, 1440, 900}};
    poster->setPointerLocation(EventPoint{100, 100});
    injector->moveAlong({{-5000, -5000}, {std::nan(""), 3}, {250, 180}});
    EXPECT_EQ(movesTo(), (std::vector<EventPoint>{{250, 180}}));
    EXPECT_EQ(readPointer(*injector).appliedMoves, 3u);
    EXPECT_EQ(readPointer(*injector).position, (EventPoint{250, 180}));
}

TEST_F(InputInjectorTest, MovesStayOnTheDisplays) {
    InputInjector::DisplayBounds left{1, 0, 0, 1440, 900}, right{2, 1440, 0, 1920, 1080};
    InputInjector::DisplayBounds empty{3, 5000, 0, 0, 0}, twin{4, 1440, 0, 1440, 900};
    InputInjector::DisplayBounds retina{5, 3360, 0, 2560, 1600, 2};
    struct Case {
        const char* what;
        std::vector<InputInjector::DisplayBounds> displays;
        std::optional<uint32_t> confined;
        EventPoint from, by, to;
    } cases[] = {
        {"confined", {left, right}, 1, {100, 100}, {1900, -105}, {1439, 0}},
        {"confined to a display that is gone: all displays", {left, right}, 9, {100, 100}, {100, 900}, {200, 899}},
        {"into the gap beside a display: its edge", {left, right}, {}, {1000, 850}, {10, 100}, {1010, 899}},
        {"into another display: unchanged", {left, right}, {}, {1400, 100}, {100, 900}, {1500, 1000}},
        {"from outside every display: the nearest", {left, right}, {}, {-100, 500}, {-10, 0}, {0, 500}},
        {"nearest by both axes", {left, right}, {}, {3500, 1200}, {1, 0}, {3359, 1079}},
        {"a tie keeps the earlier display", {left, twin}, {}, {1440, 950}, {0, 1}, {1439, 899}},
        {"empty displays do not count", {empty}, {}, {7000, 10}, {5, 5}, {7005, 15}},
        {"no displays", {}, {}, {-5, -5}, {-5, -5}, {-10, -10}},
        {"points on a display of scale 2", {left, right, retina}, {}, {3400, 100}, {10, -5.5}, {3420, 89}},
        {"the scale of the display the move starts on", {left, right, retina}, {}, {3350, 100}, {20, 0}, {3370, 100}},
        {"confined to a display of scale 2", {left, retina}, 5, {3400, 100}, {-100, 1}, {3360, 102}},
    };
    for (auto& c : cases) {
        displays = c.displays;
        InputInjector fresh(std::make_unique<RecordingEventPoster>(), [&] { return displays; }, clock);
        if (c.confined) confine(fresh, *c.confined);
        // Base: the last posted point, placed with a move the displays allow.
        auto saved = displays;
        displays.clear();
        fresh.moveBy(c.from.x, c.from.y);
        displays = saved;
        fresh.moveBy(c.by.x, c.by.y);
        EXPECT_EQ(readPointer(fresh).position, c.to) << c.what;
    }
}

TEST_F(InputInjectorTest, ButtonsGoOutAtThePointerWithTheirClickState) {
    poster->setPointerLocation(EventPoint{40, 30});
    struct Case {
        MouseButton button;
        uint8_t clickCount;
        EventButton posted;
        int clickState;
    } cases[] = {
        {MouseButton::left, 0, EventButton::left, 1},   {MouseButton::left, 1, EventButton::left, 1},
        {MouseButton::right, 2, EventButton::right, 2}, {MouseButton::middle, 3, EventButton::middle, 3},
    };
    for (auto& c : cases) {
        injector->button(c.button, true, c.clickCount);
        injector->button(c.button, false, c.clickCount);
        auto events = poster->take();
        ASSERT_EQ(events.size(), 2u);
        for (auto& e : events) {
            EXPECT_EQ(e.button, c.posted);
            EXPECT_EQ(e.clickState, c.clickState);
            EXPECT_EQ(e.point, (EventPoint{40, 30}));
        }
        EXPECT_TRUE(events[0].down);
        EXPECT_FALSE(events[1].down);
    }
    EXPECT_EQ(readPointer(*injector).appliedMoves, 0u);
}

TEST_F(InputInjectorTest, ScrollCarriesPartsOfAPixelUntilTheGestureEnds) {
    struct Step {
        double dx, dy;
        ScrollPhase phase;
        MomentumPhase momentum;
        int32_t wheelX, wheelY;
        EventScrollPhase posted;
    } steps[] = {
        {0, 0.4, ScrollPhase::changed, MomentumPhase::none, 0, 0, EventScrollPhase::changed},
        {0, 0.4, ScrollPhase::changed, MomentumPhase::none, 0, 0, EventScrollPhase::changed},
        {0, 0.4, ScrollPhase::changed, MomentumPhase::none, 0, 1, EventScrollPhase::changed},  // 0.2 stays
        {0, 0.4, ScrollPhase::ended, MomentumPhase::none, 0, 0, EventScrollPhase::ended},      // 0.6 dropped
        {0, 0.5, ScrollPhase::began, MomentumPhase::none, 0, 0, EventScrollPhase::began},
        {-0.6, 0, ScrollPhase::cancelled, MomentumPhase::none, 0, 0, EventScrollPhase::cancelled},
        {-0.6, 0, ScrollPhase::none, MomentumPhase::changed, 0, 0, EventScrollPhase::none},
        {-0.6, 2.5, ScrollPhase::none, MomentumPhase::changed, -1, 2, EventScrollPhase::none},
        {0, 0.7, ScrollPhase::none, MomentumPhase::ended, 0, 1, EventScrollPhase::none},  // 0.5 + 0.7
        {0, 0.7, ScrollPhase::changed, MomentumPhase::none, 0, 0, EventScrollPhase::changed},
        {1e12, -1e12, ScrollPhase::changed, MomentumPhase::none, INT32_MAX, INT32_MIN, EventScrollPhase::changed},
    };
    for (auto& s : steps) {
        injector->scroll(s.dx, s.dy, s.phase, s.momentum);
        auto events = poster->take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].wheelX, s.wheelX) << s.dx << "," << s.dy;
        EXPECT_EQ(events[0].wheelY, s.wheelY) << s.dx << "," << s.dy;
        EXPECT_EQ(events[0].phase, s.posted);
        EXPECT_EQ(static_cast<uint8_t>(events[0].momentum), static_cast<uint8_t>(s.momentum));
    }
    injector->scroll(std::nan(""), 1, ScrollPhase::changed, MomentumPhase::none);
    EXPECT_TRUE(poster->take().empty());
}

TEST_F(InputInjectorTest, KeysCarryTheHeldModifierKeysAndTheirOwn) {
    struct Step {
        uint16_t key;
        bool down;
        KeyModifiers modifiers;
        Kind kind;
        uint64_t flags;
    } steps[] = {
        {MacKey::shift, true, {}, Kind::flagsChanged, EventFlags::shift},
        {MacKey::a, true, {}, Kind::key, EventFlags::shift},
        {MacKey::a, false, {}, Kind::key, EventFlags::shift},
        {MacKey::c, true, KeyModifiers::command, Kind::key, EventFlags::shift | EventFlags::command},
        {MacKey::rightOption, true, {}, Kind::flagsChanged, EventFlags::shift | EventFlags::option},
        // Releasing a modifier key ignores the message's modifiers.
        {MacKey::shift, false, KeyModifiers::command, Kind::flagsChanged, EventFlags::option},
        {MacKey::rightOption, false, {}, Kind::flagsChanged, 0},
        {MacKey::capsLock, true, {}, Kind::flagsChanged, EventFlags::capsLock},
        {MacKey::capsLock, false, {}, Kind::flagsChanged, 0},
        {MacKey::leftArrow, true, KeyModifiers::function | KeyModifiers::control, Kind::key,
         EventFlags::function | EventFlags::control},
        {MacKey::v, true, KeyModifiers(uint8_t(0xC8)), Kind::key, EventFlags::command},  // unknown bits
    };
    for (auto& s : steps) {
        injector->key(s.key, s.down, s.modifiers);
        auto events = poster->take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, s.kind) << s.key;
        EXPECT_EQ(events[0].keyCode, s.key);
        EXPECT_EQ(events[0].down, s.down);
        EXPECT_EQ(events[0].flags, s.flags) << s.key;
    }
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverythingOnce) {
    poster->setPointerLocation(EventPoint{7, 8});
    injector->button(MouseButton::left, true, 1);
    injector->key(MacKey::shift, true, {});
    injector->key(MacKey::k, true, {});
    poster->take();
    injector->releaseAll();
    auto events = poster->take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::button);
    EXPECT_FALSE(events[0].down);
    EXPECT_EQ(events[0].clickState, 1);
    EXPECT_EQ(events[0].point, (EventPoint{7, 8}));
    EXPECT_EQ(events[1].kind, Kind::key);
    EXPECT_EQ(events[1].keyCode, MacKey::k);
    EXPECT_FALSE(events[1].down);
    EXPECT_EQ(events[2].kind, Kind::flagsChanged);
    EXPECT_EQ(events[2].keyCode, MacKey::shift);
    EXPECT_FALSE(events[2].down);
    EXPECT_EQ(events[2].flags, 0u);
    injector->releaseAll();
    EXPECT_TRUE(poster->take().empty());
}

TEST_F(InputInjectorTest, TextGoesOutInChunksWithReturnForLineBreaks) {
    auto run = [&](std::string_view text) {
        injector->type(std::string(text));
        std::vector<std::u16string> out;
        for (auto& e : poster->take()) {
            if (e.kind == Kind::text) out.push_back(e.text);
            if (e.kind == Kind::key && e.keyCode == MacKey::returnKey) out.push_back(e.down ? u"<ret" : u">");
        }
        return out;
    };
    using V = std::vector<std::u16string>;
    EXPECT_EQ(run("ab\ncd"), (V{u"ab", u"<ret", u">", u"cd"}));
    EXPECT_EQ(run("abcdefghijklmnopqrst"), (V{u"abcdefghijklmnop", u"qrst"}));
    EXPECT_EQ(run("a\r\nb"), (V{u"a", u"<ret", u">", u"b"}));
    EXPECT_EQ(run("a\rb"), (V{u"a\rb"}));
    EXPECT_EQ(run("\n\n"), (V{u"<ret", u">", u"<ret", u">"}));
    EXPECT_EQ(run(""), V{});
    // A character is never split: a pair beyond the 16th unit, a letter with its accent, a flag.
    EXPECT_EQ(run("abcdefghijklmno😀"), (V{u"abcdefghijklmno", u"😀"}));
    EXPECT_EQ(run("abcdefghijklmnoe\u0301"), (V{u"abcdefghijklmno", u"e\u0301"}));
    EXPECT_EQ(run("abcdefghijklm🇨🇳"), (V{u"abcdefghijklm", u"🇨🇳"}));
    std::string family = "👨‍👩‍👧‍👦";  // one character of 11 units
    EXPECT_EQ(run("x" + family + family), (V{u"x👨‍👩‍👧‍👦", u"👨‍👩‍👧‍👦"}));
    // One character longer than a chunk goes out alone.
    std::string longChar = "a";
    std::u16string longUnits = u"a";
    for (int i = 0; i < 20; ++i) longChar += "\u0301", longUnits += u'\u0301';
    EXPECT_EQ(run("xy" + longChar + "z"), (V{u"xy", longUnits, u"z"}));
    EXPECT_EQ(run("中\xff文"), (V{u"中\ufffd文"}));  // a bad byte becomes U+FFFD
    EXPECT_EQ(readPointer(*injector).appliedMoves, 0u);
}

}  // namespace
