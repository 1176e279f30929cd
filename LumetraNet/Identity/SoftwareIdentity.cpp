#include "LumetraNet/Identity/SoftwareIdentity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

namespace {

const Logger& logger() {
    static const Logger log("identity");
    return log;
}

void wipe(Bytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }
void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes tagged(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    append(out, SelfSignedCertificate::derLength(content.size()));
    append(out, content);
    return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) {
    Bytes content;
    for (auto part : parts) append(content, part);
    return tagged(0x30, content);
}

Bytes bitString(ByteView bytes) {
    Bytes content{0x00};
    append(content, bytes);
    return tagged(0x03, content);
}

Bytes name(std::string_view commonName) {
    static const Bytes cnOid{0x06, 0x03, 0x55, 0x04, 0x03};
    Bytes attribute = sequence({cnOid, tagged(0x0C, asBytes(commonName))});
    return sequence({tagged(0x31, attribute)});
}

const Bytes kEcdsaWithSha256{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const Bytes kP256KeyAlgorithm{0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                              0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

std::string errnoText(std::error_code error) { return error.message(); }

// Checks that OpenSSL reads our DER as a certificate whose key is ours.
bool usable(const Bytes& certificate, const P256PrivateKey& key) {
    const unsigned char* p = certificate.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    if (!x509) return false;
    bool complete = p == certificate.data() + certificate.size();
    Bytes pkcs8 = key.pkcs8DER();
    const unsigned char* k = pkcs8.data();
    EVP_PKEY* pkey = pkcs8.empty() ? nullptr : d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(pkcs8.size()));
    bool matches = pkey && X509_check_private_key(x509, pkey) == 1;
    EVP_PKEY_free(pkey);
    X509_free(x509);
    return complete && matches;
}

enum class Stored { missing, unusable, good };

Stored readStored(const std::filesystem::path& path, Bytes& scalar, std::string& why) {
    auto data = files::readAll(path, files::settingsReadLimit);
    if (!data) {
        if (data.error() == std::errc::no_such_file_or_directory) return Stored::missing;
        why = files::describeReadError(data.error());
        return Stored::unusable;
    }
    auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        why = "is not a JSON object";
        return Stored::unusable;
    }
    auto member = json.find("privateKey");
    if (member == json.end() || !member->is_string()) {
        why = "has no privateKey text";
        return Stored::unusable;
    }
    auto decoded = crypto::base64Decode(member->get<std::string>());
    if (!decoded) {
        why = "holds a privateKey that is not base64";
        return Stored::unusable;
    }
    scalar = std::move(*decoded);
    return Stored::good;
}

}  // namespace

Bytes SelfSignedCertificate::derLength(size_t length) {
    if (length < 128) return {static_cast<std::uint8_t>(length)};
    Bytes digits;
    for (size_t n = length; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    Bytes out{static_cast<std::uint8_t>(0x80 + digits.size())};
    append(out, digits);
    return out;
}

Bytes SelfSignedCertificate::derInteger(ByteView bytes) {
    size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    Bytes content(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    if (content.empty() || content.front() >= 0x80) content.insert(content.begin(), 0x00);
    return tagged(0x02, content);
}

Bytes SelfSignedCertificate::derTime(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    int year = utc.tm_year + 1900;
    char text[32];
    if (year >= 1950 && year < 2050) {
        std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
        return tagged(0x17, asBytes(text));
    }
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    return tagged(0x18, asBytes(text));
}

Result<Bytes, NetError> SelfSignedCertificate::make(ByteView publicKey, std::string_view commonName,
                                                    std::chrono::system_clock::time_point now, const Signer& sign) {
    static const Bytes version{0xA0, 0x03, 0x02, 0x01, 0x02};
    Bytes serial = crypto::randomBytes(8);
    serial[0] &= 0x7F;
    Bytes subject = name(commonName);
    Bytes validity = sequence({derTime(now - std::chrono::seconds(86400)), derTime(now + std::chrono::seconds(630720000))});
    Bytes keyInfo = sequence({kP256KeyAlgorithm, bitString(publicKey)});
    Bytes tbs = sequence({version, derInteger(serial), kEcdsaWithSha256, subject, validity, subject, keyInfo});
    auto signature = sign(tbs);
    if (!signature) return fail(signature.error());
    return sequence({tbs, kEcdsaWithSha256, bitString(*signature)});
}

Result<std::shared_ptr<const SoftwareIdentity>, NetError> SoftwareIdentity::make(P256PrivateKey privateKey,
                                                                               std::string_view commonName) {
    auto certificate = SelfSignedCertificate::make(privateKey.publicKeyX963(), commonName,
                                                   Clock::system().wallNow(),
                                                   [&](ByteView tbs) { return privateKey.signatureDER(tbs); });
    if (!certificate) return fail(certificate.error());
    Bytes pkcs8 = privateKey.pkcs8DER();
    if (pkcs8.empty()) return fail(NetError("cannot load the private key: no PKCS#8 form"));
    if (!usable(*certificate, privateKey)) return fail(NetError("cannot build the TLS identity"));
    TlsIdentity tls{std::move(*certificate), std::move(pkcs8)};
    return std::shared_ptr<const SoftwareIdentity>(std::make_shared<SoftwareIdentity>(std::move(privateKey), std::move(tls)));
}

Result<std::shared_ptr<const SoftwareIdentity>, NetError> SoftwareIdentity::loadOrCreate(
    const std::filesystem::path& path, std::string_view commonName) {
    Bytes scalar;
    std::string why;
    Stored stored = readStored(path, scalar, why);
    if (stored == Stored::good) {
        auto key = P256PrivateKey::fromRawRepresentation(scalar);
        wipe(scalar);
        if (key) return make(std::move(*key), commonName);
        why = "holds no usable P-256 key (" + key.error().description + ")";
        stored = Stored::unusable;
    }
    if (stored == Stored::unusable) {
        // The old key named this device to its remotely paired phones: keep it for the user.
        auto moved = files::moveAside(path, ".unreadable");
        if (!moved) return fail(NetError("cannot move aside " + path.string() + ": " + errnoText(moved.error())));
        logger().error("identity file " + path.string() + " " + why + "; moved it to " + moved->string() +
                       " and made a new identity (remotely paired phones must pair again)");
    }

    auto identity = make(P256PrivateKey::generateCompactRepresentable(), commonName);
    if (!identity) return identity;
    if (auto made = files::createFolders(path.parent_path()); !made)
        return fail(NetError("cannot create " + path.parent_path().string() + ": " + errnoText(made.error())));
    Bytes raw = (*identity)->privateKey().rawRepresentation();
    std::string text = nlohmann::json{{"privateKey", crypto::base64Encode(raw)}}.dump();
    wipe(raw);
    auto written = files::writeAtomically(path, asBytes(text), 0600);
    wipe(text);
    if (!written) return fail(NetError("cannot write " + path.string() + ": " + errnoText(written.error())));
    return identity;
}

}  // namespace lumetra
