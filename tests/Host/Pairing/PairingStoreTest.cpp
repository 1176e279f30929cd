#include <nlohmann/json.hpp>

#include <atomic>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Pairing/PairingStore.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "support/SmallDisk.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

const std::string kHostID = "abcdefghijklmnopqrstuvwxya";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t seen = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
    return seen;
}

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

    // Bob again with the same key: one record, at the end, under the name he gives now and the
    // id he had (his running sessions are judged by it).
    clock.advance(5s);
    auto again = store->pairRemote("Bob 2", phoneKey(1), proofFor(review, phoneKey(1)), kHostID, review);
    ASSERT_TRUE(again);
    auto devices = store->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, byCode->id);
    EXPECT_EQ(devices[1], *again);
    EXPECT_EQ(again->id, byReview->id);
    EXPECT_EQ(again->name, "Bob 2");
    EXPECT_GT(again->pairedAt, byReview->pairedAt);
    auto saved = open()->devices();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].id, byReview->id) << "as saved";
    // A new key is a new phone, whatever its name.
    auto other = store->pairRemote("Bob 2", phoneKey(3), proofFor(review, phoneKey(3)), kHostID, review);
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, again->id);
    EXPECT_EQ(store->devices().size(), 3u);

    EXPECT_EQ(store->deviceForFingerprint(KeyFingerprint::of(phoneKey(1)))->id, again->id);
    EXPECT_FALSE(store->deviceForFingerprint(KeyFingerprint::of(phoneKey(4))));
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
    ASSERT_TRUE(store->confirmPairing(store->beginPairing().key.identity, "x"));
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
    // For the connection log, once the host has started.
    EXPECT_EQ(store->loadProblems(),
              std::vector<std::string>{file().string() + ": skipped 3 paired phone entries that could not be read; the next "
                                                          "save keeps the file as it is in paired-devices.json.unreadable"});

    // A save keeps both good ones, and the file as it was (a phone is not lost unseen).
    ASSERT_TRUE(store->confirmPairing(store->beginPairing().key.identity, "E"));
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
    EXPECT_EQ(store->loadProblems(),
              std::vector<std::string>{file().string() + " is not a JSON array; moved it to " + file().string() +
                                       ".unreadable and starting with no paired phones"});
    EXPECT_TRUE(open()->loadProblems().empty());  // nothing to say of a file that is not there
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

// The settings folder on a small disk of its own that the user's system filled up or mounted
// read-only after the host started.
enum class Broken { full, readOnly };

