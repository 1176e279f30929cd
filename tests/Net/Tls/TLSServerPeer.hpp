#pragma once
// A blocking TLS server end for tests: one connection on a socket, with the context under test.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "LumetraNet/Tls/LumetraTLS.hpp"

namespace lumetra::test {

struct ServedConnection {
    bool handshake = false;
    std::string identity;  // the identity the client proved
    std::string version;
    std::string cipher;
    std::string received;  // up to and including the first newline
};

// Reads and writes time out, so a silent peer cannot hang the test.
inline void setSocketTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Runs the server side of one connection on `fd`: the handshake, one line in, `reply` out, a
// clean shutdown. Closes `fd`.
inline ServedConnection serveOne(const LumetraTLS::Context& context, int fd, const std::string& reply) {
    ServedConnection served;
    setSocketTimeouts(fd, 10);
    SSL* ssl = SSL_new(context.native());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        served.handshake = true;
        if (const char* identity = SSL_get_psk_identity(ssl)) served.identity = identity;
        served.version = SSL_get_version(ssl);
        served.cipher = SSL_get_cipher_name(ssl);
        char c;
        while (served.received.size() < 1024 && SSL_read(ssl, &c, 1) == 1) {
            served.received.push_back(c);
            if (c == '\n') break;
        }
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return served;
}

}  // namespace lumetra::test
