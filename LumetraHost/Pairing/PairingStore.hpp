#pragma once
// Which phones may connect: the paired phones in paired-devices.json (host data folder, 0600)
// and, in memory only, at most one pending pairing valid for 300 seconds. One lock guards both;
// file writes happen under it, log lines and the notifications after it.
// A write that fails is never taken as done: a pairing that cannot be written is undone (its
// pending pairing kept for another try), a removal holds in memory and is written by the next
// save that works, retried every 30 s. Each such outcome is posted as "PairingStoreSaveNotice".
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"
#include "LumetraCore/LumetraTLSKey.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class ConnectionLog;
class NotificationCenter;
class SerialQueue;

inline constexpr std::string_view pairingStoreDidChange = "PairingStoreDidChange";
inline constexpr std::string_view pairingStoreSaveNotice = "PairingStoreSaveNotice";

class PairingStore : public std::enable_shared_from_this<PairingStore> {
public:
    struct Device {
        std::string id;    // "dev-" + 16 hex digits; the PSK identity of a Tailscale-paired phone
        std::string name;  // as the phone sent it
        Bytes key;         // 32-byte PSK; empty for a phone paired through the rendezvous service
        Clock::WallTime pairedAt;
        std::optional<Bytes> publicKey;  // X9.63 P-256 key of a rendezvous-paired phone

        bool operator==(const Device&) const = default;
    };

    struct Pending {
        LumetraTLS::Key key;  // identity "pair-" + 16 hex digits, 32-byte secret
        Bytes code;           // 32 bytes; keys the rendezvous pairing proof
        Clock::WallTime expiresAt;

        bool operator==(const Pending&) const = default;
    };

    // A pairing not made. `notSaved`: it was accepted but could not be written, and why; the
    // store is as before it and the pending pairing still valid. None: the identity or proof was
    // refused.
    struct Refusal {
        std::optional<std::error_code> notSaved;
    };
    using Outcome = Result<Device, Refusal>;

    // What became of a change that had to reach the file, for the panel and the terminal.
    struct SaveNotice {
        enum class Kind {
            pairingNotSaved,  // the phone is not paired
            removalNotSaved,  // removed until the host restarts; retried
            removalSaved,     // such a removal is on disk now
        };
        Kind kind;
        std::string deviceName;
        std::error_code error;  // none for removalSaved
    };

    static constexpr auto pendingLifetime = std::chrono::seconds(300);
    static constexpr auto saveRetryInterval = std::chrono::seconds(30);
    static constexpr std::size_t noticesKept = 32;

    // The host's store: HostConfig::dataFolder() / "paired-devices.json".
    static std::filesystem::path defaultFile();

    // A store on `file`, loaded now. `clock` runs the expiry check and gives "now"; `log` takes
    // its connection-log lines and `notifications` its pairingStoreDidChange posts (neither
    // when null). All must outlive the store.
    static std::shared_ptr<PairingStore> create(std::filesystem::path file, Clock& clock = Clock::system(),
                                                ConnectionLog* log = nullptr,
                                                NotificationCenter* notifications = nullptr);
    ~PairingStore();

    Pending beginPairing();
    void cancelPairing();
    void removeDevice(const std::string& id);
    // The Tailscale pairing: the identity must be the pending one's, before its expiry.
    Outcome confirmPairing(const std::string& identity, const std::string& name);
    // The rendezvous pairing: `proof` must match the pending code (used up) or the review secret
    // (kept). A phone pairing again with the same key replaces its record and keeps its id.
    Outcome pairRemote(const std::string& name, const Bytes& publicKey, const Bytes& proof,
                                     const std::string& hostID, const std::optional<Bytes>& reviewCode);
    std::optional<Device> deviceForFingerprint(const Bytes& fingerprint) const;
    // Paired phones with a key, in order, then the pending key while it is valid.
    std::vector<LumetraTLS::Key> pskKeys() const;
    // The delayed check: drops `pending` when it is still exactly this value.
    void expirePending(const Pending& pending);

