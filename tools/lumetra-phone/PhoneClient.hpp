#pragma once
// The phone's end of a session for tests and demos: one connection (plain TCP or TLS-PSK),
// framed messages both ways, and a recorder that turns the video into an Annex-B file.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/FrameDecoder.hpp"
#include "LumetraCore/LumetraTLSKey.hpp"
#include "LumetraCore/Message.hpp"
#include "LumetraCore/Result.hpp"

struct ssl_st;

namespace lumetra::phone {

// A blocking-free client connection driven by poll(); not thread-safe, one thread drives it.
class PhoneClient {
public:
    ~PhoneClient();
    // Connects to host:port; with a key, runs the TLS-PSK handshake (TLS 1.2, the one suite).
    static Result<std::unique_ptr<PhoneClient>, std::string> connect(const std::string& host, std::uint16_t port,
                                                                     const std::optional<LumetraTLS::Key>& key,
                                                                     std::chrono::milliseconds timeout);
    Status<std::string> send(const Message& message);
    // Waits up to `timeout` for bytes; returns the messages that arrived (maybe none). An error
    // or the end of the stream is returned as a failure text ("closed" for a clean end).
    Result<std::vector<Message>, std::string> poll(std::chrono::milliseconds timeout);

private:
    PhoneClient() = default;
    Status<std::string> writeAll(const Bytes& bytes);
    int fd_ = -1;
    ssl_st* ssl_ = nullptr;
    void* ctx_ = nullptr;  // the SSL_CTX, owned
    FrameDecoder decoder_;
};

// Writes videoFormat/videoFrame messages as an Annex-B elementary stream (.h264/.hevc).
class AnnexBRecorder {
public:
    explicit AnnexBRecorder(const std::string& path);
    bool isOpen() const { return out_.good(); }
    void format(const msg::VideoFormat& format);
    // False when the frame is not made of well-formed 4-byte length-prefixed NAL units.
    bool frame(const msg::VideoFrame& frame);
    int framesWritten() const { return frames_; }

private:
    std::ofstream out_;
    int frames_ = 0;
    bool sawKeyframe_ = false;
};

// One line of an input script: "move DX DY", "button left|right|middle down|up [CLICKS]",
// "click left|right|middle", "scroll DX DY", "key CODE down|up [MODS]", "press CODE [MODS]",
// "text WORDS...", "paste WORDS... " (pasteNow), "clip WORDS..." (no paste), "viewport W H SCALE",
// "display follow|mirror [ID] [DENSITY]", "options privacy,lock", "keyframe", "sleep MS", "bye",
// "liveactivity on|off [TOKEN|-] [shown]" (the Live Activity registration).
// Returns the messages to send and the pause after them; an error for a malformed line.
struct ScriptStep {
    std::vector<Message> messages;
    std::chrono::milliseconds pause{0};
};
Result<ScriptStep, std::string> parseScriptLine(const std::string& line);

// A short human-readable summary of a message for printing.
std::string describe(const Message& message);

}  // namespace lumetra::phone