class PairingStoreDiskTest : public PairingStoreTest, public ::testing::WithParamInterface<std::tuple<bool, Broken>> {
protected:
    void SetUp() override {
        PairingStoreTest::SetUp();
        disk.emplace(root / "disk");
        if (!disk->ok()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own";
    }
    void TearDown() override {
        disk.reset();
        PairingStoreTest::TearDown();
    }
    std::filesystem::path diskFile() const { return disk->folder() / "paired-devices.json"; }
    std::shared_ptr<PairingStore> openOnDisk() { return PairingStore::create(diskFile(), clock, log.get(), &center); }
    void breakDisk(Broken how) { ASSERT_TRUE(how == Broken::full ? disk->fill() : disk->setReadOnly(true)); }
    void healDisk(Broken how) {
        if (how == Broken::full) disk->free();
        else ASSERT_TRUE(disk->setReadOnly(false));
    }
    static std::errc errorOf(Broken how) {
        return how == Broken::full ? std::errc::no_space_on_device : std::errc::read_only_file_system;
    }
    static std::vector<std::string> ids(const std::vector<PairingStore::Device>& devices) {
        std::vector<std::string> out;
        for (const auto& d : devices) out.push_back(d.id);
        return out;
    }

    std::optional<test::SmallDisk> disk;
    std::uint64_t seen = 0;
};

// {pair, remove} x {full disk, read-only folder}: what the store says, what it holds meanwhile,
// and what a store started again on the same folder finds, before and after the disk is fixed.
TEST_P(PairingStoreDiskTest, AFailedSaveIsSaidAndNothingIsLost) {
    const auto [pairing, how] = GetParam();
    const std::string reason = std::make_error_code(errorOf(how)).message();
    Bytes review(32, 9);
    auto store = openOnDisk();
    auto tailscale = store->confirmPairing(store->beginPairing().key.identity, "T");
    auto remote = store->pairRemote("R", phoneKey(1), proofFor(review, phoneKey(1)), kHostID, review);
    ASSERT_TRUE(tailscale && remote);
    const auto before = store->devices();
    (void)store->saveNoticesAfter(seen);

    if (pairing) {
        auto pending = store->beginPairing();
        const auto keys = store->pskKeys();
        const int postsBefore = posts;
        breakDisk(how);

        auto confirmed = store->confirmPairing(pending.key.identity, "New");
        ASSERT_FALSE(confirmed);
        ASSERT_TRUE(confirmed.error().notSaved);
        EXPECT_EQ(*confirmed.error().notSaved, errorOf(how));
        // R pairing again with the pending code: its old record stays.
        auto again = store->pairRemote("R again", phoneKey(1), proofFor(pending.code, phoneKey(1)), kHostID, std::nullopt);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().notSaved, std::make_error_code(errorOf(how)));
        EXPECT_EQ(store->devices(), before);
        EXPECT_EQ(store->pending(), pending) << "not used up";
        EXPECT_EQ(store->pskKeys(), keys);
        EXPECT_EQ(posts, postsBefore) << "nothing changed";
        auto notices = store->saveNoticesAfter(seen);
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].kind, PairingStore::SaveNotice::Kind::pairingNotSaved);
        EXPECT_EQ(notices[0].deviceName, "New");
        EXPECT_EQ(notices[1].deviceName, "R again");
        EXPECT_EQ(notices[1].error, errorOf(how));
        EXPECT_NE(connectionLog().find("could not save the pairing of New: cannot save " + diskFile().string() + ": " +
                                       reason + "; the phone is not paired, and the pairing link stays valid"),
                  std::string::npos)
            << connectionLog();
        EXPECT_EQ(ids(openOnDisk()->devices()), ids(before)) << "a restarted host has neither";

        // The user frees the disk and tries the same link again.
        healDisk(how);
        auto retried = store->confirmPairing(pending.key.identity, "New");
        ASSERT_TRUE(retried);
        EXPECT_FALSE(store->pending());
        auto reopened = openOnDisk();
        EXPECT_EQ(reopened->devices().back(), *retried);
        EXPECT_EQ(reopened->devices().size(), 3u);
        EXPECT_EQ(modeOf(diskFile()), 0600u);
        return;
    }

    breakDisk(how);
    store->removeDevice(tailscale->id);
    // It holds while the host runs: the key is gone from the listener's table.
    EXPECT_EQ(ids(store->devices()), std::vector<std::string>{remote->id});
    EXPECT_TRUE(store->pskKeys().empty());
    EXPECT_EQ(ids(store->unsavedRemovals()), std::vector<std::string>{tailscale->id});
    auto notices = store->saveNoticesAfter(seen);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, PairingStore::SaveNotice::Kind::removalNotSaved);
    EXPECT_EQ(notices[0].deviceName, "T");
    EXPECT_EQ(notices[0].error, errorOf(how));
    const std::string removedLine = "removed paired phone T (" + tailscale->id + ") in memory only: cannot save " +
                                    diskFile().string() + ": " + reason +
                                    "; after a restart of the host the phone could connect again until the removal "
                                    "is saved (retrying every 30 s)";
    EXPECT_NE(connectionLog().find(removedLine), std::string::npos) << connectionLog();
    // As said: a host started now would let the phone in again.
    EXPECT_EQ(ids(openOnDisk()->devices()), ids(before));

    // The retry keeps failing quietly while the reason stays the same.
    clock.advance(PairingStore::saveRetryInterval);
    EXPECT_EQ(connectionLog().find("still cannot save"), std::string::npos);
    EXPECT_TRUE(store->saveNoticesAfter(seen).empty());

    healDisk(how);
    clock.advance(PairingStore::saveRetryInterval);
    EXPECT_NE(connectionLog().find("saved the removal of paired phone T (" + tailscale->id + ") to " +
                                   diskFile().string()),
              std::string::npos)
        << connectionLog();
    notices = store->saveNoticesAfter(seen);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, PairingStore::SaveNotice::Kind::removalSaved);
    EXPECT_TRUE(store->unsavedRemovals().empty());
    auto restarted = openOnDisk();
    EXPECT_EQ(ids(restarted->devices()), std::vector<std::string>{remote->id});
    EXPECT_TRUE(restarted->pskKeys().empty()) << "the removed phone's key is refused";
    EXPECT_EQ(modeOf(diskFile()), 0600u);
    clock.advance(PairingStore::saveRetryInterval * 3);
    EXPECT_EQ(occurrences(connectionLog(), "saved the removal"), 1u) << "no retry after it landed";
}

