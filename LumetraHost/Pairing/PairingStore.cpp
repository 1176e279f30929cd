#include "LumetraHost/Pairing/PairingStore.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Tls/LumetraTLS.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Notifications/NotificationCenter.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger log("pairing");
    return log;
}

// Seconds between 1970-01-01 and 2001-01-01, the file's epoch.
constexpr double kEpoch2001 = 978307200.0;

double secondsSince2001(Clock::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - kEpoch2001;
}

Clock::WallTime fromSecondsSince2001(double seconds) {
    return Clock::WallTime(
        std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::duration<double>(seconds + kEpoch2001)));
}

// Why an entry does not decode, or nothing when it does.
std::optional<std::string> decodeDevice(const json& entry, PairingStore::Device& device) {
    if (!entry.is_object()) return "is not an object";
    for (const char* key : {"id", "name", "key"}) {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return std::string("has no text \"") + key + "\"";
    }
    auto pairedAt = entry.find("pairedAt");
    if (pairedAt == entry.end() || !pairedAt->is_number()) return "has no number \"pairedAt\"";
    double seconds = pairedAt->get<double>();
    // Beyond a few thousand years the time point would overflow.
    if (!(seconds > -1e11 && seconds < 1e11)) return "has a \"pairedAt\" out of range";
    auto key = crypto::base64Decode(entry["key"].get<std::string>());
    if (!key) return "has a \"key\" that is not base64";
    device.id = entry["id"].get<std::string>();
    device.name = entry["name"].get<std::string>();
    device.key = std::move(*key);
    device.pairedAt = fromSecondsSince2001(seconds);
    device.publicKey.reset();
    if (auto pk = entry.find("publicKey"); pk != entry.end() && !pk->is_null()) {
        if (!pk->is_string()) return "has a \"publicKey\" that is not text";
        auto decoded = crypto::base64Decode(pk->get<std::string>());
        if (!decoded) return "has a \"publicKey\" that is not base64";
        device.publicKey = std::move(*decoded);
    }
    return std::nullopt;
}

bool hasFingerprint(const PairingStore::Device& device, const Bytes& fingerprint) {
    return device.publicKey && KeyFingerprint::of(*device.publicKey) == fingerprint;
}

}  // namespace

fs::path PairingStore::defaultFile() { return HostConfig::dataFolder() / "paired-devices.json"; }

std::shared_ptr<PairingStore> PairingStore::create(fs::path file, Clock& clock, ConnectionLog* log,
                                                   NotificationCenter* notifications) {
    std::shared_ptr<PairingStore> store(new PairingStore(std::move(file), clock, log, notifications));
    store->load();
    return store;
}

PairingStore::PairingStore(fs::path file, Clock& clock, ConnectionLog* log, NotificationCenter* notifications)
    : fileURL_(std::move(file)),
      clock_(clock),
      log_(log),
      notifications_(notifications),
      expiryQueue_(SerialQueue::create("dev.lumetra.host.pairing-expiry", clock)) {}

PairingStore::~PairingStore() = default;

