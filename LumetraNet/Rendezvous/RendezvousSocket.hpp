#pragma once
// The websocket client both sides keep with the rendezvous service: one JSON object per text
// frame, plus the plain text frames "ping" and "pong" of the keep-alive. wss verifies the
// service's certificate chain and host name (SNI sent for names); frames over 65536 bytes are
// refused. One socket per connection attempt; it never reconnects.
//
// Every operation may be called from any thread; its completion runs on the socket's own queue.
// Sends (and the close handshake) go out one at a time in call order, since a websocket has one
// writer. At most one receive waits at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "LumetraCore/Result.hpp"
#include "LumetraNet/Common/NetError.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra {

class RendezvousSocket : public std::enable_shared_from_this<RendezvousSocket> {
public:
    static constexpr size_t maxMessageSize = 65536;
    static constexpr auto closeLimit = std::chrono::seconds(5);
    using SendDone = std::function<void(Status<NetError>)>;
    using ReceiveDone = std::function<void(Result<nlohmann::json, NetError>)>;

    // Starts connecting to a ws:// or wss:// URL at once; a failure of the opening (30 s at most
    // for each of TCP, TLS and the websocket handshake) shows up in the first send or receive.
    // `clock` stamps lastReceived and must outlive the socket.
    static std::shared_ptr<RendezvousSocket> create(const boost::urls::url& url, Clock& clock = Clock::system());
    ~RendezvousSocket();

    // One JSON value (an object, as the protocol wants) serialised compactly into one text frame.
    // Completes when the frame was written; a value that cannot be serialised fails and sends
    // nothing.
    void send(const nlohmann::json& object, SendDone done);
    // One raw text frame, such as the keep-alive "ping".
    void sendText(std::string text, SendDone done);

    // The next JSON object. Text frames "pong" refresh lastReceived and are skipped. Fails with
    // "rendezvous sent binary data", "rendezvous sent something that isn't a JSON object", a
    // parse error for other text, or the connection's error (an oversize frame included);
    // lastReceived has moved before any of these is reported.
    void receive(ReceiveDone done);
    // Ends a waiting receive the way a cancelled caller leaves: the socket closes with code 1001
    // (going away) and the receive fails.
    void cancelReceive();
    // Closes with code 1000 and no reason once queued sends are out; later operations fail.
    // Closing twice does nothing more. A peer that has not finished the handshake `closeLimit`
    // later has its connection dropped, as abort() does.
    void close();
    // Drops the TCP connection at once, without a close handshake (and ends one under way): the
    // waiting receive and sends fail with "the rendezvous socket is closed", as do later ones.
    // For a peer that has gone or stopped reading, where a close handshake would wait on it.
    void abort();

    // When the last frame of any kind arrived; the creation time before that. Any thread.
    Clock::TimePoint lastReceived() const;
    SerialQueue& queue() const { return *queue_; }

    struct Impl;  // the Beast stream, defined in the source

private:
    explicit RendezvousSocket(std::shared_ptr<SerialQueue> queue, Clock& clock);
    std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra
