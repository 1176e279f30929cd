#include <nlohmann/json.hpp>

#include <atomic>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

const std::string kHostID = "abcdefghijklmnopqrstuvwxya";

Bytes phoneKey(std::uint8_t tag) {
    Bytes key(65, tag);
    key[0] = 0x04;
    return key;
}

class PairingStoreTest : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        observer = center.observe(std::string(pairingStoreDidChange), [this] { ++posts; });
        log = std::make_unique<ConnectionLog>(root / "state" / "Lumetra", clock);
    }
    void TearDown() override {
        observer.reset();
        TempHome::TearDown();
    }

    std::filesystem::path file() const { return configDir() / "paired-devices.json"; }
    std::shared_ptr<PairingStore> open() { return PairingStore::create(file(), clock, log.get(), &center); }

    // The proof a phone computes for its key with a code.
    static Bytes proofFor(const Bytes& code, const Bytes& publicKey) {
        return Rendezvous::pairingProof(code, kHostID, KeyFingerprint::of(publicKey));
    }
    std::string connectionLog() {
        log->lastLineAfterPending();  // every line written
        return readText(log->fileURL());
    }

    ManualClock clock;
    std::unique_ptr<ConnectionLog> log;
    std::atomic<int> posts{0};
    NotificationCenter center;
    NotificationCenter::Observer observer;
};

}  // namespace

TEST_F(PairingStoreTest, TailscalePairingBeforeExpirySurvivesARestart) {
    auto store = open();
    auto pending = store->beginPairing();
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(pending.key.identity.starts_with("pair-"));
    EXPECT_EQ(pending.key.identity.size(), 21u);
    EXPECT_EQ(pending.key.secret.size(), 32u);
    EXPECT_EQ(pending.code.size(), 32u);

    clock.advance(299s);
    auto device = store->confirmPairing(pending.key.identity, "Ada's phone");
    ASSERT_TRUE(device);
    EXPECT_EQ(posts, 2);
    EXPECT_TRUE(device->id.starts_with("dev-"));
    EXPECT_EQ(device->id.size(), 20u);
    EXPECT_EQ(device->key.size(), 32u);
    EXPECT_FALSE(device->publicKey);
    EXPECT_FALSE(store->confirmPairing(pending.key.identity, "again")) << "used up";
    EXPECT_EQ(modeOf(file()), 0600u);
    store.reset();

    auto reopened = open();
    ASSERT_EQ(reopened->devices().size(), 1u);
    auto loaded = reopened->devices()[0];
    EXPECT_EQ(loaded.id, device->id);
    EXPECT_EQ(loaded.name, "Ada's phone");
    EXPECT_EQ(loaded.key, device->key);
    EXPECT_LT(std::chrono::abs(loaded.pairedAt - device->pairedAt), 1ms);
    EXPECT_EQ(reopened->pskKeys(), (std::vector<LumetraTLS::Key>{{device->id, device->key}}));
    EXPECT_FALSE(reopened->pending()) << "a pending pairing is not kept on disk";
}

TEST_F(PairingStoreTest, ExpiredPendingPairingIsRefusedAndDroppedOnlyByItsOwnCheck) {
    auto store = open();
    auto first = store->beginPairing();
    clock.advance(200s);
    auto second = store->beginPairing();
    EXPECT_FALSE(store->confirmPairing(first.key.identity, "x")) << "replaced";

    clock.advance(101s);  // first's check (301 s) runs and must leave the second alone
    ASSERT_TRUE(store->pending());
    EXPECT_EQ(*store->pending(), second);
    EXPECT_EQ(posts, 2);

    clock.advance(198s);  // 299 s after the second began: still valid
    EXPECT_EQ(store->pskKeys(), std::vector<LumetraTLS::Key>{second.key});
    clock.advance(1s);  // 300 s: still present, but expired everywhere
    ASSERT_TRUE(store->pending());
    EXPECT_TRUE(store->pskKeys().empty());
    EXPECT_FALSE(store->confirmPairing(second.key.identity, "late"));
    EXPECT_FALSE(store->pairRemote("late", phoneKey(1), proofFor(second.code, phoneKey(1)), kHostID, std::nullopt));

    clock.advance(1s);  // its own check
    EXPECT_FALSE(store->pending());
    EXPECT_EQ(posts, 3);
    std::string log = connectionLog();
    EXPECT_NE(log.find("pairing started (" + first.key.identity + ")"), std::string::npos);
    EXPECT_NE(log.find("pairing key expired unused\n"), std::string::npos);
    EXPECT_EQ(log.find("pairing key expired unused"), log.rfind("pairing key expired unused")) << "logged once";
}

