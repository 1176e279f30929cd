#include <gtest/gtest.h>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraCore/Hex.hpp"
#include "LumetraCore/PairingLink.hpp"

using namespace lumetra;

namespace {

Bytes key32(std::uint8_t first = 0) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(first + i * 7);
    return key;
}

PairingLink sample() {
    return PairingLink{"Amy's Mac", "100.101.102.103", std::nullopt, 7420, "pair-0123456789abcdef", key32()};
}

std::string keyText() { return base64URLEncodedString(key32()); }

}  // namespace

TEST(Base64URL, Encode) {
    struct Case {
        const char* hex;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"fbff", "-_8"},
        {"66", "Zg"},
        {"666f", "Zm8"},
        {"666f6f", "Zm9v"},
        {"fbeffe", "--_-"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64URLEncodedString(*hexDecode(c.hex)), c.text) << c.hex;
    EXPECT_EQ(base64URLEncodedString(key32()).size(), 43u);
}

TEST(Base64URL, Decode) {
    struct Case {
        const char* text;
        std::optional<std::string> hex;
    };
    const Case cases[] = {
        {"", ""},
        {"-_8", "fbff"},
        {"-_8=", "fbff"},
        {"+/8=", "fbff"},  // the standard alphabet reads too
        {"Zg", "66"},
        {"Zg==", "66"},
        {"Zg=", "66"},
        {"Zm9v", "666f6f"},
        {"Z", std::nullopt},
        {"Zm9vZ", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zm9v=", std::nullopt},
        {"=", std::nullopt},
        {"====", std::nullopt},
        {"Z=g=", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm9*", std::nullopt},
        {"Zm9\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto bytes = base64URLDecoded(c.text);
        ASSERT_EQ(bytes.has_value(), c.hex.has_value()) << c.text;
        if (bytes) {
            EXPECT_EQ(hexEncode(*bytes), *c.hex) << c.text;
        }
    }
    for (size_t n = 0; n < 40; ++n) {
        Bytes bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(0xF0 + i * 37);
        EXPECT_EQ(base64URLDecoded(base64URLEncodedString(bytes)), bytes) << n;
    }
}

TEST(PairingLink, URLHasTheItemsInOrder) {
    auto link = sample();
    EXPECT_EQ(link.url(),
              "lumetra://pair?name=Amy's%20Mac&addr=100.101.102.103&port=7420&id=pair-0123456789abcdef&key=" + keyText());
    link.dnsName = "amys-mac.tail1234.ts.net";
    link.port = 0;
    EXPECT_EQ(link.url(), "lumetra://pair?name=Amy's%20Mac&addr=100.101.102.103&dns=amys-mac.tail1234.ts.net&port=0"
                          "&id=pair-0123456789abcdef&key=" + keyText());
}

TEST(PairingLink, RoundTrips) {
    std::vector<PairingLink> links{sample()};
    links.push_back({"a&b=c+d #%?", "", "", 65535, "pair-x", key32(9)});
    links.push_back({"王的 Mac", "100.64.0.1", "王.ts.net", 1, "dev-é", key32(200)});
    for (const auto& link : links) EXPECT_EQ(PairingLink::parse(link.url()), link) << link.url();
}

TEST(PairingLink, Parses) {
    const std::string key = "&key=" + keyText();
    struct Case {
        const char* note;
        std::string url;
        std::string hostName;
        std::optional<std::string> dnsName;
    };
    const Case cases[] = {
        {"repeated name: the first counts", "lumetra://pair?name=first&addr=a&port=1&id=i&name=second" + key, "first", {}},
        {"rendezvous items after key are ignored",
         "lumetra://pair?name=n&addr=a&port=1&id=i" + key + "&rv=wss%3A%2F%2Fx&code=abc&fp=def&name=Other", "n", {}},
        {"items in another order", "lumetra://pair?id=i" + key + "&port=1&addr=a&name=n", "n", {}},
        {"an item without = is dropped", "lumetra://pair?name&name=late&addr=a&port=1&id=i" + key, "late", {}},
        {"an empty value counts", "lumetra://pair?name=&addr=a&port=1&id=i&dns=" + key, "", ""},
        {"a plus is a plus", "lumetra://pair?name=a+b&addr=a&port=1&id=i" + key, "a+b", {}},
        {"escapes decode", "lumetra://pair?name=%E7%8E%8B%20%2B&addr=a&port=1&id=i" + key, "王 +", {}},
        {"escaped item names", "lumetra://pair?%6Eame=n&addr=a&port=1&id=i" + key, "n", {}},
        {"leading zeros in the port", "lumetra://pair?name=n&addr=a&port=007420&id=i" + key, "n", {}},
        {"a fragment is ignored", "lumetra://pair?name=n&addr=a&port=1&id=i" + key + "#x", "n", {}},
        {"key with its padding", "lumetra://pair?name=n&addr=a&port=1&id=i" + key + "=", "n", {}},
    };
    for (const auto& c : cases) {
        auto link = PairingLink::parse(c.url);
        ASSERT_TRUE(link.has_value()) << c.note;
        EXPECT_EQ(link->hostName, c.hostName) << c.note;
        EXPECT_EQ(link->dnsName, c.dnsName) << c.note;
        EXPECT_EQ(link->key, key32()) << c.note;
    }
    EXPECT_EQ(PairingLink::parse("lumetra://pair?name=n&addr=a&port=007420&id=i" + key)->port, 7420);
}

TEST(PairingLink, RefusesOtherLinks) {
    const std::string good = sample().url();
    const std::string tail = "&id=i&key=" + keyText();
    auto withKey = [](const Bytes& bytes) {
        return "lumetra://pair?name=n&addr=a&port=1&id=i&key=" + base64URLEncodedString(bytes);
    };
    struct Case {
        const char* note;
        std::string url;
    };
    const Case cases[] = {
        {"scheme in capitals", "LUMETRA" + good.substr(7)},
        {"other scheme", "https" + good.substr(7)},
        {"other host", "lumetra://Pair" + good.substr(14)},
        {"no host", "lumetra:pair" + good.substr(14)},
        {"a 31-byte key", withKey(Bytes(31, 1))},
        {"a 33-byte key", withKey(Bytes(33, 1))},
        {"a key that is no base64url", "lumetra://pair?name=n&addr=a&port=1&id=i&key=" + keyText().substr(1) + "*"},
        {"empty id", "lumetra://pair?name=n&addr=a&port=1&id=&key=" + keyText()},
        {"no port", "lumetra://pair?name=n&addr=a" + tail},
        {"port 65536", "lumetra://pair?name=n&addr=a&port=65536" + tail},
        {"negative port", "lumetra://pair?name=n&addr=a&port=-1" + tail},
        {"port with a blank", "lumetra://pair?name=n&addr=a&port=%201" + tail},
        {"empty port", "lumetra://pair?name=n&addr=a&port=" + tail},
        {"no name", "lumetra://pair?addr=a&port=1" + tail},
        {"no addr", "lumetra://pair?name=n&port=1" + tail},
        {"no key", "lumetra://pair?name=n&addr=a&port=1&id=i"},
        {"no query", "lumetra://pair"},
        {"empty query", "lumetra://pair?"},
        {"a malformed escape", "lumetra://pair?name=%G1&addr=a&port=1" + tail},
        {"a cut escape", "lumetra://pair?name=n&addr=a&port=1" + tail + "&x=%4"},
        {"a blank in the link", "lumetra://pair?name=a b&addr=a&port=1" + tail},
        {"not a URL", "pairing code 1234"},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingLink::parse(c.url), std::nullopt) << c.note << ": " << c.url;
}
