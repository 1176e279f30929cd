// The manager's rules (ownership, retries, pauses, delayed release) over a scripted backend;
// the RandR backend itself is exercised under Xorg in DisplaysXorgTest.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "LumetraHost/Displays/VirtualDisplayManager.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

struct Script {
    int refuseCreations = 0;  // the next N creations give nothing
    bool refuseApply = false;
    std::vector<std::optional<MirrorError>> mirrorResults;  // consumed in order; success once exhausted
    int creations = 0, mirrorCalls = 0, restores = 0;
    std::vector<std::pair<uint32_t, uint32_t>> applied;
    bool displayAlive = false;
};

class FakeDisplays final : public Displays {
public:
    explicit FakeDisplays(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    class Virtual final : public VirtualDisplay {
    public:
        explicit Virtual(std::shared_ptr<Script> s) : s_(std::move(s)) { s_->displayAlive = true; }
        ~Virtual() override { s_->displayAlive = false; }
        uint32_t displayID() const override { return 77; }
        bool applySettings(const VirtualDisplaySettings& settings) override {
            if (s_->refuseApply) return false;
            EXPECT_TRUE(settings.hiDPI);
            s_->applied.emplace_back(settings.modes.at(0).width, settings.modes.at(0).height);
            return true;
        }
        std::shared_ptr<Script> s_;
    };
    const std::string& displayName() const override { return name_; }
    std::vector<DisplayInfo> online() override { return {}; }
    uint32_t mainDisplayID() override { return 1; }
    Status<DisplayError> blackOut(uint32_t) override { return {}; }
    void restoreGamma() override {}
    std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& d) override {
        EXPECT_EQ(d.vendorID, 0x5A3C);
        EXPECT_EQ(d.name, "Lumetra");
        ++s_->creations;
        if (s_->refuseCreations > 0) {
            --s_->refuseCreations;
            return nullptr;
        }
        return std::make_unique<Virtual>(s_);
    }
    Status<MirrorError> mirrorOnlineDisplays(uint32_t onto, size_t maxDisplays) override {
        EXPECT_EQ(onto, 77u);
        EXPECT_EQ(maxDisplays, 16u);
        auto r = s_->mirrorCalls < int(s_->mirrorResults.size()) ? s_->mirrorResults[s_->mirrorCalls] : std::nullopt;
        ++s_->mirrorCalls;
        if (r) return fail(*r);
        return {};
    }
    void restoreArrangement() override { ++s_->restores; }

private:
    std::shared_ptr<Script> s_;
    std::string name_ = ":fake";
};

struct ManagerRules : ::testing::Test {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::mutex lines;
    std::vector<std::string> logged;
    ManualClock clock;
    std::shared_ptr<VirtualDisplayManager> vdm;

    void SetUp() override {
        Logger::setSinkForTesting([this](const LogRecord& r) {
            std::lock_guard<std::mutex> g(lines);
            if (r.category == "display") logged.emplace_back(r.message);
        });
        vdm = VirtualDisplayManager::create([s = script] { return std::make_unique<FakeDisplays>(s); }, clock);
    }
    void TearDown() override { Logger::setSinkForTesting({}); }

