#include <nlohmann/json.hpp>

#include <regex>

#include "LumetraCore/Hex.hpp"
#include "LumetraNet/Identity/KeyFingerprint.hpp"
#include "LumetraNet/Identity/SoftwareIdentity.hpp"
#include "Platform/Crypto/Base64.hpp"
#include "Platform/Log/Log.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;
using namespace std::chrono;

namespace {

Bytes unhex(std::string_view text) { return *hexDecode(text); }

class IdentityFiles : public test::TempHome {
protected:
    std::filesystem::path keyFile() const { return configDir() / "host-identity.json"; }
    std::pair<int, std::string> run(const std::string& command) const { return shell(command + " 2>&1"); }
    void writeBytes(const std::string& name, ByteView bytes) const {
        writeText(root / name, std::string(bytes.begin(), bytes.end()));
    }
};

}  // namespace

TEST_F(IdentityFiles, CreatedOnceThenLoadedWithTheSameKey) {
    ::umask(0);  // the file must still be 0600
    auto first = SoftwareIdentity::loadOrCreate(keyFile(), "Test Host");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(modeOf(configDir()), 0700u);
    auto stored = nlohmann::json::parse(readText(keyFile()));
    ASSERT_EQ(stored.size(), 1u);
    std::string text = stored["privateKey"];
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(*crypto::base64Decode(text), (*first)->privateKey().rawRepresentation());

    auto second = SoftwareIdentity::loadOrCreate(keyFile(), "Test Host");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->publicKey(), (*first)->publicKey());
    EXPECT_EQ((*second)->fingerprint(), (*first)->fingerprint());
    EXPECT_EQ(KeyFingerprint::hostID((*second)->publicKey()), KeyFingerprint::hostID((*first)->publicKey()));
    const Bytes& pub = (*first)->publicKey();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
    // Compact representable: y is the smaller of y and p - y, so below (p - 1) / 2 + 1.
    EXPECT_LT(pub[33], 0x80) << "y of a compact key is at most p/2 (p/2 starts 0x7fffffff80...)";
}

TEST_F(IdentityFiles, UnusableFileIsMovedAsideAndLogged) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"not json", "garbage"},
        {"no key", R"({"other": 1})"},
        {"not base64", R"({"privateKey": "###"})"},
        {"31 bytes", R"({"privateKey": ")" + crypto::base64Encode(Bytes(31, 1)) + "\"}"},
        {"33 bytes", R"({"privateKey": ")" + crypto::base64Encode(Bytes(33, 1)) + "\"}"},
        {"zero scalar", R"({"privateKey": ")" + crypto::base64Encode(Bytes(32, 0)) + "\"}"},
        {"scalar above n", R"({"privateKey": ")" + crypto::base64Encode(Bytes(32, 0xFF)) + "\"}"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        writeText(keyFile(), c.content);
        auto identity = SoftwareIdentity::loadOrCreate(keyFile(), "H");
        ASSERT_TRUE(identity) << c.name;
        // Earlier copies are kept: the first is .unreadable, then .unreadable.2, ...
        auto copy = configDir() / "host-identity.json.unreadable";
        if (i > 0) copy += "." + std::to_string(i + 1);
        EXPECT_EQ(readText(copy), c.content) << c.name;
        EXPECT_TRUE(logged("host-identity.json.unreadable")) << c.name;
        auto reloaded = SoftwareIdentity::loadOrCreate(keyFile(), "H");
        EXPECT_EQ((*reloaded)->publicKey(), (*identity)->publicKey()) << c.name;
    }
}

TEST_F(IdentityFiles, StoredKeyIsUsedAsIs) {
    // A key file written by another run: the scalar 1 gives the generator point.
    Bytes one(32, 0);
    one[31] = 1;
    writeText(keyFile(), R"({"privateKey": ")" + crypto::base64Encode(one) + R"(", "extra": true})");
    auto identity = SoftwareIdentity::loadOrCreate(keyFile(), "H");
    ASSERT_TRUE(identity);
    EXPECT_EQ(hexEncode((*identity)->publicKey()),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    EXPECT_FALSE(std::filesystem::exists(configDir() / "host-identity.json.unreadable"));
}

TEST_F(IdentityFiles, CertificateAndSignaturesCheckOutWithOpenSSL) {
    // A common name past 127 bytes forces long-form lengths at every level.
    std::string commonName = "Host \xe4\xb8\xad " + std::string(150, 'n');
    auto made = SoftwareIdentity::loadOrCreate(keyFile(), commonName);
    ASSERT_TRUE(made);
    const auto& identity = **made;
    writeBytes("cert.der", identity.secIdentity().certificateDER);
    writeBytes("key.der", identity.secIdentity().privateKeyPKCS8DER);
    ASSERT_EQ(run("openssl x509 -inform DER -in cert.der -out cert.pem").first, 0);
    auto [textStatus, text] = run("openssl x509 -in cert.pem -noout -text -nameopt utf8");
    ASSERT_EQ(textStatus, 0) << text;
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.find("CN=" + commonName), std::string::npos) << text;
    EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos);

    // The self-signature verifies with the certificate's own key.
    auto [verifyStatus, verify] = run("openssl verify -check_ss_sig -CAfile cert.pem cert.pem");
    EXPECT_EQ(verifyStatus, 0) << verify;
    // The key OpenSSL reads from the PKCS#8 form matches the certificate.
    auto [keyStatus, keyText] =
        run("openssl pkey -inform DER -in key.der -pubout -out key-pub.pem && openssl x509 -in cert.pem -pubkey "
            "-noout > cert-pub.pem && cmp key-pub.pem cert-pub.pem");
    EXPECT_EQ(keyStatus, 0) << keyText;

    std::string message = "lumetra-host-v1|abc|nonce";
    writeText(root / "message", message);
    auto der = identity.sign(asBytes(message));
    ASSERT_TRUE(der);
    writeBytes("sig.der", *der);
    auto [sigStatus, sig] = run("openssl dgst -sha256 -verify cert-pub.pem -signature sig.der message");
    EXPECT_EQ(sigStatus, 0) << sig;

    auto raw = identity.signRaw(asBytes(message));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 64u);
    EXPECT_TRUE(P256::verifyRaw(identity.publicKey(), asBytes(message), *raw));
    Bytes tampered = *raw;
    tampered[10] ^= 1;
    EXPECT_FALSE(P256::verifyRaw(identity.publicKey(), asBytes(message), tampered));
    EXPECT_FALSE(P256::verifyDER(identity.publicKey(), asBytes("other"), *der));
}