TEST_F(PairingStoreTest, RemotePairingWithCodeOrReviewSecret) {
    auto store = open();
    Bytes review = crypto::randomBytes(32);
    EXPECT_FALSE(store->pairRemote("p", phoneKey(1), proofFor(review, phoneKey(1)), kHostID, std::nullopt))
        << "no review secret and nothing pending";

    auto pending = store->beginPairing();
    auto byReview = store->pairRemote("Bob", phoneKey(1), proofFor(review, phoneKey(1)), kHostID, review);
    ASSERT_TRUE(byReview);
    EXPECT_TRUE(byReview->key.empty());
    EXPECT_EQ(byReview->publicKey, phoneKey(1));
    EXPECT_EQ(store->pending(), pending) << "the review secret leaves the pending pairing";

    Bytes wrong = proofFor(pending.code, phoneKey(2));
    wrong[31] ^= 1;
    EXPECT_FALSE(store->pairRemote("Eve", phoneKey(2), wrong, kHostID, review));
    EXPECT_FALSE(store->pairRemote("Eve", phoneKey(2), proofFor(pending.code, phoneKey(2)), "otherhost", review));

    auto byCode = store->pairRemote("Carol", phoneKey(2), proofFor(pending.code, phoneKey(2)), kHostID, review);
    ASSERT_TRUE(byCode);
    EXPECT_FALSE(store->pending()) << "the code pairs one phone";

    // Bob again with the same key: one record, new id, at the end.
    auto again = store->pairRemote("Bob 2", phoneKey(1), proofFor(review, phoneKey(1)), kHostID, review);
    ASSERT_TRUE(again);
    auto devices = store->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, byCode->id);
    EXPECT_EQ(devices[1].id, again->id);
    EXPECT_NE(again->id, byReview->id);

    EXPECT_EQ(store->deviceForFingerprint(KeyFingerprint::of(phoneKey(1)))->id, again->id);
    EXPECT_FALSE(store->deviceForFingerprint(KeyFingerprint::of(phoneKey(3))));
    EXPECT_TRUE(store->pskKeys().empty()) << "rendezvous phones have no pre-shared key";
}

TEST_F(PairingStoreTest, KeyTableAndRemoval) {
    auto store = open();
    auto p1 = store->beginPairing();
    auto tailscale = store->confirmPairing(p1.key.identity, "T");
    Bytes review(32, 7);
    auto remote = store->pairRemote("R", phoneKey(1), proofFor(review, phoneKey(1)), kHostID, review);
    auto p2 = store->beginPairing();
    EXPECT_EQ(store->pskKeys(),
              (std::vector<LumetraTLS::Key>{{tailscale->id, tailscale->key}, p2.key}));

    int before = posts;
    store->removeDevice("dev-0000000000000000");
    EXPECT_EQ(posts, before) << "unknown id: nothing posted";
    store->removeDevice(tailscale->id);
    EXPECT_EQ(posts, before + 1);
    EXPECT_EQ(store->devices().size(), 1u);
    EXPECT_EQ(open()->devices().size(), 1u);

    store->cancelPairing();
    store->cancelPairing();
    EXPECT_EQ(posts, before + 2) << "cancelling nothing posts nothing";
    EXPECT_NE(connectionLog().find("removed paired phone T (" + tailscale->id + ")"), std::string::npos);
    EXPECT_NE(connectionLog().find("paired R as " + remote->id + " through the rendezvous service"),
              std::string::npos);
}

