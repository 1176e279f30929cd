// The headless host's lines about the pairing it offered, on a store with the manual clock.
#include <gtest/gtest.h>

#include "LumetraHost/App/PairingNotices.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "support/Settle.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

class PairingNoticesTest : public test::TempHome {
protected:
    std::vector<std::string> said() {
        LockGuard guard(lock);
        return lines;
    }

    ManualClock clock;
    NotificationCenter center;
    Mutex lock;
    std::vector<std::string> lines LUMETRA_GUARDED_BY(lock);
};

TEST_F(PairingNoticesTest, NamesThePhoneThatPairedAndSaysWhenTheLinkExpired) {
    auto store = PairingStore::create(configDir() / "paired-devices.json", clock, nullptr, &center);
    auto first = store->beginPairing();
    PairingNotices notices(*store, center, [this](const std::string& line) {
        LockGuard guard(lock);
        lines.push_back(line);
    });
    ASSERT_TRUE(store->confirmPairing(first.key.identity, "Anna's phone\x1b[2J"));
    EXPECT_EQ(said(), std::vector<std::string>{"phone paired: Anna's phone\\x1b[2J"});

    // A link that runs out unused is said once, with what to do.
    (void)store->beginPairing();
    clock.advance(PairingStore::pendingLifetime + 1s);
    EXPECT_TRUE(test::waitUntil([&] { return said().size() == 2; }, 5s));
    EXPECT_EQ(said().back(), "the pairing link expired unused; start lumetra-host again for a new one");
    clock.advance(PairingStore::pendingLifetime + 1s);
    store->removeDevice(store->devices().front().id);
    EXPECT_EQ(said().size(), 2u);
}

}  // namespace