TEST_F(IdentityFiles, ValidityUsesGeneralizedTimeFrom2050) {
    auto key = P256PrivateKey::generateCompactRepresentable();
    auto sign = [&](ByteView tbs) { return key.signatureDER(tbs); };
    struct Case {
        int64_t now;  // seconds since 1970
        const char* notBefore;
        const char* notAfter;
    };
    const Case cases[] = {
        {1'800'000'000, "Jan 14 08:00:00 2027 GMT", "Jan 10 08:00:00 2047 GMT"},    // both UTCTime
        {2'000'000'000, "May 17 03:33:20 2033 GMT", "May 13 03:33:20 2053 GMT"},    // notAfter past 2049
        {2'600'000'000, "May 21 14:13:20 2052 GMT", "May 17 14:13:20 2072 GMT"},    // both GeneralizedTime
    };
    for (const auto& c : cases) {
        auto cert = SelfSignedCertificate::make(key.publicKeyX963(), "H", system_clock::time_point(seconds(c.now)), sign);
        ASSERT_TRUE(cert);
        writeBytes("dated.der", *cert);
        auto [status, dates] = run("openssl x509 -inform DER -in dated.der -noout -startdate -enddate");
        ASSERT_EQ(status, 0) << dates;
        EXPECT_NE(dates.find(std::string("notBefore=") + c.notBefore), std::string::npos) << dates;
        EXPECT_NE(dates.find(std::string("notAfter=") + c.notAfter), std::string::npos) << dates;
    }
    EXPECT_EQ(hexEncode(SelfSignedCertificate::derTime(system_clock::time_point(seconds(1'800'000'000)))),
              "170d" + hexEncode(asBytes("270115080000Z")));
    EXPECT_EQ(hexEncode(SelfSignedCertificate::derTime(system_clock::time_point(seconds(2'600'000'000)))),
              "180f" + hexEncode(asBytes("20520522141320Z")));
}

TEST_F(IdentityFiles, SignerErrorIsPassedOn) {
    auto key = P256PrivateKey::generateCompactRepresentable();
    auto cert = SelfSignedCertificate::make(key.publicKeyX963(), "H", system_clock::now(),
                                            [](ByteView) -> Result<Bytes, NetError> { return fail(NetError("no")); });
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error(), NetError("no"));
}

TEST(DerBlocks, LengthsAndIntegers) {
    struct LengthCase {
        size_t n;
        const char* hex;
    };
    for (auto c : {LengthCase{0, "00"}, LengthCase{127, "7f"}, LengthCase{128, "8180"}, LengthCase{255, "81ff"},
                   LengthCase{256, "820100"}, LengthCase{70000, "83011170"}})
        EXPECT_EQ(hexEncode(SelfSignedCertificate::derLength(c.n)), c.hex) << c.n;

    struct IntegerCase {
        const char* in;
        const char* out;
    };
    for (auto c : {IntegerCase{"", "020100"}, IntegerCase{"0000", "020100"}, IntegerCase{"00017f", "0202017f"},
                   IntegerCase{"0080", "02020080"}, IntegerCase{"00ff01", "020300ff01"},
                   IntegerCase{"7f112233", "02047f112233"}})
        EXPECT_EQ(hexEncode(SelfSignedCertificate::derInteger(unhex(c.in))), c.out) << c.in;
}

TEST(Base32, KnownTextsAndHostID) {
    struct Case {
        const char* hex;
        const char* text;
    };
    for (auto c : {Case{"", ""}, Case{"ff", "74"}, Case{"0000000000", "aaaaaaaa"}, Case{"66", "my"},
                   Case{"666f6f626172", "mzxw6ytboi"}})
        EXPECT_EQ(Base32::encode(unhex(c.hex)), c.text) << c.hex;

    for (int i = 0; i < 50; ++i) {
        auto key = P256PrivateKey::generateCompactRepresentable();
        std::string id = KeyFingerprint::hostID(key.publicKeyX963());
        ASSERT_EQ(id.size(), 26u);
        EXPECT_TRUE(std::regex_match(id, std::regex("[a-z2-7]{25}[aeimquy4]"))) << id;
        EXPECT_EQ(id, Base32::encode(ByteView(KeyFingerprint::of(key.publicKeyX963())).first(16)));
    }
}