    // Snapshots taken under the lock, for the menu.
    std::vector<Device> devices() const;
    std::optional<Pending> pending() const;
    // Removals that the file does not hold yet: after a restart these phones would be back.
    std::vector<Device> unsavedRemovals() const;
    // The notices numbered after `seen` (0 before the first), oldest first, of the last
    // noticesKept; `seen` becomes the last one's number. An observer keeps its own `seen`.
    std::vector<SaveNotice> saveNoticesAfter(std::uint64_t& seen) const;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    // What the load could not take from the file, for the connection log once the host has started.
    const std::vector<std::string>& loadProblems() const { return loadProblems_; }

    // paired-devices.json: a compact array; "key" and "publicKey" standard base64, "pairedAt"
    // seconds since 2001-01-01 UTC.
    static std::string encodeDevices(const std::vector<Device>& devices);
    // Entries that do not decode are skipped, each with a log line; the others load. Nothing
    // when the text is not a JSON array.
    // `skipped`, when given, counts the skipped entries.
    static std::optional<std::vector<Device>> decodeDevices(std::string_view text, size_t* skipped = nullptr);

private:
    PairingStore(std::filesystem::path file, Clock& clock, ConnectionLog* log, NotificationCenter* notifications);
    void logLine(const std::string& text);
    struct SaveOutcome {
        std::optional<std::error_code> error;
        std::vector<Device> landed;  // removals held in memory only that are on disk now
    };
    void load();
    std::vector<std::string> loadProblems_;  // written only by load(), before the store is shared
    SaveOutcome save() LUMETRA_REQUIRES(lock_);
    void addNotice(SaveNotice notice) LUMETRA_REQUIRES(lock_);
    void scheduleRetry() LUMETRA_REQUIRES(lock_);
    void retrySave();
    // After unlocking: the log lines of `saved` and the save notice when there was one.
    void reportSave(const SaveOutcome& saved);
    // After unlocking: the log line and notice of a pairing that could not be written.
    Outcome notSaved(const std::string& name, const std::error_code& error);
    void post();

    mutable Mutex lock_;
    std::vector<Device> devices_ LUMETRA_GUARDED_BY(lock_);
    std::optional<Pending> pending_ LUMETRA_GUARDED_BY(lock_);
    bool keepCopyBeforeSave_ LUMETRA_GUARDED_BY(lock_) = false;
    // Where the file as it was went when a failed save could not put it back.
    std::optional<std::filesystem::path> copyAside_ LUMETRA_GUARDED_BY(lock_);
    std::vector<Device> unsavedRemovals_ LUMETRA_GUARDED_BY(lock_);
    std::optional<std::error_code> lastSaveError_ LUMETRA_GUARDED_BY(lock_);
    bool retryScheduled_ LUMETRA_GUARDED_BY(lock_) = false;
    std::deque<SaveNotice> notices_ LUMETRA_GUARDED_BY(lock_);
    std::uint64_t lastNotice_ LUMETRA_GUARDED_BY(lock_) = 0;  // the number of notices_.back()
    std::filesystem::path fileURL_;
    Clock& clock_;
    ConnectionLog* log_;
    NotificationCenter* notifications_;
    std::shared_ptr<SerialQueue> expiryQueue_;
};

// The text as a QR code (error correction M, the UTF-8 bytes, a quiet zone of 4 modules),
// scaled by the largest whole factor that fits `side` pixels and centred in a white square of
// that side (larger only when the code does not fit even unscaled). Grey, 8 bits, 0 = black.
struct QrImage {
    int width = 0;
    int height = 0;
    Bytes pixels;  // row by row, width * height bytes
    double side = 0;  // the size it is shown at, in points

    Bytes png() const;  // empty when encoding fails
    bool operator==(const QrImage&) const = default;
};
std::optional<QrImage> qrImage(std::string_view text, double side);

}  // namespace lumetra
