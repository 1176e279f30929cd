#include "tools/lumetra-phone/PhoneClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "LumetraNet/Tls/LumetraTLS.hpp"

namespace lumetra::phone {

namespace {
std::string sslError() {
    unsigned long e = ERR_get_error();
    if (!e) return std::strerror(errno);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}
}  // namespace

PhoneClient::~PhoneClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<PhoneClient>, std::string> PhoneClient::connect(const std::string& host, std::uint16_t port,
                                                                       const std::optional<LumetraTLS::Key>& key,
                                                                       std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int r = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); r != 0)
        return fail(std::string("cannot resolve ") + host + ": " + gai_strerror(r));
    std::unique_ptr<PhoneClient> client(new PhoneClient());
    std::string lastError = "no address";
    for (auto* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, timeout)) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r == 0) {
            client->fd_ = fd;
            break;
        }
        lastError = std::strerror(errno);
        ::close(fd);
    }
    freeaddrinfo(found);
    if (client->fd_ < 0) return fail("cannot connect to " + host + ":" + std::to_string(port) + ": " + lastError);
    int one = 1;
    setsockopt(client->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (key) {
        auto ctx = LumetraTLS::clientParameters(*key);
        if (!ctx) return fail("TLS set-up: " + ctx.error().description);
        client->ctx_ = ctx->release();
        client->ssl_ = SSL_new(static_cast<SSL_CTX*>(client->ctx_));
        SSL_set_fd(client->ssl_, client->fd_);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int r = SSL_connect(client->ssl_);
            if (r == 1) break;
            int e = SSL_get_error(client->ssl_, r);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(std::string("TLS handshake timed out"));
            if (e == SSL_ERROR_WANT_READ) {
                waitFor(client->fd_, POLLIN, left);
            } else if (e == SSL_ERROR_WANT_WRITE) {
                waitFor(client->fd_, POLLOUT, left);
            } else {
                return fail("TLS handshake failed: " + sslError());
            }
        }
    }
    return client;
}

Status<std::string> PhoneClient::writeAll(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n;
        if (ssl_) {
            int r = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (r <= 0) {
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                    waitFor(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, std::chrono::milliseconds(1000));
                    continue;
                }
                return fail("write failed: " + sslError());
            }
            n = r;
        } else {
            n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    waitFor(fd_, POLLOUT, std::chrono::milliseconds(1000));
                    continue;
                }
                return fail(std::string("write failed: ") + std::strerror(errno));
            }
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Status<std::string> PhoneClient::send(const Message& message) {
    auto frame = framed(message);
    if (!frame) return fail(std::string("cannot encode: ") + describe(frame.error()));
    return writeAll(*frame);
}

Result<std::vector<Message>, std::string> PhoneClient::poll(std::chrono::milliseconds timeout) {
    std::vector<Message> out;
    bool pending = ssl_ && SSL_pending(ssl_) > 0;
    if (!pending && !waitFor(fd_, POLLIN, timeout)) return out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n;
        if (ssl_) {
            int r = SSL_read(ssl_, buf, sizeof buf);
            if (r <= 0) {
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                if (e == SSL_ERROR_ZERO_RETURN) return fail(std::string("closed"));
                if (!out.empty()) break;
                return fail(e == SSL_ERROR_SYSCALL ? std::string("closed") : "read failed: " + sslError());
            }
            n = r;
        } else {
            n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) {
                if (!out.empty()) break;
                return fail(std::string("closed"));
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                return fail(std::string("read failed: ") + std::strerror(errno));
            }
        }
        auto status = decoder_.append(ByteView(buf, static_cast<size_t>(n)), out);
        if (!status) return fail("protocol error: " + status.error().description());
        if (static_cast<size_t>(n) < sizeof buf && !(ssl_ && SSL_pending(ssl_) > 0)) break;
    }
    return out;
}

AnnexBRecorder::AnnexBRecorder(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}

namespace {
constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};
}

