#include "Platform/Net/TcpConnectionAsio.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <deque>
#include <tuple>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"
#include "Platform/Net/LinkSample.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace lumetra {

namespace {

using Error = Connection::Error;

Error errorFrom(const error_code& ec) {
    bool tls = ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
    return {ec.message(), tls};
}

Error cancelledError() { return {"connection cancelled"}; }

bool isEndOfStream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// A cancelled connection still writes what was sent before the cancel, then reads (and drops)
// what the peer still sends, so that closing with unread data does not reset the connection
// before our last bytes arrive. It is closed hard once the peer took nothing for the linger time
// (a slow link that is still moving gets its last bytes), and in any case after the longest.
constexpr auto lingerTime = std::chrono::seconds(3);
constexpr int longestLingers = 10;

// What the kernel may hold unsent before a write waits. A send completes once its bytes are in
// the kernel, so without a bound a slow link queues seconds of video in the send buffer, where
// the session can no longer drop a late frame; with it a completion means the bytes are nearly
// on the wire. 8 KiB keeps even a fast link busy (the bytes in flight are not counted) and is
// 32 ms at 2 Mbit/s.
constexpr int unsentLowWater = 8 * 1024;

// While the link holds more of our bytes than it carries (see LinkQueueGauge), a send stays in
// flight: a slow link with a deep buffer takes what the socket hands it, and the session's drops
// must act before frames wait there. Checked again every `linkQueuePoll`; no send waits longer
// than half a second for the link, so a wrong reading slows the stream but never stops it.
constexpr auto linkQueuePoll = std::chrono::milliseconds(5);
constexpr auto longestLinkWait = std::chrono::milliseconds(500);

// Bytes the kernel still holds for the peer (not yet acknowledged).
std::optional<int> unacknowledgedBytes(int fd) {
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) != 0) return std::nullopt;
    return n;
}

class TcpConnection final : public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(tcp::socket socket, ssl_ctx_st* tls, std::chrono::milliseconds handshakeTimeout)
        : pending_(std::move(socket)), tls_(tls), handshakeTimeout_(handshakeTimeout) {
        error_code ec;
        auto remote = pending_->remote_endpoint(ec);
        if (!ec) {
            remoteHost_ = remote.address().to_string();
            remotePort_ = remote.port();
        }
        if (tls_) SSL_CTX_up_ref(tls_);
    }
    ~TcpConnection() {
        if (tls_) SSL_CTX_free(tls_);
    }

    void start(std::shared_ptr<SerialQueue> queue, Connection::StateHandler onState) {
        if (queue_) return;
        {
            LockGuard guard(unstartedLock_);
            if (!pending_) return;
        }
        queue_ = std::move(queue);
        stateHandler_ = std::move(onState);
        strand_.emplace(executorOf(*queue_));
        auto self = shared_from_this();
        asio::post(*strand_, [self] { self->open(); });  // never reports inside start()
    }

    void receive(size_t minimum, size_t maximum, Connection::ReceiveHandler handler) {
        if (!strand_) return;
        auto self = shared_from_this();
        asio::dispatch(*strand_, [self, minimum, maximum, handler = std::move(handler)]() mutable {
            self->doReceive(std::max<size_t>(minimum, 1), std::max(minimum, maximum), std::move(handler));
        });
    }

    void send(Bytes data, Connection::SendCompletion completion, bool ahead) {
        if (!strand_) return;
        auto self = shared_from_this();
        asio::dispatch(*strand_, [self, data = std::move(data), completion = std::move(completion), ahead]() mutable {
            self->doSend(std::move(data), std::move(completion), ahead);
        });
    }

    void cancel() {
        auto self = shared_from_this();
        if (!strand_) {
            // Never started: nothing runs on the socket, and nobody hears of it.
            LockGuard guard(unstartedLock_);
            if (pending_) {
                error_code ignored;
                pending_->close(ignored);
                pending_.reset();
            }
            return;
        }
        asio::dispatch(*strand_, [self] { self->doCancel(); });
    }

    const std::string& remoteHost() const { return remoteHost_; }
    uint16_t remotePort() const { return remotePort_; }
    std::optional<std::string> pskIdentity() const {
        LockGuard guard(identityLock_);
        return identity_;
    }

