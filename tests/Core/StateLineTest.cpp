// The rule for lines that report a state checked again and again: said on a change only.
#include <gtest/gtest.h>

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
    };
    const Step steps[] = {
        {waiting, true}, {waiting, false}, {waiting, false},  // checks every 5 s, nothing changed
        {busy, true},    {busy, false},                       // another state
        {waiting, true},                                      // and back: a change again
        {nullptr, false},                                     // listening: the state ended
        {waiting, true},  {waiting, false},
        {"", true},       {"", false},  // an empty line is a state like any other
    };
    StateLine state;
    int i = 0;
    for (const auto& step : steps) {
        if (!step.line) {
            state.clear();
            EXPECT_FALSE(state.last()) << "step " << i;
        } else {
            EXPECT_EQ(state.changedTo(step.line), step.said) << "step " << i << ": " << step.line;
            EXPECT_EQ(state.last(), std::string(step.line)) << "step " << i;
        }
        ++i;
    }
}