void AnnexBRecorder::format(const msg::VideoFormat& format) {
    for (const auto& set : format.parameterSets) {
        out_.write(reinterpret_cast<const char*>(startCode), 4);
        out_.write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
    }
    out_.flush();
}

bool AnnexBRecorder::frame(const msg::VideoFrame& frame) {
    // A recording starts at the first keyframe so that a player can open it.
    if (!sawKeyframe_ && !frame.isKeyframe) return true;
    sawKeyframe_ = true;
    const auto& d = frame.data;
    size_t i = 0;
    while (i < d.size()) {
        if (d.size() - i < 4) return false;
        std::uint32_t len = std::uint32_t(d[i]) << 24 | std::uint32_t(d[i + 1]) << 16 | std::uint32_t(d[i + 2]) << 8 | d[i + 3];
        i += 4;
        if (len == 0 || len > d.size() - i) return false;
        out_.write(reinterpret_cast<const char*>(startCode), 4);
        out_.write(reinterpret_cast<const char*>(d.data() + i), len);
        i += len;
    }
    ++frames_;
    out_.flush();
    return true;
}

namespace {
std::optional<MouseButton> buttonNamed(const std::string& s) {
    if (s == "left") return MouseButton::left;
    if (s == "right") return MouseButton::right;
    if (s == "middle") return MouseButton::middle;
    return std::nullopt;
}
KeyModifiers modifiersNamed(const std::string& s) {
    KeyModifiers m;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part == "shift") m |= KeyModifiers::shift;
        if (part == "control" || part == "ctrl") m |= KeyModifiers::control;
        if (part == "option" || part == "alt") m |= KeyModifiers::option;
        if (part == "command" || part == "cmd") m |= KeyModifiers::command;
    }
    return m;
}
std::string restOf(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // "\n" in a script stands for a line break.
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += rest[i];
        }
    }
    return out;
}
}  // namespace

Result<ScriptStep, std::string> parseScriptLine(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    ScriptStep step;
    if (!(in >> verb) || verb[0] == '#') return step;
    auto bad = [&] { return fail("bad script line: " + line); };
    if (verb == "move") {
        float dx, dy;
        if (!(in >> dx >> dy)) return bad();
        step.messages.push_back(msg::MouseMove{dx, dy});
    } else if (verb == "button" || verb == "click") {
        std::string name, dir;
        int clicks = 1;
        if (!(in >> name)) return bad();
        auto b = buttonNamed(name);
        if (!b) return bad();
        if (verb == "click") {
            step.messages.push_back(msg::MouseButton{*b, true, 1});
            step.messages.push_back(msg::MouseButton{*b, false, 1});
        } else {
            if (!(in >> dir) || (dir != "down" && dir != "up")) return bad();
            in >> clicks;
            step.messages.push_back(msg::MouseButton{*b, dir == "down", std::uint8_t(clicks)});
        }
    } else if (verb == "scroll") {
        float dx, dy;
        if (!(in >> dx >> dy)) return bad();
        step.messages.push_back(msg::Scroll{dx, dy, ScrollPhase::none, MomentumPhase::none});
    } else if (verb == "key" || verb == "press") {
        unsigned code;
        std::string dir, mods;
        if (!(in >> code) || code > 0xFFFF) return bad();
        if (verb == "key") {
            if (!(in >> dir) || (dir != "down" && dir != "up")) return bad();
            in >> mods;
            step.messages.push_back(msg::Key{std::uint16_t(code), dir == "down", modifiersNamed(mods)});
        } else {
            in >> mods;
            step.messages.push_back(msg::Key{std::uint16_t(code), true, modifiersNamed(mods)});
            step.messages.push_back(msg::Key{std::uint16_t(code), false, modifiersNamed(mods)});
        }
    } else if (verb == "text") {
        step.messages.push_back(msg::Text{restOf(in)});
    } else if (verb == "paste" || verb == "clip") {
        step.messages.push_back(msg::PasteText{restOf(in), verb == "paste"});
    } else if (verb == "viewport") {
        std::uint32_t w, h;
        float s;
        if (!(in >> w >> h >> s)) return bad();
        step.messages.push_back(msg::SetViewport{Viewport{w, h, s}});
    } else if (verb == "display") {
        std::string mode;
        DisplaySettings d;
        if (!(in >> mode) || (mode != "follow" && mode != "mirror")) return bad();
        d.mode = mode == "follow" ? DisplayMode::followPhone : DisplayMode::mirrorMain;
        in >> d.displayID >> d.density;
        step.messages.push_back(msg::SetDisplay{d});
    } else if (verb == "options") {
        std::string names;
        in >> names;
        SessionOptions o;
        if (names.find("privacy") != std::string::npos) o |= SessionOptions::privacyScreen;
        if (names.find("lock") != std::string::npos) o |= SessionOptions::lockOnEnd;
        step.messages.push_back(msg::SetOptions{o});
    } else if (verb == "liveactivity") {
        // liveactivity on|off [TOKEN|-] [shown]: the Live Activity switch, push-to-start token
        // ("-" for none) and whether the activity shows now.
        std::string state, token, shown;
        if (!(in >> state) || (state != "on" && state != "off")) return bad();
        in >> token >> shown;
        step.messages.push_back(msg::LiveActivityRegister{state == "on", token == "-" ? "" : token, shown == "shown"});
    } else if (verb == "keyframe") {
        step.messages.push_back(msg::RequestKeyframe{});
    } else if (verb == "sleep") {
        int ms;
        if (!(in >> ms) || ms < 0) return bad();
        step.pause = std::chrono::milliseconds(ms);
    } else if (verb == "bye") {
        step.messages.push_back(msg::Bye{});
    } else {
        return bad();
    }
    return step;
}