INSTANTIATE_TEST_SUITE_P(Disks, PairingStoreDiskTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Broken::full, Broken::readOnly)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Pair" : "Remove") +
                                    (std::get<1>(info.param) == Broken::full ? "OnFullDisk" : "OnReadOnlyFolder");
                         });

// A removal held in memory is written by the next change that saves, without waiting for the
// retry; a new reason of a failed retry is logged once.
TEST_F(PairingStoreDiskTest, ALaterChangeWritesAnUnsavedRemoval) {
    auto store = openOnDisk();
    auto gone = store->confirmPairing(store->beginPairing().key.identity, "Gone");
    ASSERT_TRUE(gone);
    breakDisk(Broken::full);
    store->removeDevice(gone->id);
    ASSERT_TRUE(disk->setReadOnly(true));
    clock.advance(PairingStore::saveRetryInterval);
    EXPECT_EQ(occurrences(connectionLog(), "still cannot save " + diskFile().string() + ": Read-only file system"), 1u)
        << connectionLog();
    ASSERT_TRUE(disk->setReadOnly(false));
    disk->free();

    auto kept = store->confirmPairing(store->beginPairing().key.identity, "Kept");
    ASSERT_TRUE(kept);
    EXPECT_NE(connectionLog().find("saved the removal of paired phone Gone (" + gone->id + ")"), std::string::npos);
    EXPECT_EQ(ids(openOnDisk()->devices()), std::vector<std::string>{kept->id});
    clock.advance(PairingStore::saveRetryInterval);
    EXPECT_EQ(occurrences(connectionLog(), "saved the removal"), 1u);
}

// A file with an entry that does not decode is kept aside by the save that drops the entry. A
// save that fails keeps the file as it was, so its copy is neither made nor said; the first save
// that works makes it and says so, once.
TEST_F(PairingStoreDiskTest, TheCopyOfUnreadableEntriesIsSaidOnlyOnceItIsKept) {
    const std::string good = R"({"id":"dev-0000000000000001","name":"A","key":"","pairedAt":1})";
    const std::string gone = R"({"id":"dev-0000000000000002","name":"B","key":"","pairedAt":2})";
    const std::string original = "[" + good + "," + gone + R"(,{"id":"dev-0000000000000003","name":"C"}])";
    for (Broken how : {Broken::full, Broken::readOnly}) {
        const auto folder = disk->folder() / (how == Broken::full ? "full" : "read-only");
        const auto file = folder / "paired-devices.json";
        SCOPED_TRACE(folder.string());
        std::filesystem::create_directories(folder);
        writeText(file, original);
        auto store = PairingStore::create(file, clock, log.get(), &center);
        ASSERT_EQ(store->devices().size(), 2u);
        breakDisk(how);
        store->removeDevice("dev-0000000000000002");
        for (int retry = 0; retry < 3; ++retry) clock.advance(PairingStore::saveRetryInterval);
        EXPECT_FALSE(logged("kept " + file.string()));
        EXPECT_FALSE(logged("could not keep a copy of " + file.string()));
        EXPECT_EQ(readText(file), original);
        EXPECT_FALSE(std::filesystem::exists(folder / "paired-devices.json.unreadable"));

        healDisk(how);
        clock.advance(PairingStore::saveRetryInterval);
        ASSERT_TRUE(store->unsavedRemovals().empty());
        EXPECT_TRUE(logged("kept " + file.string() + " as it was in " + file.string() +
                           ".unreadable before dropping its unreadable entries"));
        EXPECT_EQ(readText(folder / "paired-devices.json.unreadable"), original);
        EXPECT_FALSE(std::filesystem::exists(folder / "paired-devices.json.unreadable.2"));
        EXPECT_EQ(ids(PairingStore::create(file, clock)->devices()), std::vector<std::string>{"dev-0000000000000001"});
    }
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
