// The headless host's lines about the pairing it offered, on a store with the manual clock.
#include <gtest/gtest.h>

#include "LumetraHost/App/PairingNotices.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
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

// A phone that pairs again through the service keeps its id: its new pairing is said all the
// same, and the link it used up is not said to have expired.
TEST_F(PairingNoticesTest, APhonePairingAgainIsNamed) {
    const std::string hostID = "abcdefghijklmnopqrstuvwxya";
    Bytes phone(65, 1);
    phone[0] = 0x04;
    auto proof = [&](const Bytes& code) { return Rendezvous::pairingProof(code, hostID, KeyFingerprint::of(phone)); };
    auto store = PairingStore::create(configDir() / "paired-devices.json", clock, nullptr, &center);
    auto first = store->beginPairing();
    PairingNotices notices(*store, center, [this](const std::string& line) {
        LockGuard guard(lock);
        lines.push_back(line);
    });
    ASSERT_TRUE(store->pairRemote("Ben", phone, proof(first.code), hostID, std::nullopt));
    clock.advance(1s);
    auto second = store->beginPairing();
    ASSERT_TRUE(store->pairRemote("Ben again", phone, proof(second.code), hostID, std::nullopt));
    EXPECT_EQ(said(), (std::vector<std::string>{"phone paired: Ben", "phone paired: Ben again"}));
}

}  // namespace