    // An answer that may still be due; `answered` turns true on the manager's queue.
    template <class T>
    struct Pending {
        std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
        bool answered() const { return value->has_value(); }
        T get() const { return value->value(); }
    };
    Pending<std::optional<uint32_t>> startAcquire(const std::string& owner, int w, int h) {
        Pending<std::optional<uint32_t>> p;
        vdm->queue().sync([&] { vdm->acquire(owner, w, h, [v = p.value](std::optional<uint32_t> id) { *v = id; }); });
        return p;
    }
    Pending<bool> startMirror(const std::string& owner, int attempts = 6) {
        Pending<bool> p;
        vdm->queue().sync([&] { vdm->mirrorPhysicalDisplays(owner, attempts, [v = p.value](bool ok) { *v = ok; }); });
        return p;
    }
    // Moves the clock on by `pause` until the answer comes; how many pauses it took.
    template <class T>
    size_t pausesUntilAnswered(const Pending<T>& p, Clock::Duration pause) {
        size_t pauses = 0;
        while (!p.answered() && pauses < 100) {
            clock.advance(pause - 1ms);
            EXPECT_FALSE(p.answered()) << "answered before the pause was over";
            clock.advance(1ms);
            ++pauses;
        }
        return pauses;
    }
    std::optional<uint32_t> acquire(const std::string& owner, int w, int h) {
        auto p = startAcquire(owner, w, h);
        EXPECT_TRUE(p.answered()) << "a display made at once answers at once";
        return p.answered() ? p.get() : std::nullopt;
    }
    bool mirror(const std::string& owner) {
        auto p = startMirror(owner);
        pausesUntilAnswered(p, 250ms);
        return p.get();
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(lines);
        size_t n = 0;
        for (auto& l : logged) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

}  // namespace

TEST_F(ManagerRules, SameSizeAppliesOnceAndNewSizeKeepsTheID) {
    EXPECT_EQ(acquire("A", 400, 800), 77u);
    EXPECT_EQ(acquire("A", 400, 800), 77u);
    EXPECT_EQ(acquire("A", 500, 900), 77u);
    std::vector<std::pair<uint32_t, uint32_t>> want{{400, 800}, {500, 900}};
    EXPECT_EQ(script->applied, want);
    EXPECT_EQ(script->creations, 1);
    EXPECT_EQ(count("virtual display 77 at 400x800 pt"), 1u);
}

TEST_F(ManagerRules, NewerOwnerTakesOverAndOlderReleasesDoNothing) {
    ASSERT_TRUE(acquire("A", 400, 800));
    vdm->release("A", 20.0);
    ASSERT_TRUE(acquire("B", 400, 800));
    vdm->queue().sync([&] { vdm->release("A"); });
    clock.advance(21s);
    EXPECT_TRUE(script->displayAlive);
    EXPECT_EQ(vdm->currentOwner(), "B");
    EXPECT_EQ(script->restores, 0);

    vdm->release("B", 20.0);
    clock.advance(19s);
    EXPECT_TRUE(script->displayAlive);
    clock.advance(1s);
    EXPECT_FALSE(script->displayAlive);
    EXPECT_EQ(script->restores, 1);
    EXPECT_EQ(vdm->currentOwner(), std::nullopt);
    EXPECT_EQ(count("virtual display removed, display arrangement restored"), 1u);

    vdm->queue().sync([&] { vdm->releaseCurrent(); });  // no owner: nothing
    EXPECT_EQ(script->restores, 1);
}

TEST_F(ManagerRules, CreationRetriesEightTimesThreeTenthsApart) {
    struct Case {
        int refusals;
        bool made;
        int creations;
        size_t pauses;
    } cases[] = {{3, true, 4, 3}, {7, true, 8, 7}, {8, false, 8, 8}, {100, false, 8, 8}};
    for (auto& c : cases) {
        SetUp();
        script->refuseCreations = c.refusals;
        auto pending = startAcquire("A", 400, 800);
        EXPECT_EQ(pausesUntilAnswered(pending, 300ms), c.pauses) << c.refusals;
        EXPECT_EQ(pending.get().has_value(), c.made) << c.refusals;
        EXPECT_EQ(script->creations, c.creations) << c.refusals;
        EXPECT_EQ(count("virtual display not created (attempt "), c.pauses);
        EXPECT_EQ(count("could not create virtual display"), c.made ? 0u : 1u);
        EXPECT_EQ(vdm->currentOwner(), "A");  // the owner is taken even when creation fails
        TearDown();
        script = std::make_shared<Script>();
        logged.clear();
    }
}

TEST_F(ManagerRules, RefusedModeDropsANewDisplayButKeepsAnExistingOne) {
    script->refuseApply = true;
    EXPECT_EQ(acquire("A", 400, 800), std::nullopt);
    EXPECT_FALSE(script->displayAlive);
    EXPECT_EQ(count("applySettings 400x800 failed"), 1u);

    script->refuseApply = false;
    ASSERT_EQ(acquire("A", 400, 800), 77u);
    script->refuseApply = true;
    EXPECT_EQ(acquire("A", 600, 800), 77u);
    EXPECT_TRUE(script->displayAlive);
    script->refuseApply = false;
    EXPECT_EQ(acquire("A", 600, 800), 77u);  // the refused size was never recorded
    EXPECT_EQ(script->applied.back(), std::make_pair(600u, 800u));
}

TEST_F(ManagerRules, MirroringRetriesAndStopsForAFormerOwner) {
    EXPECT_FALSE(mirror("A"));  // no display
    ASSERT_TRUE(acquire("A", 400, 800));
    EXPECT_FALSE(mirror("B"));
    EXPECT_EQ(script->mirrorCalls, 0);

    script->mirrorResults = {MirrorError::failed, MirrorError::failed, std::nullopt};
    auto pending = startMirror("A");
    EXPECT_EQ(pausesUntilAnswered(pending, 250ms), 2u);
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(count("mirroring attempt 1 failed: 1000"), 1u);
    EXPECT_TRUE(mirror("A"));  // already mirrored: no new transaction
    EXPECT_EQ(script->mirrorCalls, 3);

    ASSERT_TRUE(acquire("B", 400, 800));  // a new owner keeps the mirroring
    EXPECT_TRUE(vdm->isMirrored());
}

TEST_F(ManagerRules, MirroringGivesUpAfterTheLastAttempt) {
    ASSERT_TRUE(acquire("A", 400, 800));
    script->mirrorResults = std::vector<std::optional<MirrorError>>(10, MirrorError::failed);
    auto pending = startMirror("A");
    EXPECT_EQ(pausesUntilAnswered(pending, 250ms), 6u);
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(script->mirrorCalls, 6);
    EXPECT_EQ(count("could not mirror physical displays; the virtual display stays an extra screen"), 1u);
    EXPECT_FALSE(vdm->isMirrored());
}

TEST_F(ManagerRules, MirroringStopsWhenTheConnectionBroke) {
    ASSERT_TRUE(acquire("A", 400, 800));
    script->mirrorResults = {MirrorError::failed, MirrorError::connectionLost};
    auto pending = startMirror("A");
    EXPECT_EQ(pausesUntilAnswered(pending, 250ms), 1u);
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(script->mirrorCalls, 2);
    EXPECT_EQ(count("mirroring attempt 2 failed: 1001"), 1u);
    EXPECT_EQ(count("could not mirror physical displays; the virtual display stays an extra screen"), 1u);
}

TEST_F(ManagerRules, BetweenTriesTheQueueIsFreeAndLaterRequestsWaitTheirTurn) {
    script->refuseCreations = 2;
    auto first = startAcquire("A", 400, 800);
    EXPECT_FALSE(first.answered());
    EXPECT_EQ(vdm->currentOwner(), "A");  // the queue answers while the creation waits

    // Posted during the pauses, these run after the creation answered, in the order they came.
    auto mirrored = startMirror("A");
    vdm->queue().sync([&] { vdm->release("A"); });
    auto second = startAcquire("B", 500, 900);
    vdm->release("B", 1.0);
    EXPECT_FALSE(mirrored.answered());
    EXPECT_FALSE(second.answered());
    EXPECT_EQ(script->mirrorCalls, 0);

    EXPECT_EQ(pausesUntilAnswered(first, 300ms), 2u);
    EXPECT_EQ(first.get(), 77u);
    ASSERT_TRUE(mirrored.answered());
    EXPECT_TRUE(mirrored.get());
    // A's release removed the display, so B's acquire made a new one of its own size.
    ASSERT_TRUE(second.answered());
    EXPECT_EQ(second.get(), 77u);
    EXPECT_EQ(script->creations, 4);
    EXPECT_EQ(script->restores, 1);
    EXPECT_EQ(script->applied.back(), std::make_pair(500u, 900u));
    EXPECT_EQ(vdm->currentOwner(), "B");
    clock.advance(1s);
    EXPECT_FALSE(script->displayAlive);
    EXPECT_EQ(vdm->currentOwner(), std::nullopt);
}

TEST_F(ManagerRules, AManagerGoneBetweenTriesRestoresAndNeverAnswers) {
    script->refuseCreations = 100;
    auto pending = startAcquire("A", 400, 800);
    clock.advance(300ms);
    EXPECT_EQ(script->creations, 2);
    vdm.reset();
    EXPECT_EQ(script->restores, 1);  // a refused creation may have saved the arrangement
    clock.advance(10s);
    EXPECT_EQ(script->creations, 2);
    EXPECT_FALSE(pending.answered());
}
