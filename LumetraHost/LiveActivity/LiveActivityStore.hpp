#pragma once
// What the Live Activity service keeps across restarts, live-activity.json: the phones that
// registered and, per push environment, the broadcast channel and the start of its activity.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "LumetraCore/Date.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

// Push tokens and broadcast channels belong to one of the two environments; the service works
// through them in this order.
enum class PushEnvironment { sandbox, production };
inline constexpr PushEnvironment allPushEnvironments[] = {PushEnvironment::sandbox, PushEnvironment::production};
inline const char* rawValue(PushEnvironment e) { return e == PushEnvironment::sandbox ? "sandbox" : "production"; }

struct LiveActivityStore {
    struct Lane {
        std::optional<std::string> channelID;
        std::optional<Date> activeSince;  // set while an activity runs on the channel
        bool operator==(const Lane&) const = default;
    };
    struct Phone {
        bool enabled = false;
        std::string pushToStartToken;  // empty when none or rejected
        Date updatedAt;
        std::optional<PushEnvironment> environment;  // absent counts as sandbox
        bool operator==(const Phone&) const = default;
    };

    std::map<std::string, Lane> lanes;    // by environment raw value
    std::map<std::string, Phone> phones;  // by phone id
    // The older single-lane layout, migrated into `lanes` on load.
    std::optional<std::string> channelID;
    std::optional<bool> channelSandbox;
    std::optional<Date> activeSince;

    bool operator==(const LiveActivityStore&) const = default;

    // Pretty-printed, keys sorted, dates as "2026-12-19T05:30:00Z", absent values left out.
    std::string encode() const;
    // Strict: "phones" required, each phone's "enabled", "pushToStartToken" and "updatedAt"
    // required, dates without fractions, known environments only; the error says what failed.
    // A file without "lanes" reads with no lanes, so the older layout can be migrated.
    static Result<LiveActivityStore, std::string> decode(std::string_view text);
    // Moves an older "channelID" into its lane; true when something moved.
    bool migrate();
};

// RFC 3339 date-time in UTC with "Z" and no fraction; the fraction of `date` is dropped.
std::string iso8601(Date date);
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace lumetra