TEST_F(PairingStoreTest, SaveMakesTheFile0600EvenIfItWasWider) {
    writeText(file(), "[]");
    ::chmod(file().c_str(), 0666);
    auto store = open();
    store->confirmPairing(store->beginPairing().key.identity, "x");
    EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(PairingStoreTest, OneBadEntryDoesNotCostTheOthers) {
    std::string good1 = R"({"id":"dev-0000000000000001","name":"A","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","pairedAt":10.5})";
    std::string noDate = R"({"id":"dev-0000000000000002","name":"B","key":""})";
    std::string badKey = R"({"id":"dev-0000000000000003","name":"C","key":"!!","pairedAt":1})";
    std::string good2 = R"({"name":"D","pairedAt":2,"publicKey":null,"key":"","id":"dev-0000000000000004","x":1})";
    const std::string original = "[" + good1 + "," + noDate + "," + badKey + ",7," + good2 + "]";
    writeText(file(), original);
    auto store = open();
    auto devices = store->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "dev-0000000000000001");
    EXPECT_EQ(devices[0].key, Bytes(32, 0));
    EXPECT_EQ(devices[0].pairedAt, Clock::WallTime(std::chrono::milliseconds(978307210500)));
    EXPECT_EQ(devices[1].id, "dev-0000000000000004");
    EXPECT_TRUE(logged("entry 1"));
    EXPECT_TRUE(logged("entry 2"));
    EXPECT_TRUE(logged("entry 3"));

    // A save keeps both good ones, and the file as it was (a phone is not lost unseen).
    store->confirmPairing(store->beginPairing().key.identity, "E");
    EXPECT_EQ(open()->devices().size(), 3u);
    EXPECT_EQ(readText(configDir() / "paired-devices.json.unreadable"), original);
    EXPECT_TRUE(logged("before dropping its unreadable entries"));
    store->removeDevice(devices[0].id);  // later saves keep no more copies
    EXPECT_FALSE(std::filesystem::exists(configDir() / "paired-devices.json.unreadable.2"));
}

// A second unreadable file keeps the first one's copy.
TEST_F(PairingStoreTest, UnreadableCopiesAreNumbered) {
    writeText(file(), "first");
    (void)open();
    writeText(file(), "second");
    (void)open();
    EXPECT_EQ(readText(configDir() / "paired-devices.json.unreadable"), "first");
    EXPECT_EQ(readText(configDir() / "paired-devices.json.unreadable.2"), "second");
}

TEST_F(PairingStoreTest, FileThatIsNotAnArrayIsMovedAside) {
    writeText(file(), R"({"devices": []})");
    auto store = open();
    EXPECT_TRUE(store->devices().empty());
    EXPECT_EQ(readText(configDir() / "paired-devices.json.unreadable"), R"({"devices": []})");
    EXPECT_TRUE(logged("paired-devices.json.unreadable"));
}

// Temporaries of a save that was killed hold device keys: they go at start, nothing else does.
TEST_F(PairingStoreTest, UnfinishedSavesAreRemovedAtStart) {
    std::filesystem::create_directories(configDir());
    const std::vector<std::string> stale{".paired-devices.json.0123456789ab", ".paired-devices.json.ffffffffffff"};
    const std::vector<std::string> kept{".paired-devices.json.unreadable", ".paired-devices.json.0123456789",
                                        "x.paired-devices.json.0123456789ab", ".host.json.0123456789ab",
                                        ".paired-devices.json.0123456789AB"};
    for (auto& name : stale) writeText(configDir() / name, "keys");
    for (auto& name : kept) writeText(configDir() / name, "other");
    std::filesystem::create_symlink("/dev/null", configDir() / ".paired-devices.json.aaaaaaaaaaaa");
    (void)open();
    for (auto& name : stale) EXPECT_FALSE(std::filesystem::exists(configDir() / name)) << name;
    for (auto& name : kept) EXPECT_TRUE(std::filesystem::exists(configDir() / name)) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(configDir() / ".paired-devices.json.aaaaaaaaaaaa"));
}

TEST(PairingStoreFormat, EncodesTheFileFormat) {
    PairingStore::Device remote{"dev-00000000000000aa", "Zoë", {}, Clock::WallTime(std::chrono::seconds(978307200 + 100)),
                                Bytes{1, 2, 3}};
    PairingStore::Device tailscale{"dev-00000000000000bb", "T", Bytes{0xFB, 0xFF}, Clock::WallTime(std::chrono::milliseconds(978307200250)),
                                   std::nullopt};
    std::string text = PairingStore::encodeDevices({remote, tailscale});
    auto json = nlohmann::json::parse(text);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
    EXPECT_EQ(json[0]["key"], "");
    EXPECT_EQ(json[0]["publicKey"], "AQID");
    EXPECT_EQ(json[0]["pairedAt"], 100.0);
    EXPECT_EQ(json[0]["name"], "Zoë");
    EXPECT_EQ(json[1]["key"], "+/8=");
    EXPECT_EQ(json[1]["pairedAt"], 0.25);
    EXPECT_FALSE(json[1].contains("publicKey"));
    EXPECT_EQ(PairingStore::decodeDevices(text), (std::vector<PairingStore::Device>{remote, tailscale}));
}
