// The service's address rules, the signed texts (checked against the openssl command line), the
// remote host record and the pairing link's rendezvous items.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>

#include "LumetraCore/Base64URL.hpp"
#include "LumetraCore/Hex.hpp"
#include "LumetraNet/Identity/P256.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "LumetraNet/Rendezvous/Rendezvous.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "support/Shell.hpp"
#include "support/TestHttps.hpp"

using namespace lumetra;

namespace {

boost::urls::url url(const char* text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

// A folder of its own for openssl's files.
class OpenSSLVectors : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    void write(const std::string& name, ByteView bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    Bytes read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string run(const std::string& command) { return test::commandOutput("cd " + dir.string() + " && " + command + " 2>&1"); }

    test::TempDir folder{"lumetra-rvtext"};
    std::filesystem::path dir = folder.path();
};

// r || s as the DER SEQUENCE of two INTEGERs, written out here apart from the library's code.
Bytes rawToDER(ByteView raw) {
    auto integer = [](ByteView part) {
        size_t skip = 0;
        while (skip + 1 < part.size() && part[skip] == 0) ++skip;
        Bytes out = {0x02};
        bool pad = part[skip] & 0x80;
        out.push_back(static_cast<std::uint8_t>(part.size() - skip + (pad ? 1 : 0)));
        if (pad) out.push_back(0);
        out.insert(out.end(), part.begin() + static_cast<long>(skip), part.end());
        return out;
    };
    Bytes r = integer(raw.first(32)), s = integer(raw.subspan(32));
    Bytes out = {0x30, static_cast<std::uint8_t>(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

}  // namespace

TEST(RendezvousAddress, WebSocketURLs) {
    struct Case {
        const char* base;
        const char* path;
        const char* webSocket;
    };
    const Case cases[] = {
        {"https://rv.example.net", "v1/host/abc", "wss://rv.example.net/v1/host/abc"},
        {"https://rv.example.net/", "v1/host/abc", "wss://rv.example.net/v1/host/abc"},
        {"http://rv.example.net:8080/api", "v1/connect/abc", "ws://rv.example.net:8080/api/v1/connect/abc"},
        {"http://127.0.0.1:8080?x=1", "v1/host/abc", "ws://127.0.0.1:8080/v1/host/abc?x=1"},
        {"ftp://rv.example.net", "v1/host/abc", "wss://rv.example.net/v1/host/abc"},
        {"HTTP://rv.example.net", "v1/host/abc", "wss://rv.example.net/v1/host/abc"},
        {"https://relay.lumetra.invalid:9000/old/path", "v1/host/abc", "wss://rendezvous.lumetra.invalid/v1/host/abc"},
        {"http://relay.lumetra.invalid", "v1/host/abc", "wss://rendezvous.lumetra.invalid/v1/host/abc"},
        {"https://Relay.lumetra.invalid", "v1/host/abc", "wss://Relay.lumetra.invalid/v1/host/abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(Rendezvous::webSocketURL(url(c.base), c.path).buffer()), c.webSocket) << c.base;
    EXPECT_EQ(Rendezvous::current(url("https://other.example/x")), url("https://other.example/x"));
    EXPECT_EQ(Rendezvous::current(url("mailto:someone")), url("mailto:someone"));
    // The defaults never resolve: no public service exists.
    EXPECT_EQ(Rendezvous::defaultURL().scheme(), "https");
    EXPECT_TRUE(Rendezvous::defaultURL().host().ends_with(".invalid"));
    EXPECT_TRUE(Rendezvous::legacyURL().host().ends_with(".invalid"));
}

TEST(RendezvousText, SessionRequestText) {
    using C = Rendezvous::SignedCandidate;
    auto v4 = [](const char* ip, std::uint16_t port) { return *SocketAddress::parse(ip, port); };
    EXPECT_EQ(Rendezvous::sessionRequestText("hostid", 1700000000, "bm9uY2U=", "uf", "pw", {}),
              "lumetra-connect-v1|hostid|1700000000|bm9uY2U=|uf|pw|");
    EXPECT_EQ(Rendezvous::sessionRequestText("h", 5, "n", "u", "p",
                                             {C{"srflx", v4("192.0.2.7", 3478)}, C{"host", v4("10.0.0.2", 50000)}}),
              "lumetra-connect-v1|h|5|n|u|p|srflx 192.0.2.7:3478,host 10.0.0.2:50000");
    EXPECT_EQ(Rendezvous::sessionRequestText("h", -3, "n", "u", "p", {C{"relay", v4("2001:db8::1", 443)}}),
              "lumetra-connect-v1|h|-3|n|u|p|relay [2001:db8:0:0:0:0:0:1]:443");
    EXPECT_EQ(asString(Rendezvous::hostProofMessage("hostid", "n0nce")), "lumetra-host-v1|hostid|n0nce");
}

TEST_F(OpenSSLVectors, PairingProofIsTheHmacOpenSSLComputes) {
    Bytes code(32);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7);
    Bytes fingerprint(32, 0xFB);
    std::string message = "lumetra-pair-v1|hostid|" + crypto::base64Encode(fingerprint);
    EXPECT_TRUE(message.ends_with("+/s=")) << "standard base64 with its fill";
    write("pair.txt", asBytes(message));
    std::string expected = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexEncode(code) + " -r pair.txt | cut -d' ' -f1");
    Bytes proof = Rendezvous::pairingProof(code, "hostid", fingerprint);
    EXPECT_EQ(hexEncode(proof) + "\n", expected);
    // Any changed byte of code, host ID or fingerprint changes the proof.
    Bytes otherCode = code, otherPrint = fingerprint;
    otherCode[31] ^= 1;
    otherPrint[0] ^= 1;
    EXPECT_NE(Rendezvous::pairingProof(otherCode, "hostid", fingerprint), proof);
    EXPECT_NE(Rendezvous::pairingProof(code, "hostie", fingerprint), proof);
    EXPECT_NE(Rendezvous::pairingProof(code, "hostid", otherPrint), proof);
}

// Our raw host proof and DER session signature verify with openssl, and openssl's signature of
// the session text verifies with our checker.
TEST_F(OpenSSLVectors, SignaturesCrossCheckWithOpenSSL) {
    auto identity = *SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), "Mac");
    std::string hostID = KeyFingerprint::hostID(identity->publicKey());
    // The X9.63 point as a SubjectPublicKeyInfo PEM for openssl.
    Bytes spki = *hexDecode("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    spki.insert(spki.end(), identity->publicKey().begin(), identity->publicKey().end());
    write("ours.der", spki);
    ASSERT_EQ(run("openssl pkey -pubin -inform DER -in ours.der -out ours.pem && echo ok"), "ok\n");

    Bytes proof = Rendezvous::hostProofMessage(hostID, "Zm9vYmFyYmF6cXV4cXV1eA==");
    write("proof.txt", proof);
    Bytes raw = *identity->signRaw(proof);
    ASSERT_EQ(raw.size(), 64u);
    write("proof.sig", rawToDER(raw));
    EXPECT_EQ(run("openssl dgst -sha256 -verify ours.pem -signature proof.sig proof.txt"), "Verified OK\n");
    raw[5] ^= 1;
    write("proof.sig", rawToDER(raw));
    EXPECT_NE(run("openssl dgst -sha256 -verify ours.pem -signature proof.sig proof.txt"), "Verified OK\n");

    std::string session = Rendezvous::sessionRequestText(hostID, 1700000000, "bm9uY2Vub25jZW5vbmNlIQ==", "abcdEFGH",
                                                         "passwordpasswordpassword",
                                                         {{"host", *SocketAddress::parse("192.168.1.5", 50123)}});
    write("session.txt", asBytes(session));
    write("session.sig", *identity->sign(asBytes(session)));
    EXPECT_EQ(run("openssl dgst -sha256 -verify ours.pem -signature session.sig session.txt"), "Verified OK\n");

    // openssl's own key and signature.
    ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out phone.pem && "
                  "openssl ec -in phone.pem -pubout -outform DER -conv_form uncompressed -out phone.der && "
                  "openssl dgst -sha256 -sign phone.pem -out phone.sig session.txt && echo ok"),
              "ok\n");
    Bytes phoneSPKI = read("phone.der");
    ASSERT_GE(phoneSPKI.size(), 65u);
    Bytes phoneKey(phoneSPKI.end() - 65, phoneSPKI.end());
    Bytes phoneSig = read("phone.sig");
    EXPECT_TRUE(P256::verifyDER(phoneKey, asBytes(session), phoneSig));
    std::string altered = session;
    altered.back() = '4';
    EXPECT_FALSE(P256::verifyDER(phoneKey, asBytes(altered), phoneSig));
}

TEST(RemoteHostRecord, JSONRoundTrip) {
    RemoteHost host{"abcdefghijklmnopqrstuvwxya", Bytes{1, 2, 3}, url("https://rv.example.net/base"), "工作室"};
    std::string json = host.toJSON();
    EXPECT_EQ(json,
              R"({"hostID":"abcdefghijklmnopqrstuvwxya","fingerprint":"AQID","rendezvous":"https://rv.example.net/base","name":"工作室"})");
    auto back = RemoteHost::fromJSON(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, host);
    for (const char* bad : {R"({"hostID":"a","fingerprint":"AQID","rendezvous":"https://x"})",
                            R"({"hostID":1,"fingerprint":"AQID","rendezvous":"https://x","name":"n"})",
                            R"({"hostID":"a","fingerprint":"??","rendezvous":"https://x","name":"n"})", "[]", "nope"})
        EXPECT_FALSE(RemoteHost::fromJSON(bad)) << bad;
}

namespace {

// A pairing URL of the given items, escaped as the menu's link builder does for these values.
std::string linkURL(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "lumetra://pair?addr=100.64.0.1&port=7420";
    for (const auto& [name, value] : items) {
        out += "&" + name + "=";
        for (unsigned char c : value) {
            if (std::isalnum(c) || std::string_view("-._~:/").find(char(c)) != std::string_view::npos) {
                out.push_back(char(c));
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
    }
    return out;
}

}  // namespace

TEST(RemotePairingLinkItems, WriteAndReadBack) {
    Bytes fingerprint(32);
    for (size_t i = 0; i < 32; ++i) fingerprint[i] = static_cast<std::uint8_t>(0xF0 + i);
    std::string hostID = Base32::encode(ByteView(fingerprint).first(16));
    RemotePairingLink link{{hostID, fingerprint, url("https://rv.example.net"), "Studio + 1"}, Bytes(32, 0)};
    auto items = link.queryItems();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"v", "2"},
        {"name", "Studio + 1"},
        {"host", hostID},
        {"fp", base64URLEncodedString(fingerprint)},
        {"code", std::string(43, 'A')},
        {"rv", "https://rv.example.net"},
    };
    EXPECT_EQ(items, expected);
    EXPECT_EQ(RemotePairingLink::fromURL(linkURL(items)), link);

    auto with = [&](const std::string& name, std::optional<std::string> value) {
        auto changed = items;
        std::erase_if(changed, [&](auto& item) { return item.first == name; });
        if (value) changed.push_back({name, *value});
        return linkURL(changed);
    };
    std::string upper = hostID;
    for (auto& c : upper) c = char(std::toupper(c));
    Bytes otherPrint = fingerprint;
    otherPrint[3] ^= 0x10;
    const std::string refused[] = {
        with("v", "1"), with("v", std::nullopt), with("host", hostID.substr(1)), with("host", hostID + "a"),
        with("host", upper), with("fp", base64URLEncodedString(ByteView(fingerprint).first(31))),
        with("fp", base64URLEncodedString(otherPrint)), with("code", std::nullopt),
        with("code", base64URLEncodedString(Bytes(31, 0))), with("rv", "ftp://rv.example.net"),
        with("rv", "wss://rv.example.net"), with("rv", std::nullopt), with("rv", "https:."), with("rv", "https://"),
        // A "code" item without a value counts as missing.
        linkURL({{"v", "2"}, {"host", hostID}, {"fp", base64URLEncodedString(fingerprint)}, {"rv", "https://x"}}) + "&code",
    };
    for (const auto& text : refused) EXPECT_FALSE(RemotePairingLink::fromURL(text)) << text;
    // An empty query before a fragment once read past the buffer.
    for (const char* text : {"lumetra://Pair?v=2", "https://pair?v=2", "not a url", "lumetra://pair?#=", "lumetra://pair?"})
        EXPECT_FALSE(RemotePairingLink::fromURL(text)) << text;

    auto http = RemotePairingLink::fromURL(with("rv", "http://127.0.0.1:8080"));
    ASSERT_TRUE(http);
    EXPECT_EQ(http->host.rendezvous.buffer(), "http://127.0.0.1:8080");
    auto unnamed = RemotePairingLink::fromURL(with("name", std::nullopt));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->host.name, "电脑");
    auto twice = RemotePairingLink::fromURL(linkURL(items) + "&name=Second");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->host.name, "Studio + 1");
}

TEST(Base32Text, Vectors) {
    EXPECT_EQ(Base32::encode(Bytes(16, 0)), std::string(26, 'a'));
    EXPECT_EQ(Base32::encode(Bytes{0xFF}), "74");
    EXPECT_EQ(Base32::encode(Bytes{}), "");
}
