#pragma once
// A certificate authority of a test's own, made with the openssl command line, and a server
// certificate it signed for "localhost" and 127.0.0.1. Clients trust it through SSL_CERT_FILE.
#include <filesystem>
#include <string>

#include "support/Shell.hpp"

namespace lumetra::test {

struct TestCA {
    std::filesystem::path caFile, certFile, keyFile;

    // Writes ca.pem, server.pem and server.key into `dir`; false when openssl failed.
    bool make(const std::filesystem::path& dir, const std::string& names = "DNS:localhost,IP:127.0.0.1") {
        caFile = dir / "ca.pem";
        certFile = dir / "server.pem";
        keyFile = dir / "server.key";
        std::string d = dir.string();
        std::string out = commandOutput(
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=lumetra-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost >/dev/null 2>&1 && "
            "printf 'subjectAltName=" + names + "\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
            "-out server.pem >/dev/null 2>&1 && echo ok");
        return out == "ok\n";
    }
};

}  // namespace lumetra::test
