#pragma once
// The push-service stand-in (apns_standin.js on Node's http2) as tests drive it: a team key made
// by openssl, the stand-in on 127.0.0.1 with a test CA, its plan rewritten at will and the
// requests it recorded read back.
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "support/Settle.hpp"
#include "support/TestHttps.hpp"

namespace lumetra::test {

// A P-256 key as Apple hands it out (PKCS#8 PEM, AuthKey_<kid>.p8), with its public key beside it.
struct TeamKey {
    std::filesystem::path p8, publicPEM;
    bool ok = false;

    static TeamKey make(const std::filesystem::path& folder, const std::string& keyID) {
        TeamKey k{folder / ("AuthKey_" + keyID + ".p8"), folder / ("team-" + keyID + "-pub.pem")};
        std::string cmd = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + k.p8.string() +
                          "' && openssl pkey -in '" + k.p8.string() + "' -pubout -out '" + k.publicPEM.string() + "'";
        k.ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
        return k;
    }
};

class PushStandIn {
public:
    struct Options {
        std::string team = "TEAM123456";
        std::string keyID = "KEY1234567";
        std::string bundle = "com.orbelvane.lumetra.client";
        bool relay = false;
    };

    PushStandIn(const std::filesystem::path& folder, const TestCertificates& certs, const TeamKey& key, Options options)
        : folder_(folder), options_(std::move(options)) {
        std::filesystem::create_directories(folder_);
        std::vector<std::string> argv = {"node", std::string(LUMETRA_SOURCE_DIR) + "/tests/support/apns_standin.js",
                                         "--folder", folder_.string(), "--cert", certs.certificate.string(), "--key",
                                         certs.key.string(), "--team-key", key.publicPEM.string(), "--team",
                                         options_.team, "--kid", options_.keyID, "--bundle", options_.bundle};
        if (options_.relay) argv.insert(argv.end(), {"--relay", "1"});
        child_ = std::make_unique<ChildProgram>(argv, folder_ / "standin.log");
        waitUntil([&] { return std::filesystem::exists(folder_ / "port"); }, std::chrono::seconds(10));
        port_ = std::atoi(readText(folder_ / "port").c_str());
    }

    int port() const { return port_; }
    std::string log() const { return readText(folder_ / "standin.log"); }

    // Rules tried in order: {"id", "match" (path prefix), "status", "body", "headers", "times",
    // "relayStatus", "relayBody", "holdMs" (the answer kept back that long, or until release()),
    // "hold" (answered once release(hold) is called)}.
    void plan(const nlohmann::json& rules) {
        std::ofstream(folder_ / "plan.tmp") << rules.dump();
        std::filesystem::rename(folder_ / "plan.tmp", folder_ / "plan.json");
    }

    // Every answer held by "holdMs" goes out now.
    void release() { writeText(folder_ / "release", ""); }
    // The answers held by "hold" under that name go out now.
    void release(const std::string& hold) { writeText(folder_ / hold, ""); }

    // Each as it arrived (a held one before its answer), with "remotePort", the client's end of
    // its connection.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ / "requests.jsonl");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out;
    }
    std::vector<nlohmann::json> requestsTo(const std::string& prefix) const {
        std::vector<nlohmann::json> out;
        for (auto& r : requests())
            if (r.value("path", "").starts_with(prefix)) out.push_back(r);
        return out;
    }
    bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return waitUntil([&] { return requests().size() >= count; }, limit);
    }

private:
    std::filesystem::path folder_;
    Options options_;
    std::unique_ptr<ChildProgram> child_;
    int port_ = 0;
};

// Checks an ES256 JWT's signature with the openssl tool: the raw r||s is turned into DER here
// and `openssl dgst -verify` judges it against the public key.
inline bool opensslVerifiesJWT(const std::string& token, const std::filesystem::path& publicPEM,
                               const std::filesystem::path& scratch) {
    auto lastDot = token.rfind('.');
    if (lastDot == std::string::npos) return false;
    std::string input = token.substr(0, lastDot);
    std::string sig = token.substr(lastDot + 1);
    for (char& c : sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (sig.size() % 4) sig += '=';
    writeText(scratch / "sig.b64", sig + "\n");
    writeText(scratch / "input.txt", input);
    if (std::system(("openssl base64 -d -A -in '" + (scratch / "sig.b64").string() + "' -out '" +
                     (scratch / "sig.raw").string() + "'").c_str()) != 0)
        return false;
    std::string raw = readText(scratch / "sig.raw");
    if (raw.size() != 64) return false;
    auto integer = [](std::string part) {
        size_t i = 0;
        while (i + 1 < part.size() && part[i] == 0) ++i;
        part = part.substr(i);
        if (static_cast<unsigned char>(part[0]) & 0x80) part.insert(part.begin(), '\0');
        return std::string{0x02, static_cast<char>(part.size())} + part;
    };
    std::string body = integer(raw.substr(0, 32)) + integer(raw.substr(32));
    std::string der = std::string{0x30, static_cast<char>(body.size())} + body;
    writeText(scratch / "sig.der", der);
    std::string cmd = "openssl dgst -sha256 -verify '" + publicPEM.string() + "' -signature '" +
                      (scratch / "sig.der").string() + "' '" + (scratch / "input.txt").string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace lumetra::test