std::string PairingStore::encodeDevices(const std::vector<Device>& devices) {
    json array = json::array();
    for (const auto& d : devices) {
        json entry = {
            {"id", d.id},
            {"name", d.name},
            {"key", crypto::base64Encode(d.key)},
            {"pairedAt", secondsSince2001(d.pairedAt)},
        };
        if (d.publicKey) entry["publicKey"] = crypto::base64Encode(*d.publicKey);
        array.push_back(std::move(entry));
    }
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::vector<PairingStore::Device>> PairingStore::decodeDevices(std::string_view text, size_t* skipped) {
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<Device> devices;
    size_t index = 0;
    for (const auto& entry : parsed) {
        Device device;
        if (auto why = decodeDevice(entry, device)) {
            // Skipping one entry keeps the others; the next save drops it, after keeping a copy.
            logger().error("paired phone entry " + std::to_string(index) + " " + *why + "; skipped it");
            if (skipped) ++*skipped;
        } else {
            devices.push_back(std::move(device));
        }
        ++index;
    }
    return devices;
}

void PairingStore::load() {
    // A host killed mid-save leaves its temporary file, which holds device keys.
    if (auto stale = files::removeStaleTemporaries(fileURL_))
        logger().notice("removed " + std::to_string(stale) + " unfinished copies of " + fileURL_.string());
    auto data = files::readAll(fileURL_, files::settingsReadLimit);
    if (!data && data.error() == std::errc::no_such_file_or_directory) return;
    std::optional<std::vector<Device>> decoded;
    std::string why;
    size_t skipped = 0;
    if (!data) {
        why = files::describeReadError(data.error());
    } else {
        decoded = decodeDevices(asString(*data), &skipped);
        if (!decoded) why = "is not a JSON array";
    }
    if (decoded) {
        LockGuard guard(lock_);
        devices_ = std::move(*decoded);
        keepCopyBeforeSave_ = skipped > 0;
        if (skipped > 0) {
            loadProblems_.push_back(fileURL_.string() + ": skipped " + std::to_string(skipped) +
                                    (skipped == 1 ? " paired phone entry" : " paired phone entries") +
                                    " that could not be read; the next save keeps the file as it is in " +
                                    fileURL_.filename().string() + ".unreadable");
        }
        return;
    }
    // The next save would write over the pairings it may hold.
    auto moved = files::moveAside(fileURL_, ".unreadable");
    const std::string problem = fileURL_.string() + " " + why +
                                (moved ? "; moved it to " + moved->string() : "; could not move it aside") +
                                " and starting with no paired phones";
    logger().error(problem);
    loadProblems_.push_back(problem);
}

PairingStore::SaveOutcome PairingStore::save() {
    std::optional<std::error_code> copyError;
    if (keepCopyBeforeSave_ && !copyAside_) {
        // The file still holds the entries that did not decode; this save would drop them.
        auto moved = files::moveAside(fileURL_, ".unreadable");
        if (moved) {
            copyAside_ = *moved;
        } else {
            copyError = moved.error();
        }
    }
    std::string text = encodeDevices(devices_);
    SaveOutcome outcome;
    if (auto folder = files::createFolders(fileURL_.parent_path()); !folder) {
        outcome.error = folder.error();
    } else if (auto written = files::writeAtomically(fileURL_, asBytes(text), 0600); !written) {
        outcome.error = written.error();
    }
    if (outcome.error) {
        // The file keeps what it held, its unreadable entries too, for the next try; nothing was
        // dropped, so nothing of the copy is said.
        std::error_code notBack;
        if (copyAside_) fs::rename(*copyAside_, fileURL_, notBack);
        if (!notBack) copyAside_.reset();
        lastSaveError_ = outcome.error;
        return outcome;
    }
    if (keepCopyBeforeSave_) {
        keepCopyBeforeSave_ = false;
        logger().error(copyAside_ ? "kept " + fileURL_.string() + " as it was in " + copyAside_->string() +
                                        " before dropping its unreadable entries"
                                  : "could not keep a copy of " + fileURL_.string() + ": " + copyError->message());
        copyAside_.reset();
    }
    lastSaveError_.reset();
    outcome.landed = std::exchange(unsavedRemovals_, {});
    for (const auto& d : outcome.landed) addNotice({SaveNotice::Kind::removalSaved, d.name, {}});
    return outcome;
}

void PairingStore::addNotice(SaveNotice notice) {
    notices_.push_back(std::move(notice));
    if (notices_.size() > noticesKept) notices_.pop_front();
    ++lastNotice_;
}

std::vector<PairingStore::SaveNotice> PairingStore::saveNoticesAfter(std::uint64_t& seen) const {
    LockGuard guard(lock_);
    std::vector<SaveNotice> out;
    const std::uint64_t first = lastNotice_ - notices_.size() + 1;  // the number of notices_.front()
    for (std::uint64_t n = std::max(seen + 1, first); n <= lastNotice_; ++n) out.push_back(notices_[n - first]);
    seen = lastNotice_;
    return out;
}

std::vector<PairingStore::Device> PairingStore::unsavedRemovals() const {
    LockGuard guard(lock_);
    return unsavedRemovals_;
}

void PairingStore::scheduleRetry() {
    if (retryScheduled_ || unsavedRemovals_.empty()) return;
    retryScheduled_ = true;
    expiryQueue_->after(saveRetryInterval, [weak = weak_from_this()] {
        if (auto store = weak.lock()) store->retrySave();
    });
}

void PairingStore::retrySave() {
    SaveOutcome saved;
    bool newReason = false;
    {
        LockGuard guard(lock_);
        retryScheduled_ = false;
        if (unsavedRemovals_.empty()) return;  // a change saved them meanwhile
        auto before = lastSaveError_;
        saved = save();
        if (saved.error) {
            newReason = saved.error != before;
            scheduleRetry();
        }
    }
    // Every 30 s the same reason would only fill the log.
    if (newReason)
        logLine("still cannot save " + fileURL_.string() + ": " + saved.error->message() + "; retrying every " +
                std::to_string(saveRetryInterval.count()) + " s");
    reportSave(saved);
}

void PairingStore::reportSave(const SaveOutcome& saved) {
    for (const auto& d : saved.landed)
        logLine("saved the removal of paired phone " + d.name + " (" + d.id + ") to " + fileURL_.string());
    if (!saved.landed.empty() && notifications_) notifications_->post(pairingStoreSaveNotice);
}

void PairingStore::logLine(const std::string& text) {
    if (log_) log_->write(text);
}

void PairingStore::post() {
    if (notifications_) notifications_->post(pairingStoreDidChange);
}

PairingStore::Pending PairingStore::beginPairing() {
    Pending pending{LumetraTLS::Key{LumetraTLS::randomID("pair-"), LumetraTLS::randomBytes(LumetraTLS::keyLength)},
                    LumetraTLS::randomBytes(32), clock_.wallNow() + pendingLifetime};
    {
        LockGuard guard(lock_);
        pending_ = pending;
    }
    logLine("pairing started (" + pending.key.identity + ")");
    expiryQueue_->after(pendingLifetime + std::chrono::seconds(1), [weak = weak_from_this(), pending] {
        if (auto store = weak.lock()) store->expirePending(pending);
    });
    post();
    return pending;
}

void PairingStore::expirePending(const Pending& pending) {
    bool dropped = false;
    {
        LockGuard guard(lock_);
        if (pending_ && *pending_ == pending) {
            pending_.reset();
            dropped = true;
        }
    }
    if (!dropped) return;
    logLine("pairing key expired unused");
    post();
}

void PairingStore::cancelPairing() {
    bool had;
    {
        LockGuard guard(lock_);
        had = pending_.has_value();
        pending_.reset();
    }
    if (had) post();
}

void PairingStore::removeDevice(const std::string& id) {
    Device removed;
    SaveOutcome saved;
    {
        LockGuard guard(lock_);
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
        if (it == devices_.end()) return;
        removed = std::move(*it);
        devices_.erase(it);
        saved = save();
        if (saved.error) {
            // It holds while the host runs; the file gets it with the next save that works.
            unsavedRemovals_.push_back(removed);
            addNotice({SaveNotice::Kind::removalNotSaved, removed.name, *saved.error});
            scheduleRetry();
        }
    }
    std::string line = "removed paired phone " + removed.name + " (" + removed.id + ")";
    if (saved.error)
        line += " in memory only: cannot save " + fileURL_.string() + ": " + saved.error->message() +
                "; after a restart of the host the phone could connect again until the removal is saved (retrying "
                "every " + std::to_string(saveRetryInterval.count()) + " s)";
    logLine(line);
    reportSave(saved);
    if (saved.error && notifications_) notifications_->post(pairingStoreSaveNotice);
    post();
}

PairingStore::Outcome PairingStore::notSaved(const std::string& name, const std::error_code& error) {
    logLine("could not save the pairing of " + name + ": cannot save " + fileURL_.string() + ": " + error.message() +
            "; the phone is not paired, and the pairing link stays valid for another try");
    if (notifications_) notifications_->post(pairingStoreSaveNotice);
    return fail(Refusal{error});
}

PairingStore::Outcome PairingStore::confirmPairing(const std::string& identity, const std::string& name) {
    Device device;
    SaveOutcome saved;
    {
        LockGuard guard(lock_);
        if (!pending_ || pending_->key.identity != identity || !(pending_->expiresAt > clock_.wallNow()))
            return fail(Refusal{});
        device = Device{LumetraTLS::randomID("dev-"), name, LumetraTLS::randomBytes(LumetraTLS::keyLength), clock_.wallNow(),
                        std::nullopt};
        devices_.push_back(device);
        saved = save();
        if (saved.error) {
            devices_.pop_back();
            addNotice({SaveNotice::Kind::pairingNotSaved, name, *saved.error});
        } else {
            pending_.reset();  // used up only once the phone is on disk
        }
    }
    reportSave(saved);
    if (saved.error) return notSaved(name, *saved.error);
    post();
    return device;
}

PairingStore::Outcome PairingStore::pairRemote(const std::string& name, const Bytes& publicKey, const Bytes& proof,
                                               const std::string& hostID, const std::optional<Bytes>& reviewCode) {
    Bytes fingerprint = KeyFingerprint::of(publicKey);
    Device device;
    SaveOutcome saved;
    {
        LockGuard guard(lock_);
        bool byPending = false;
        if (pending_ && pending_->expiresAt > clock_.wallNow() &&
            crypto::constantTimeEquals(proof, Rendezvous::pairingProof(pending_->code, hostID, fingerprint))) {
            byPending = true;
        } else if (!reviewCode ||
                   !crypto::constantTimeEquals(proof, Rendezvous::pairingProof(*reviewCode, hostID, fingerprint))) {
            return fail(Refusal{});
        }
        auto before = devices_;
        // The same key is the same phone: it keeps its id, so that its sessions and the paths
        // set up for it before go on.
        auto earlier = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const Device& d) { return hasFingerprint(d, fingerprint); });
        std::string id = earlier != devices_.end() ? earlier->id : LumetraTLS::randomID("dev-");
        std::erase_if(devices_, [&](const Device& d) { return hasFingerprint(d, fingerprint); });
        device = Device{std::move(id), name, {}, clock_.wallNow(), publicKey};
        devices_.push_back(device);
        saved = save();
        if (saved.error) {
            devices_ = std::move(before);  // a phone pairing again keeps its earlier record
            addNotice({SaveNotice::Kind::pairingNotSaved, name, *saved.error});
        } else if (byPending) {
            pending_.reset();
        }
    }
    reportSave(saved);
    if (saved.error) return notSaved(name, *saved.error);
    logLine("paired " + name + " as " + device.id + " through the rendezvous service");
    post();
    return device;
}

std::optional<PairingStore::Device> PairingStore::deviceForFingerprint(const Bytes& fingerprint) const {
    LockGuard guard(lock_);
    for (const auto& d : devices_)
        if (hasFingerprint(d, fingerprint)) return d;
    return std::nullopt;
}

std::vector<LumetraTLS::Key> PairingStore::pskKeys() const {
    LockGuard guard(lock_);
    std::vector<LumetraTLS::Key> keys;
    for (const auto& d : devices_)
        if (!d.key.empty()) keys.push_back(LumetraTLS::Key{d.id, d.key});
    if (pending_ && pending_->expiresAt > clock_.wallNow()) keys.push_back(pending_->key);
    return keys;
}

std::vector<PairingStore::Device> PairingStore::devices() const {
    LockGuard guard(lock_);
    return devices_;
}

std::optional<PairingStore::Pending> PairingStore::pending() const {
    LockGuard guard(lock_);
    return pending_;
}

}  // namespace lumetra
