#include <gtest/gtest.h>

#include <filesystem>

#include "LumetraHost/Push/PushRelay.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;

class PushRelayIdentity : public test::TempHome {};

TEST_F(PushRelayIdentity, LivesInTheHostDataFolder) {
    auto identity = PushRelay::loadIdentity();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_TRUE(std::filesystem::exists(configDir() / "host-identity.json"));
    auto again = PushRelay::loadIdentity();
    EXPECT_EQ((*again)->publicKey(), (*identity)->publicKey());
}
