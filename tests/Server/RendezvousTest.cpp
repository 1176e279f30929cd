
#include <boost/url/parse.hpp>

#include "LumetraCore/Hex.hpp"
#include "LumetraHost/Push/PushRelay.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "TempHome.hpp"

using namespace lumetra;

namespace {
boost::urls::url url(const char* text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

}  // namespace

TEST(Rendezvous, Addresses) {
    struct Case {
        const char* base;
        const char* webSocket;
    };
    const Case cases[] = {
        {"https://rv.example.net", "wss://rv.example.net/v1/host/abc"},
        {"https://rv.example.net/", "wss://rv.example.net/v1/host/abc"},
        {"https://rv.example.net/base", "wss://rv.example.net/base/v1/host/abc"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/host/abc"},
        {"wss://rv.example.net", "wss://rv.example.net/v1/host/abc"},
        {"https://relay.lumetra.app/anything", "wss://rendezvous.lumetra.app/v1/host/abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(Rendezvous::webSocketURL(url(c.base), "v1/host/abc").buffer()), c.webSocket) << c.base;
    EXPECT_EQ(Rendezvous::current(url("https://other.example/x")), url("https://other.example/x"));
    EXPECT_EQ(Rendezvous::defaultURL().scheme(), "https");
}

class RendezvousProof : public test::TempHome {};

TEST_F(RendezvousProof, MatchesAnIndependentHmac) {
    Bytes code(32);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7);
    Bytes fingerprint(32, 0xFB);
    std::string message = "lumetra-pair-v1|hostid|" + crypto::base64Encode(fingerprint);
    EXPECT_TRUE(message.ends_with("+/s=")) << "standard base64 with padding";
    auto [status, expected] = shell("printf '%s' '" + message + "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                                 hexEncode(code) + " -r | cut -d' ' -f1");
    EXPECT_EQ(hexEncode(Rendezvous::pairingProof(code, "hostid", fingerprint)) + "\n", expected);
    EXPECT_EQ(asString(Rendezvous::hostProofMessage("hostid", "n0nce")), "lumetra-host-v1|hostid|n0nce");
}

TEST(Rendezvous, PairingLinkItemsAndRemoteHost) {
    RemotePairingLink link{"Studio", "abcdefghijklmnopqrstuvwxya", Bytes{0xFB, 0xFF}, Bytes(32, 0),
                           url("https://rendezvous.lumetra.app")};
    std::vector<std::pair<std::string, std::string>> expected = {
        {"v", "2"},
        {"name", "Studio"},
        {"host", "abcdefghijklmnopqrstuvwxya"},
        {"fp", "-_8"},
        {"code", std::string(43, 'A')},
        {"rv", "https://rendezvous.lumetra.app"},
    };
    EXPECT_EQ(link.queryItems(), expected);

    RemoteHost host{"abcdefghijklmnopqrstuvwxya", Bytes{1, 2, 3}, url("https://rv.example.net"), "Studio"};
    EXPECT_EQ(host.toJSON(),
              R"({"hostID":"abcdefghijklmnopqrstuvwxya","fingerprint":"AQID","rendezvous":"https://rv.example.net","name":"Studio"})");
}

TEST(Base64, StrictStandardForm) {
    struct Case {
        const char* hex;
        const char* text;
    };
    for (auto c : {Case{"", ""}, Case{"fbff", "+/8="}, Case{"00", "AA=="}, Case{"616263", "YWJj"}}) {
        Bytes bytes = *hexDecode(c.hex);
        EXPECT_EQ(crypto::base64Encode(bytes), c.text);
        EXPECT_EQ(crypto::base64Decode(c.text), bytes);
    }
    for (const char* bad : {"A", "AA=", "A===", "AA==AA==", "AA A", "+/8", "YW\nJj", "=AAA", "-_8="})
        EXPECT_FALSE(crypto::base64Decode(bad)) << bad;
}

class PushRelayIdentity : public test::TempHome {};

TEST_F(PushRelayIdentity, LivesInTheHostDataFolder) {
    auto identity = PushRelay::loadIdentity();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_TRUE(std::filesystem::exists(configDir() / "host-identity.json"));
    auto again = PushRelay::loadIdentity();
    EXPECT_EQ((*again)->publicKey(), (*identity)->publicKey());
}