private:
    using TlsStream = asio::ssl::stream<tcp::socket>;

    tcp::socket& lowest() { return tlsStream_ ? tlsStream_->next_layer() : *plain_; }

    template <class F>
    void withStream(F&& f) {
        if (tlsStream_) {
            f(*tlsStream_);
        } else {
            f(*plain_);
        }
    }

    // ready once, then failed or cancelled once.
    void report(Connection::State state, const std::optional<Error>& error = std::nullopt) {
        if (ended_) return;
        if (state != Connection::State::ready) ended_ = true;
        if (stateHandler_) stateHandler_(state, error);
    }

    void open() {
        std::optional<tcp::socket> taken;
        {
            LockGuard guard(unstartedLock_);
            taken = std::move(pending_);
            pending_.reset();
        }
        if (!taken) return;  // cancelled before start
        // The listener accepted on its own queue; the connection's work belongs to this one.
        error_code ec;
        auto protocol = taken->local_endpoint(ec).protocol();
        tcp::socket moved(*strand_);
        if (!ec) moved.assign(protocol, taken->release(ec), ec);
        if (ec) {
            failWith(errorFrom(ec));
            return;
        }
        // Best effort: without it the connection still works, only with a deeper queue.
        const int lowWater = unsentLowWater;
        (void)::setsockopt(moved.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
        (void)avoidRoundTripProbes(moved.native_handle());
        if (!tls_) {
            plain_.emplace(std::move(moved));
            becomeReady();
            return;
        }
        SSL* ssl = SSL_new(tls_);
        if (!ssl) {
            failWith(Error{"cannot make a TLS session", true});
            return;
        }
        tlsStream_ = std::make_unique<TlsStream>(std::move(moved), ssl);
        handshakeTimer_.emplace(*strand_);
        handshakeTimer_->expires_after(handshakeTimeout_);
        auto self = shared_from_this();
        handshakeTimer_->async_wait([self](const error_code& ec) {
            if (ec || self->ready_ || self->failed_ || self->cancelled_) return;
            self->handshakeTimedOut_ = true;
            error_code ignored;
            self->lowest().close(ignored);
        });
        tlsStream_->async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
            self->handshakeTimer_->cancel();
            if (self->cancelled_) return;
            if (ec) {
                error_code ignored;
                self->lowest().close(ignored);
                auto error = self->handshakeTimedOut_ ? Error{"TLS handshake timed out", true} : errorFrom(ec);
                error.tls = true;  // whatever broke, it broke the handshake
                self->failWith(error);
                return;
            }
            if (const char* identity = SSL_get_psk_identity(self->tlsStream_->native_handle())) {
                LockGuard guard(self->identityLock_);
                self->identity_ = identity;
            }
            self->becomeReady();
        });
    }

    // Work asked for before the handshake finished runs now.
    void becomeReady() {
        ready_ = true;
        report(Connection::State::ready);
        if (waitingReceive_) {
            auto [minimum, maximum, handler] = std::move(*waitingReceive_);
            waitingReceive_.reset();
            doReceive(minimum, maximum, std::move(handler));
        }
        writeNext();
    }

    // The state first, then every waiting receive and send with the error.
    void failWith(const Error& error) {
        failed_ = true;
        report(Connection::State::failed, error);
        flushWaiting(error);
    }

    void flushWaiting(const Error& error) {
        if (waitingReceive_) {
            auto handler = std::move(std::get<2>(*waitingReceive_));
            waitingReceive_.reset();
            asio::post(*strand_, [handler = std::move(handler), error] { handler({}, false, error); });
        }
        if (!ready_) {
            auto sends = std::move(sends_);
            sends_.clear();
            for (auto& send : sends) {
                if (send.completion) asio::post(*strand_, [c = std::move(send.completion), error] { c(error); });
            }
        }
    }

    void doReceive(size_t minimum, size_t maximum, Connection::ReceiveHandler handler) {
        if (!ready_ && !cancelled_ && !failed_) {
            waitingReceive_.emplace(minimum, maximum, std::move(handler));
            return;
        }
        if (cancelled_ || failed_) {
            asio::post(*strand_, [handler = std::move(handler)] { handler({}, false, cancelledError()); });
            return;
        }
        auto buffer = std::make_shared<Bytes>(maximum);
        auto self = shared_from_this();
        readInFlight_ = true;
        receiveHandler_ = std::move(handler);
        auto done = [self, buffer](const error_code& ec, size_t n) {
            self->readInFlight_ = false;
            auto handler = std::move(self->receiveHandler_);
            self->receiveHandler_ = nullptr;
            if (!handler) {
                // Cancelled meanwhile (its handler already heard): what came is dropped.
                if (self->draining_) self->drain();
                return;
            }
            buffer->resize(n);
            if (!ec) return handler(std::move(*buffer), false, std::nullopt);
            if (isEndOfStream(ec)) return handler(std::move(*buffer), true, std::nullopt);
            if (self->cancelled_ || ec == asio::error::operation_aborted) return handler(std::move(*buffer), false, cancelledError());
            handler(std::move(*buffer), false, errorFrom(ec));
        };
        withStream([&](auto& stream) {
            asio::async_read(stream, asio::buffer(*buffer), asio::transfer_at_least(minimum), std::move(done));
        });
    }

    void doSend(Bytes data, Connection::SendCompletion completion, bool ahead) {
        if (cancelled_ || failed_) {
            if (completion) asio::post(*strand_, [completion = std::move(completion)] { completion(cancelledError()); });
            return;
        }
        PendingSend send{std::move(data), std::move(completion), ahead};
        if (ahead) {
            // Before every waiting send that is not ahead itself; the one being written stays first.
            auto at = sends_.begin() + (writing_ && !sends_.empty() ? 1 : 0);
            while (at != sends_.end() && at->ahead) ++at;
            sends_.insert(at, std::move(send));
        } else {
            sends_.push_back(std::move(send));
        }
        if (ready_) writeNext();
    }

    // While a send waits for the link only sends ahead are written: their bytes are few, and
    // they must not wait behind video.
    void writeNext() {
        if (sends_.empty() || writing_ || (waitingForLink_ && !sends_.front().ahead)) return;
        writing_ = true;
        auto self = shared_from_this();
        auto done = [self](const error_code& ec, size_t n) {
            self->writing_ = false;
            self->bytesWritten_ += n;
            if (!ec && !self->cancelled_ && !self->sends_.front().ahead && !self->waitingForLink_ &&
                self->linkHoldsTooMuch(self->sends_.front().data.size())) {
                self->held_ = std::move(self->sends_.front());
                self->sends_.pop_front();
                self->linkWaitStarted_ = std::chrono::steady_clock::now();
                self->waitForLink();
                self->writeNext();
                return;
            }
            self->finishWrite(ec);
        };
        withStream([&](auto& stream) { asio::async_write(stream, asio::buffer(sends_.front().data), std::move(done)); });
    }

    bool linkHoldsTooMuch(std::size_t sendBytes) {
        auto sample = readLinkSample(lowest().native_handle());
        return sample && linkQueue_.mustWait(std::chrono::steady_clock::now(), *sample, sendBytes);
    }

    // The held send's bytes are in the kernel but the link holds too much of ours: its completion
    // (and the next write that is not ahead) wait until it holds less, or the connection is cancelled.
    void waitForLink() {
        waitingForLink_ = true;
        if (!linkTimer_) linkTimer_.emplace(*strand_);
        linkTimer_->expires_after(linkQueuePoll);
        auto self = shared_from_this();
        linkTimer_->async_wait([self](const error_code&) {
            const bool waitedLongest = std::chrono::steady_clock::now() - self->linkWaitStarted_ >= longestLinkWait;
            if (!self->cancelled_ && !waitedLongest && self->lowest().is_open() &&
                self->linkHoldsTooMuch(self->held_->data.size())) {
                return self->waitForLink();
            }
            self->waitingForLink_ = false;
            auto held = std::move(*self->held_);
            self->held_.reset();
            if (held.completion) held.completion(std::nullopt);
            self->afterSend();
        });
    }

    void finishWrite(const error_code& ec) {
        auto finished = std::move(sends_.front());
        sends_.pop_front();
        if (finished.completion) {
            finished.completion(ec ? std::optional(cancelled_ ? cancelledError() : errorFrom(ec)) : std::nullopt);
        }
        if (ec && cancelled_) closeSocket();  // the rest then fails at once
        afterSend();
    }

    void afterSend() {
        writeNext();
        if (sends_.empty() && !held_ && !writing_ && cancelled_ && !draining_ && lowest().is_open()) finishClose();
    }

    // Sends queued before the cancel are still written (a last error message must reach the
    // peer), then our side is shut down; the linger time bounds both.
    void doCancel() {
        if (cancelled_) return;
        cancelled_ = true;
        if (handshakeTimer_) handshakeTimer_->cancel();
        if (plain_ || tlsStream_) {
            auto& socket = lowest();
            if (socket.is_open() && !ready_) {
                closeSocket();
            } else if (socket.is_open()) {
                lingerTimer_.emplace(*strand_);
                lingerTick();
                if (sends_.empty() && !held_) finishClose();
                if (linkTimer_) linkTimer_->cancel();  // the waiting send completes now
            }
        }
        auto self = shared_from_this();
        auto receive = std::move(receiveHandler_);
        receiveHandler_ = nullptr;
        asio::post(*strand_, [self, receive = std::move(receive)] {
            self->report(Connection::State::cancelled);
            if (receive) receive({}, false, cancelledError());
            self->flushWaiting(cancelledError());
        });
    }

    // Everything is written: our side ends, and what the peer still sends is read and dropped.
    void finishClose() {
        draining_ = true;
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }

    // Reads and drops until the peer closes or the linger time is up, then closes. A read the
    // session started goes on and drains when it completes.
    void drain() {
        if (readInFlight_ || !lowest().is_open()) return;
        readInFlight_ = true;
        auto self = shared_from_this();
        auto scratch = std::make_shared<std::array<uint8_t, 4096>>();
        lowest().async_read_some(asio::buffer(*scratch), [self, scratch](const error_code& ec, size_t) {
            self->readInFlight_ = false;
            if (!ec) return self->drain();
            self->closeSocket();
        });
    }

    // Closes once a linger time passed with no progress: nothing more written and nothing more
    // taken by the peer.
    void lingerTick() {
        std::uint64_t written = bytesWritten_;
        int unacknowledged = unacknowledgedBytes(lowest().native_handle()).value_or(0);
        bool moved = lingers_ == 0 || written > lingerWritten_ || unacknowledged < lingerUnacknowledged_;
        if (!moved || lingers_ >= longestLingers) return closeSocket();
        lingerWritten_ = written;
        lingerUnacknowledged_ = unacknowledged;
        ++lingers_;
        lingerTimer_->expires_after(lingerTime);
        auto self = shared_from_this();
        lingerTimer_->async_wait([self](const error_code& ec) {
            if (!ec && self->lowest().is_open()) self->lingerTick();
        });
    }

    void closeSocket() {
        if (lingerTimer_) lingerTimer_->cancel();
        if (linkTimer_) linkTimer_->cancel();
        error_code ignored;
        lowest().close(ignored);
    }

    struct PendingSend {
        Bytes data;
        Connection::SendCompletion completion;
        bool ahead = false;
    };

    Mutex unstartedLock_;
    std::optional<tcp::socket> pending_ LUMETRA_GUARDED_BY(unstartedLock_);  // until start
    ssl_ctx_st* tls_;
    std::chrono::milliseconds handshakeTimeout_;
    std::string remoteHost_;
    uint16_t remotePort_ = 0;
    Connection::StateHandler stateHandler_;

    // Below: only on the strand, after start.
    std::shared_ptr<SerialQueue> queue_;
    std::optional<QueueExecutor> strand_;
    std::optional<tcp::socket> plain_;
    std::unique_ptr<TlsStream> tlsStream_;
    std::optional<asio::steady_timer> handshakeTimer_;
    std::optional<asio::steady_timer> lingerTimer_;
    std::optional<asio::steady_timer> linkTimer_;
    std::deque<PendingSend> sends_;
    std::optional<PendingSend> held_;  // written, waiting for the link to hold less of ours
    LinkQueueGauge linkQueue_;
    std::optional<std::tuple<size_t, size_t, Connection::ReceiveHandler>> waitingReceive_;
    Connection::ReceiveHandler receiveHandler_;  // of the read in flight, until it completes or is cancelled
    bool readInFlight_ = false, writing_ = false, draining_ = false, waitingForLink_ = false;
    std::uint64_t bytesWritten_ = 0;
    std::chrono::steady_clock::time_point linkWaitStarted_;
    int lingers_ = 0;
    std::uint64_t lingerWritten_ = 0;
    int lingerUnacknowledged_ = 0;
    bool ready_ = false, failed_ = false, cancelled_ = false, handshakeTimedOut_ = false, ended_ = false;

    mutable Mutex identityLock_;
    std::optional<std::string> identity_ LUMETRA_GUARDED_BY(identityLock_);
};

