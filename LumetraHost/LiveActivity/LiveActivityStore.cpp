#include "LumetraHost/LiveActivity/LiveActivityStore.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace lumetra {

namespace {

using json = nlohmann::json;

struct DecodeError {
    std::string text;
};

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& required(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw DecodeError{"no \"" + std::string(key) + "\" in " + where};
    return *it;
}

std::string string(const json& value, const std::string& where) {
    if (!value.is_string()) throw DecodeError{where + " is not a string"};
    return value.get<std::string>();
}

Date date(const json& value, const std::string& where) {
    if (!value.is_string()) throw DecodeError{where + " is not a date"};
    auto parsed = parseISO8601(value.get<std::string>());
    if (!parsed) throw DecodeError{where + " is not an ISO 8601 date: " + value.get<std::string>()};
    return *parsed;
}

}  // namespace

std::string iso8601(Date date) {
    auto unix = static_cast<std::time_t>(std::floor(date.timeIntervalSinceReferenceDate + Date::unixSecondsAtReferenceDate));
    std::tm tm{};
    gmtime_r(&unix, &tm);
    // Four-digit years always, so every date written reads back (strftime's %Y would give "1").
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::optional<Date> parseISO8601(std::string_view text) {
    // Exactly yyyy-MM-ddTHH:mm:ssZ (or an offset ±HH:MM); no fraction of a second.
    auto digits = [&](size_t at, size_t count) -> std::optional<int> {
        if (at + count > text.size()) return std::nullopt;
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
         second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    long offset = 0;
    std::string_view zone = text.substr(19);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto h = digits(20, 2), m = digits(23, 2);
        if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
        offset = (*h * 3600L + *m * 60L) * (zone[0] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    std::time_t unix = timegm(&tm) - offset;
    // Years 0001 to 9999 in UTC, so whatever reads can be written back in the same form.
    if (unix < -62135596800 || unix > 253402300799) return std::nullopt;
    return Date{static_cast<double>(unix) - Date::unixSecondsAtReferenceDate};
}

std::string LiveActivityStore::encode() const {
    json lanesObject = json::object();
    for (const auto& [key, lane] : lanes) {
        json entry = json::object();
        if (lane.channelID) entry["channelID"] = *lane.channelID;
        if (lane.activeSince) entry["activeSince"] = iso8601(*lane.activeSince);
        lanesObject[key] = entry;
    }
    json phonesObject = json::object();
    for (const auto& [id, phone] : phones) {
        json entry = {{"enabled", phone.enabled}, {"pushToStartToken", phone.pushToStartToken},
                      {"updatedAt", iso8601(phone.updatedAt)}};
        if (phone.environment) entry["environment"] = rawValue(*phone.environment);
        phonesObject[id] = entry;
    }
    json root = {{"lanes", lanesObject}, {"phones", phonesObject}};
    if (channelID) root["channelID"] = *channelID;
    if (channelSandbox) root["channelSandbox"] = *channelSandbox;
    if (activeSince) root["activeSince"] = iso8601(*activeSince);
    // A phone id is the peer's name and may hold anything; never throw on bad UTF-8.
    return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<LiveActivityStore, std::string> LiveActivityStore::decode(std::string_view text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& error) {
        return fail(std::string("not JSON: ") + error.what());
    }
    try {
        if (!root.is_object()) throw DecodeError{"the file is not an object"};
        LiveActivityStore store;
        if (const json* lanes = member(root, "lanes")) {
            if (!lanes->is_object()) throw DecodeError{"\"lanes\" is not an object"};
            for (const auto& [key, value] : lanes->items()) {
                std::string where = "lane " + key;
                if (!value.is_object()) throw DecodeError{where + " is not an object"};
                Lane lane;
                if (const json* c = member(value, "channelID")) lane.channelID = string(*c, where + " channelID");
                if (const json* a = member(value, "activeSince")) lane.activeSince = date(*a, where + " activeSince");
                store.lanes[key] = lane;
            }
        }
        const json& phones = required(root, "phones", "the file");
        if (!phones.is_object()) throw DecodeError{"\"phones\" is not an object"};
        for (const auto& [id, value] : phones.items()) {
            std::string where = "phone " + id;
            if (!value.is_object()) throw DecodeError{where + " is not an object"};
            Phone phone;
            const json& enabled = required(value, "enabled", where);
            if (!enabled.is_boolean()) throw DecodeError{where + " enabled is not a boolean"};
            phone.enabled = enabled.get<bool>();
            phone.pushToStartToken = string(required(value, "pushToStartToken", where), where + " pushToStartToken");
            phone.updatedAt = date(required(value, "updatedAt", where), where + " updatedAt");
            if (const json* e = member(value, "environment")) {
                std::string raw = string(*e, where + " environment");
                if (raw == "sandbox") phone.environment = PushEnvironment::sandbox;
                else if (raw == "production") phone.environment = PushEnvironment::production;
                else throw DecodeError{where + " has an unknown environment " + raw};
            }
            store.phones[id] = phone;
        }
        if (const json* c = member(root, "channelID")) store.channelID = string(*c, "channelID");
        if (const json* s = member(root, "channelSandbox")) {
            if (!s->is_boolean()) throw DecodeError{"channelSandbox is not a boolean"};
            store.channelSandbox = s->get<bool>();
        }
        if (const json* a = member(root, "activeSince")) store.activeSince = date(*a, "activeSince");
        return store;
    } catch (const DecodeError& error) {
        return fail(error.text);
    }
}

bool LiveActivityStore::migrate() {
    if (!channelID) return false;
    auto environment = channelSandbox.value_or(true) ? PushEnvironment::sandbox : PushEnvironment::production;
    lanes[rawValue(environment)] = Lane{channelID, activeSince};
    channelID.reset();
    channelSandbox.reset();
    activeSince.reset();
    return true;
}

}  // namespace lumetra
