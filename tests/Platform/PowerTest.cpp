#include <gtest/gtest.h>

#include <mutex>

#include "Platform/Log/Log.hpp"
#include "Platform/Power/Power.hpp"
#include "support/FakeLogind.hpp"

using namespace lumetra;
using lumetra::test::FakeLogind;

namespace {
// Only the bus matters here: no X display.
void useBus(const std::string& address) {
    ::unsetenv("DISPLAY");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}
}  // namespace

TEST(Power, AssertionsHoldLogindInhibitorLocksUntilDropped) {
    FakeLogind logind;
    useBus(logind.address());
    struct Case {
        power::AssertionKind kind;
        const char* name;
        const char* what;
    };
    const Case cases[] = {
        {power::AssertionKind::preventUserIdleSystemSleep, "Lumetra Host keeps this computer reachable", "sleep:idle"},
        {power::AssertionKind::preventUserIdleDisplaySleep, "Lumetra remote session", "idle"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto assertion = power::createAssertion(cases[i].kind, cases[i].name, nullptr);
        ASSERT_TRUE(assertion.ok()) << assertion.error().text;
        auto locks = logind.locks();
        ASSERT_EQ(locks.size(), i + 1);
        EXPECT_EQ(locks[i].what, cases[i].what);
        EXPECT_EQ(locks[i].who, "Lumetra Host");
        EXPECT_EQ(locks[i].why, cases[i].name);
        EXPECT_EQ(locks[i].mode, "block");
        EXPECT_FALSE(logind.released(i));
        assertion.value().reset();
        EXPECT_TRUE(logind.released(i, 5000));
    }
}

// Without a system bus the computer's sleep assertion is a notice (a desktop without logind);
// where logind is missing from the bus, it is an error.
TEST(Power, WithoutLogindTheAssertionFailsWithALogLine) {
    std::mutex lock;
    std::vector<std::pair<LogLevel, std::string>> lines;
    Logger::setSinkForTesting([&](const LogRecord& r) {
        std::lock_guard guard(lock);
        if (r.category == "power") lines.emplace_back(r.level, r.message);
    });
    FakeLogind busWithoutLogind(false);
    const std::string buses[] = {"unix:path=/nonexistent/lumetra-no-bus", busWithoutLogind.address()};
    for (const auto& bus : buses) {
        useBus(bus);
        for (auto kind : {power::AssertionKind::preventUserIdleSystemSleep, power::AssertionKind::preventUserIdleDisplaySleep}) {
            auto assertion = power::createAssertion(kind, "Lumetra remote session", nullptr);
            EXPECT_FALSE(assertion.ok()) << bus;
        }
    }
    Logger::setSinkForTesting({});
    // Worded as this desktop holds them: the computer through logind's lock, the display also
    // through the X screen saver.
    const std::string sleepLock = "logind inhibitor lock \"Lumetra remote session\" not taken: ";
    const std::string display = "display not kept awake for \"Lumetra remote session\": ";
    const std::pair<LogLevel, std::string> expected[] = {
        {LogLevel::notice, sleepLock + "no system bus: "},
        {LogLevel::error, display + "no system bus: "},
        {LogLevel::error, sleepLock + "logind refused the inhibitor lock: "},
        {LogLevel::error, display + "logind refused the inhibitor lock: "},
    };
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].second.starts_with(expected[i].second)) << lines[i].second;
        EXPECT_EQ(lines[i].second.ends_with("; no X display"), i % 2 == 1) << lines[i].second;
        EXPECT_EQ(lines[i].first, expected[i].first) << lines[i].second;
    }
    power::declareUserActivity("Lumetra session started", nullptr);  // no display: a no-op, not a crash
}
