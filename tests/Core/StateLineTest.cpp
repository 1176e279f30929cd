// The rule for lines that report a state checked again and again: said on a change only.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "LumetraCore/StateLine.hpp"

using namespace lumetra;

namespace {
constexpr const char* waiting = "no Tailscale address; waiting for Tailscale";
constexpr const char* busy = "listening on 127.0.0.1:7420 failed: Address already in use";
}  // namespace

TEST(StateLine, AStateThatStaysIsSaidOnceAndAChangeIsSaidAgain) {
    struct Step {
        const char* line;  // null: the state ended (clear)
        bool said;
        const char* remembered;  // what last() holds afterwards; null: nothing
    };
    const Step steps[] = {
        {waiting, true, waiting}, {waiting, false, waiting}, {waiting, false, waiting},  // checks every 5 s
        {busy, true, busy},       {busy, false, busy},                                   // another state
        {waiting, true, waiting},                                                        // and back: a change again
        {nullptr, false, nullptr},                                                       // listening: the state ended
        {waiting, true, waiting}, {waiting, false, waiting},
        {"", true, ""},           {"", false, ""},  // an empty line is a state like any other
    };
    StateLine state;
    int i = 0;
    for (const auto& step : steps) {
        if (!step.line) {
            state.clear();
        } else {
            // The caller's text is gone once the call returns: what is remembered is a copy.
            std::string caller = step.line;
            EXPECT_EQ(state.changedTo(caller), step.said) << "step " << i << ": " << step.line;
            caller.assign(caller.size() + 8, '#');
        }
        if (step.remembered) {
            EXPECT_EQ(state.last(), std::optional<std::string>(step.remembered)) << "step " << i;
        } else {
            EXPECT_FALSE(state.last()) << "step " << i;
        }
        ++i;
    }
}