// What the owner holds: dropping it cancels, so in-flight work never keeps a connection open.
class ConnectionHandle final : public Connection {
public:
    explicit ConnectionHandle(std::shared_ptr<TcpConnection> impl) : impl_(std::move(impl)) {}
    ~ConnectionHandle() override { impl_->cancel(); }

    void start(std::shared_ptr<SerialQueue> queue, StateHandler onState) override {
        impl_->start(std::move(queue), std::move(onState));
    }
    void receive(size_t minimum, size_t maximum, ReceiveHandler handler) override {
        impl_->receive(minimum, maximum, std::move(handler));
    }
    void send(Bytes data, SendCompletion completion) override { impl_->send(std::move(data), std::move(completion), false); }
    void sendAhead(Bytes data, SendCompletion completion) override {
        impl_->send(std::move(data), std::move(completion), true);
    }
    void cancel() override { impl_->cancel(); }
    std::string remoteAddress() const override { return impl_->remoteHost(); }
    uint16_t remotePort() const override { return impl_->remotePort(); }
    std::optional<std::string> pskIdentity() const override { return impl_->pskIdentity(); }

private:
    std::shared_ptr<TcpConnection> impl_;
};

}  // namespace

std::unique_ptr<Connection> makeTcpConnection(tcp::socket socket, ssl_ctx_st* tls,
                                              std::chrono::milliseconds handshakeTimeout) {
    return std::make_unique<ConnectionHandle>(std::make_shared<TcpConnection>(std::move(socket), tls, handshakeTimeout));
}

}  // namespace lumetra