std::string describe(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            std::ostringstream o;
            if constexpr (std::is_same_v<T, msg::HelloAck>) o << "helloAck version " << m.version << " host " << m.hostName;
            else if constexpr (std::is_same_v<T, msg::Pong>) o << "pong " << m.id;
            else if constexpr (std::is_same_v<T, msg::Error>) o << "error " << unsigned(rawValue(m.code)) << " " << m.message;
            else if constexpr (std::is_same_v<T, msg::VideoFormat>) o << "videoFormat codec " << unsigned(rawValue(m.codec)) << " sets " << m.parameterSets.size();
            else if constexpr (std::is_same_v<T, msg::VideoFrame>) o << "videoFrame " << (m.isKeyframe ? "key " : "") << m.data.size() << " bytes pts " << m.ptsMicros;
            else if constexpr (std::is_same_v<T, msg::DisplayInfo>) o << "displayInfo " << m.captureWidthPx << "x" << m.captureHeightPx << " px, " << m.displayWidthPt << "x" << m.displayHeightPt << " pt";
            else if constexpr (std::is_same_v<T, msg::CursorPosition>) o << "cursorPosition " << m.x << "," << m.y << " moves " << m.appliedMoves;
            else if constexpr (std::is_same_v<T, msg::CursorImage>) o << "cursorImage " << m.id << " " << m.widthPt << "x" << m.heightPt << " png " << m.png.size();
            else if constexpr (std::is_same_v<T, msg::PathInfo>) o << "pathInfo " << m.text;
            else if constexpr (std::is_same_v<T, msg::DisplayList>) {
                o << "displayList";
                for (auto& d : m.displays) o << " [" << d.id << " " << d.name << " " << d.widthPt << "x" << d.heightPt << (d.isMain ? " main" : "") << "]";
            } else if constexpr (std::is_same_v<T, msg::Clipboard>) o << "clipboard " << m.text;
            else if constexpr (std::is_same_v<T, msg::PairResult>) o << "pairResult " << m.deviceID << " host " << m.hostName;
            else if constexpr (std::is_same_v<T, msg::LiveActivityInfo>) o << "liveActivityInfo available " << m.available << " channel " << m.channelID << " note " << m.note;
            else o << "message " << unsigned(rawValue(T::type));
            return o.str();
        },
        message);
}

}  // namespace lumetra::phone
