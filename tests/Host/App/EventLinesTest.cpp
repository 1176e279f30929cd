// The headless host's terminal lines for the server's events: outside text (a phone's name, a
// reason, a service's answer) cannot forge a line of its own.
#include <gtest/gtest.h>

#include "LumetraHost/App/EventLines.hpp"

using namespace lumetra;

namespace {

TEST(EventLines, OutsideTextIsEscapedIntoOneLine) {
    const std::string forged = "Anna\n12:00 session ended: Anna\x1b[2J\r";
    const std::string shown = "Anna\\n12:00 session ended: Anna\\x1b[2J\\r";
    struct Case {
        ServerEvent event;
        std::string line;
    } cases[] = {
        {serverevent::SessionStarted{forged + " (127.0.0.1)"}, "session started: " + shown + " (127.0.0.1)"},
        {serverevent::SessionEnded{forged, "closed\x07 by the phone"},
         "session ended: " + shown + ": closed\\x07 by the phone"},
        {serverevent::SessionEnded{"phone (127.0.0.1)", std::nullopt}, "session ended: phone (127.0.0.1): closed"},
        {serverevent::Rejected{"hello from " + forged}, "rejected hello from " + shown},
        {serverevent::SessionStarted{"Eve\xc2\x9b" "2J\xe2\x80\xae (127.0.0.1)"},
         "session started: Eve\\u009b2J\\u202e (127.0.0.1)"},
        {serverevent::Rendezvous{std::nullopt, "HTTP 502:\n<html>"}, "rendezvous not registered: HTTP 502:\\n<html>"},
        {serverevent::Rendezvous{"9f2c", std::nullopt}, "rendezvous registered as 9f2c"},
    };
    for (const auto& c : cases) EXPECT_EQ(eventLine(c.event), c.line);
}

}  // namespace
