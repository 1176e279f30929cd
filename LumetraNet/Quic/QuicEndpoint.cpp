#include "LumetraNet/Quic/QuicEndpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "LumetraNet/Common/UDPSocket.hpp"
#include "LumetraNet/Quic/QuicTls.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

namespace {

constexpr size_t cidLength = 18;
// Flow-control windows: a keyframe of a high-bitrate stream fits the first window, and
// ngtcp2's auto-tuning grows them up to the maxima when the round trip asks for more.
constexpr uint64_t streamWindow = 4 * 1024 * 1024;
constexpr uint64_t connectionWindow = 8 * 1024 * 1024;
constexpr uint64_t maxStreamWindow = 32 * 1024 * 1024;
constexpr uint64_t maxConnectionWindow = 64 * 1024 * 1024;
constexpr uint64_t maxClientStreams = 100;
// A burst of packets per write call before pacing takes over.
constexpr size_t maxBurstPackets = 64;
// After its stream is cancelled, a client connection waits this long for the last bytes to be
// acknowledged before closing anyway.
constexpr auto closeGrace = std::chrono::seconds(3);

// TLS 1.3 only; the cipher suites and groups that QUIC can use (RFC 9001 section 5.3).
constexpr const char* priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1";

using Error = Connection::Error;

ngtcp2_tstamp timestamp(const Clock& clock) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

void fillRandom(uint8_t* dest, size_t length) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length); }

sockaddr_in toSockaddr(const SocketAddress& address) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(address.port);
    if (address.isIPv4()) std::memcpy(&out.sin_addr, address.host.data(), 4);
    return out;
}

SocketAddress fromSockaddr(const ngtcp2_addr& address) {
    if (!address.addr || address.addr->sa_family != AF_INET) return {};
    auto* in = reinterpret_cast<const sockaddr_in*>(address.addr);
    Bytes host(4);
    std::memcpy(host.data(), &in->sin_addr, 4);
    return SocketAddress(std::move(host), ntohs(in->sin_port));
}

std::string hostText(const SocketAddress& address) {
    if (!address.isIPv4()) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.host.data(), text, sizeof text);
    return text;
}

std::string cidKey(const uint8_t* data, size_t length) { return std::string(reinterpret_cast<const char*>(data), length); }

Error cancelledError() { return {"connection cancelled"}; }

}  // namespace

struct QuicConn;
struct QuicStreamState;
std::unique_ptr<QuicStream> makeStreamHandle(std::shared_ptr<QuicStreamState> state);

// One stream's state. Lives on the endpoint's queue; the handle below hops onto it.
struct QuicStreamState : std::enable_shared_from_this<QuicStreamState> {
    struct Outgoing {
        Bytes data;
        size_t sent = 0;
        Connection::SendCompletion completion;
        bool ahead = false;
    };
    struct WaitingReceive {
        size_t minimum, maximum;
        Connection::ReceiveHandler handler;
    };

    std::shared_ptr<SerialQueue> endpointQueue;
    std::weak_ptr<QuicConn> conn;
    SocketAddress local, remote;
    int64_t id = -1;  // -1 until the client's connection may open it
    std::weak_ptr<QuicEndpoint::Impl> dialer;  // a client's stream: its endpoint dials at start

    // The pin, written once on the endpoint's queue, read from any thread.
    mutable Mutex fingerprintLock;
    std::optional<Bytes> fingerprint LUMETRA_GUARDED_BY(fingerprintLock);

    // Below: the endpoint's queue only.
    std::shared_ptr<SerialQueue> appQueue;
    Connection::StateHandler onState;
    bool open = false;       // the QUIC side is usable (ready may be reported)
    bool readyReported = false;
    bool ended = false;      // failed or cancelled reported
    bool cancelled = false;
    std::optional<Error> failure;

    Bytes incoming;
    size_t incomingHead = 0;
    bool incomingFin = false;
    std::optional<WaitingReceive> waitingReceive;

    std::deque<Outgoing> outgoing;           // not yet fully packed
    std::deque<Bytes> unacked;               // packed, kept alive until acknowledged
    std::deque<uint64_t> unackedEnds;        // stream offset after each of them
    std::vector<Bytes> retired;              // partly packed when the stream broke
    uint64_t packedOffset = 0;
    bool finQueued = false, finSent = false, writeShut = false, quicClosed = false;
    uint64_t withheld = 0;  // received bytes whose credit is not yet given back

    size_t incomingSize() const { return incoming.size() - incomingHead; }

    // Credit for received bytes goes back at once while the buffer is small or a waiting reader
    // needs more than it holds; beyond that it waits for the reader, so a reader that stops
    // holds the sender back.
    void settleCredit(QuicConn& owner);

    void post(std::function<void()> work) {
        if (appQueue) appQueue->async(std::move(work));
    }

    void report(Connection::State state, const std::optional<Error>& error = std::nullopt) {
        if (ended || !appQueue) return;
        if (state == Connection::State::ready) {
            if (readyReported) return;
            readyReported = true;
        } else {
            ended = true;
        }
        if (onState) post([handler = onState, state, error] { handler(state, error); });
    }

    void setFingerprint(std::optional<Bytes> value) {
        LockGuard guard(fingerprintLock);
        fingerprint = std::move(value);
    }

    // The QUIC side is ready for data (server: at hand-over; client: once confirmed).
    void becomeOpen(int64_t streamID) {
        id = streamID;
        open = true;
        if (appQueue && !cancelled) report(Connection::State::ready);
    }

    void started() {
        if (failure) {
            report(Connection::State::failed, failure);
            return;
        }
        if (open) report(Connection::State::ready);
        deliver();
    }

    // Receive handling: hands out what is buffered once enough is there.
    void deliver();
    // The whole connection or this stream broke.
    void failWith(const Error& error) {
        if (failure) return;
        failure = error;
        report(Connection::State::failed, error);
        flush(error);
    }
    void flush(const Error& error) {
        failReceive(error);
        failOutgoing(error);
    }
    void failReceive(const Error& error) {
        if (!waitingReceive) return;
        auto handler = std::move(waitingReceive->handler);
        waitingReceive.reset();
        post([handler = std::move(handler), error] { handler({}, false, error); });
    }
    void failOutgoing(const Error& error) {
        // A message that is partly packed stays while the stream lives: packets in flight point
        // into it.
        bool streamGoes = writeShut || failure || quicClosed;
        size_t keep = (!outgoing.empty() && outgoing.front().sent > 0 && !streamGoes) ? 1 : 0;
        while (outgoing.size() > keep) {
            auto& last = outgoing.back();
            auto completion = std::move(last.completion);
            if (last.sent > 0) retired.push_back(std::move(last.data));  // may still be referenced
            outgoing.pop_back();
            if (completion) post([completion = std::move(completion), error] { completion(error); });
        }
    }

    // Bytes of the front messages that ngtcp2 took into a packet.
    void packed(size_t length) {
        while (length > 0 && !outgoing.empty()) {
            auto& front = outgoing.front();
            size_t take = std::min(length, front.data.size() - front.sent);
            front.sent += take;
            packedOffset += take;
            length -= take;
            if (front.sent == front.data.size()) {
                if (front.completion) post([completion = std::move(front.completion)] { completion(std::nullopt); });
                unacked.push_back(std::move(front.data));
                unackedEnds.push_back(packedOffset);
                outgoing.pop_front();
            }
        }
    }

    uint64_t ackedUpTo = 0;
    // ackedUpTo for other threads.
    std::atomic<uint64_t> acknowledged{0};
    uint64_t progress() const { return packedOffset + ackedUpTo; }
    void acked(uint64_t end) {
        ackedUpTo = std::max(ackedUpTo, end);
        acknowledged.store(ackedUpTo, std::memory_order_relaxed);
        while (!unackedEnds.empty() && unackedEnds.front() <= end) {
            unacked.pop_front();
            unackedEnds.pop_front();
        }
    }

    bool hasWork() const {
        if (id < 0 || writeShut || quicClosed || finSent) return false;
        return !outgoing.empty() || finQueued;
    }
};

// One QUIC connection and its TLS session, on the endpoint's queue.
struct QuicConn : std::enable_shared_from_this<QuicConn> {
    std::weak_ptr<QuicEndpoint::Impl> endpoint;
    std::shared_ptr<SerialQueue> queue;
    const QuicParameters* parameters = nullptr;  // the endpoint's, which outlives every use here
    std::shared_ptr<quictls::Credentials> credentials;
    bool isServer = false;

    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::vector<gnutls_datum_t> alpnDatums;
    sockaddr_in localAddr{}, remoteAddr{};
    SocketAddress local, remote;

    std::vector<std::string> cids;  // keys of this connection in the endpoint's table
    std::map<int64_t, std::shared_ptr<QuicStreamState>> streams;
    std::shared_ptr<QuicStreamState> clientStream;  // until opened
    std::vector<std::shared_ptr<QuicStreamState>> arrived;  // handed over after the packet
    std::optional<Bytes> fingerprint;
    bool refusedPeer = false;  // our own check refused the peer's certificate
    bool confirmed = false;
    bool closed = false;
    bool writeScheduled = false;
    TimerHandle timer;
    ngtcp2_tstamp armedExpiry = UINT64_MAX;
    TimerHandle graceTimer;

    ~QuicConn() {
        timer.cancel();
        graceTimer.cancel();
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
    }

    ngtcp2_tstamp now() const { return timestamp(queue->clock()); }
    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<sockaddr*>(&localAddr), sizeof localAddr},
                           {reinterpret_cast<sockaddr*>(&remoteAddr), sizeof remoteAddr},
                           nullptr};
    }

    Status<NetError> setUpTls();
    Status<NetError> makeServer(const ngtcp2_pkt_hd& hd);
    Status<NetError> makeClient();
    void read(ByteView data, const SocketAddress& from);
    void write();
    // One write after a run of reads or requests, not one per datagram.
    void scheduleWrite() {
        if (writeScheduled || closed) return;
        writeScheduled = true;
        std::weak_ptr<QuicConn> weak = weak_from_this();
        queue->async([weak] {
            if (auto self = weak.lock()) {
                self->writeScheduled = false;
                self->write();
            }
        });
    }
    void onTimer();
    void arm();
    void closeWith(const ngtcp2_connection_close_error& ccerr, const Error& error);
    void tearDown(const Error& error);
    void handOverArrived();
    Error handshakeError(const std::string& text) const { return {text, true}; }
    bool handshakeDone() const { return conn && ngtcp2_conn_get_handshake_completed(conn); }

    // From the callbacks.
    int verifyPeer();
    int onStreamOpen(int64_t id);
    void onStreamClose(QuicStreamState* stream);
    void closeIfFinished();
    int onHandshakeCompleted();
    int onHandshakeConfirmed();
    int newConnectionID(ngtcp2_cid* cid, uint8_t* token, size_t length);
    void removeConnectionID(const ngtcp2_cid* cid);
    void extendCredit(int64_t id, size_t length) {
        if (closed || !conn) return;
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
    }
};

struct QuicEndpoint::Impl : std::enable_shared_from_this<QuicEndpoint::Impl> {
    QuicParameters parameters;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<UDPSocket> socket;
    std::shared_ptr<quictls::Credentials> credentials;
    SocketAddress local;

    Mutex handlerLock;
    StreamHandler onStream LUMETRA_GUARDED_BY(handlerLock);

    // The endpoint's queue only.
    std::unordered_map<std::string, std::shared_ptr<QuicConn>> byCid;
    std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns;
    bool closed = false;

    std::atomic<uint64_t> datagramsSent{0}, datagramsReceived{0}, bytesSent{0}, largestSent{0}, connections{0},
        handshakeFailures{0};

    void receive(ByteView data, const SocketAddress& from);
    void send(const uint8_t* data, size_t length, const SocketAddress& to) {
        datagramsSent.fetch_add(1, std::memory_order_relaxed);
        bytesSent.fetch_add(length, std::memory_order_relaxed);
        uint64_t largest = largestSent.load(std::memory_order_relaxed);
        while (length > largest && !largestSent.compare_exchange_weak(largest, length)) {
        }
        socket->send(ByteView(data, length), to);
    }
    void add(const std::shared_ptr<QuicConn>& conn, const std::string& cid) {
        byCid[cid] = conn;
        conn->cids.push_back(cid);
    }
    void remove(QuicConn& conn) {
        for (auto& cid : conn.cids) {
            auto found = byCid.find(cid);
            if (found != byCid.end() && found->second.get() == &conn) byCid.erase(found);
        }
        conn.cids.clear();
        conns.erase(&conn);
    }
    void handOver(std::unique_ptr<QuicStream> stream) {
        StreamHandler handler;
        {
            LockGuard guard(handlerLock);
            handler = onStream;
        }
        if (handler) handler(std::move(stream));  // else dropping it cancels it
    }
    void closeAll();
    // The client's connection for a stream being started.
    void dial(const std::shared_ptr<QuicStreamState>& state);
};

// ---- C callbacks: one trampoline each, forwarding to the connection.

namespace {

QuicConn* connOf(void* userData) { return static_cast<QuicConn*>(userData); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { fillRandom(dest, length); }

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* userData) {
    return connOf(userData)->newConnectionID(cid, token, length);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    connOf(userData)->removeConnectionID(cid);
    return 0;
}

int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t length,
                     void* userData, void* streamData) {
    auto* stream = static_cast<QuicStreamState*>(streamData);
    if (!stream) return 0;
    if (stream->cancelled || stream->failure) {
        // Nobody reads any more: take it all so the peer can finish.
        connOf(userData)->extendCredit(id, length);
    } else {
        stream->incoming.insert(stream->incoming.end(), data, data + length);
        stream->withheld += length;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->incomingFin = true;
    stream->deliver();
    stream->settleCredit(*connOf(userData));
    return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void*, void* streamData) {
    if (auto* stream = static_cast<QuicStreamState*>(streamData)) stream->acked(offset + length);
    return 0;
}

int stream_open(ngtcp2_conn*, int64_t id, void* userData) { return connOf(userData)->onStreamOpen(id); }

int stream_close(ngtcp2_conn*, uint32_t, int64_t, uint64_t, void* userData, void* streamData) {
    connOf(userData)->onStreamClose(static_cast<QuicStreamState*>(streamData));
    return 0;
}

int stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void* streamData) {
    if (auto* stream = static_cast<QuicStreamState*>(streamData)) stream->failWith({"stream reset by the peer"});
    return 0;
}

int handshake_completed(ngtcp2_conn*, void* userData) { return connOf(userData)->onHandshakeCompleted(); }

int handshake_confirmed(ngtcp2_conn*, void* userData) { return connOf(userData)->onHandshakeConfirmed(); }

int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<QuicConn*>(ref->user_data)->verifyPeer();
}

// The server insists on our protocol: a client offering another or none is refused with
// no_application_protocol (RFC 9001 section 8.1).
int client_hello_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != GNUTLS_E_SUCCESS) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    const auto& offered = static_cast<QuicConn*>(ref->user_data)->parameters->alpn;
    std::string_view name(reinterpret_cast<const char*>(selected.data), selected.size);
    for (const auto& ours : offered) {
        if (name == ours) return 0;
    }
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    return cb;
}

void fillSettings(ngtcp2_settings& settings, ngtcp2_tstamp now) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.max_tx_udp_payload_size = LumetraQUIC::maxUDPPayloadSize;
    // Full-sized packets from the start, and never a probe above the cap: the path's proxies
    // and relays drop anything larger.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    // An acknowledgement per eight packets instead of two: on a fast path each one costs a
    // wake-up of the sender, and the delay timer still bounds how late one comes.
    settings.ack_thresh = 8;
    settings.max_stream_window = maxStreamWindow;
    settings.max_window = maxConnectionWindow;
    // BBR paces at the delivery rate it measures and keeps the queue near one round trip, and
    // random loss does not cut its rate as it does Cubic's and Reno's (1.5 Mbit/s at 1 % over
    // 100 ms; seconds of video queued). BBRv2 held the rate as well, with fewer drops, but its
    // probing left the path's monitor without answers for over a second at 3 % loss, and the
    // session switched routes for nothing.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
}

void fillTransportParams(ngtcp2_transport_params& params, bool server) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = streamWindow;
    params.initial_max_stream_data_bidi_remote = streamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = connectionWindow;
    // Only the client opens streams.
    params.initial_max_streams_bidi = server ? maxClientStreams : 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(LumetraQUIC::idleTimeout.count()) * NGTCP2_MILLISECONDS;
    params.max_udp_payload_size = LumetraQUIC::maxUDPPayloadSize;
    params.active_connection_id_limit = 4;
}

}  // namespace

// ---- the stream's receive side

void QuicStreamState::deliver() {
    if (!waitingReceive || !appQueue) return;
    size_t available = incomingSize();
    if (failure || cancelled) {
        auto handler = std::move(waitingReceive->handler);
        waitingReceive.reset();
        auto error = failure ? *failure : cancelledError();
        post([handler = std::move(handler), error] { handler({}, false, error); });
        return;
    }
    if (available < waitingReceive->minimum && !incomingFin) return;
    size_t take = std::min(available, waitingReceive->maximum);
    Bytes data(incoming.begin() + static_cast<std::ptrdiff_t>(incomingHead),
               incoming.begin() + static_cast<std::ptrdiff_t>(incomingHead + take));
    incomingHead += take;
    if (incomingHead == incoming.size()) {
        incoming.clear();
        incomingHead = 0;
    } else if (incomingHead > (1 << 20) && incomingHead * 2 > incoming.size()) {
        incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(incomingHead));
        incomingHead = 0;
    }
    bool complete = incomingFin && incomingSize() == 0;
    auto handler = std::move(waitingReceive->handler);
    waitingReceive.reset();
    post([handler = std::move(handler), data = std::move(data), complete]() mutable {
        handler(std::move(data), complete, std::nullopt);
    });
    // The caller writes (never from inside ngtcp2's callbacks).
    if (auto owner = conn.lock()) settleCredit(*owner);
}

void QuicStreamState::settleCredit(QuicConn& owner) {
    if (withheld == 0 || id < 0) return;
    size_t buffered = incomingSize();
    bool wanted = waitingReceive && waitingReceive->minimum > buffered;
    if (buffered > streamWindow && !wanted) return;
    owner.extendCredit(id, withheld);
    withheld = 0;
}

// ---- the connection

Status<NetError> QuicConn::setUpTls() {
    unsigned flags = (isServer ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session, flags) != GNUTLS_E_SUCCESS) return fail(NetError("cannot make a TLS session"));
    int rv = isServer ? ngtcp2_crypto_gnutls_configure_server_session(session)
                      : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) return fail(NetError("cannot make a TLS session"));
    if (gnutls_priority_set_direct(session, priority, nullptr) != GNUTLS_E_SUCCESS) {
        return fail(NetError("cannot set the TLS priorities"));
    }
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->native()) != GNUTLS_E_SUCCESS) {
        return fail(NetError("cannot build the TLS identity"));
    }
    ref.get_conn = get_conn;
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    gnutls_session_set_verify_function(session, verify_peer);
    if (isServer) {
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, client_hello_alpn);
    }
    for (const auto& name : parameters->alpn) {
        alpnDatums.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                              static_cast<unsigned>(name.size())});
    }
    if (!alpnDatums.empty()) {
        gnutls_alpn_set_protocols(session, alpnDatums.data(), static_cast<unsigned>(alpnDatums.size()), 0);
    }
    return {};
}

Status<NetError> QuicConn::makeServer(const ngtcp2_pkt_hd& hd) {
    ngtcp2_settings settings;
    fillSettings(settings, now());
    settings.token = hd.token;
    ngtcp2_transport_params params;
    fillTransportParams(params, true);
    params.original_dcid = hd.dcid;
    params.disable_active_migration = 1;
    params.stateless_reset_token_present = 1;
    fillRandom(params.stateless_reset_token, sizeof params.stateless_reset_token);

    ngtcp2_cid scid;
    scid.datalen = cidLength;
    fillRandom(scid.data, cidLength);
    auto cb = callbacks(true);
    auto p = path();
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, this) != 0) {
        conn = nullptr;
        return fail(NetError("cannot make a QUIC connection"));
    }
    auto tls = setUpTls();
    if (!tls) return tls;
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (auto owner = endpoint.lock()) {
        owner->add(shared_from_this(), cidKey(scid.data, scid.datalen));
        // The client keeps its first destination ID until it hears ours.
        owner->add(shared_from_this(), cidKey(hd.dcid.data, hd.dcid.datalen));
    }
    return {};
}

Status<NetError> QuicConn::makeClient() {
    ngtcp2_settings settings;
    fillSettings(settings, now());
    ngtcp2_transport_params params;
    fillTransportParams(params, false);
    ngtcp2_cid scid, dcid;
    scid.datalen = cidLength;
    fillRandom(scid.data, cidLength);
    dcid.datalen = cidLength;
    fillRandom(dcid.data, cidLength);
    auto cb = callbacks(false);
    auto p = path();
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) !=
        0) {
        conn = nullptr;
        return fail(NetError("cannot make a QUIC connection"));
    }
    auto tls = setUpTls();
    if (!tls) return tls;
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (auto owner = endpoint.lock()) owner->add(shared_from_this(), cidKey(scid.data, scid.datalen));
    return {};
}

int QuicConn::verifyPeer() {
    // Runs inside the handshake on the endpoint's queue; the pin is the whole check.
    auto pin = quictls::peerFingerprint(session);
    bool accepted = pin && parameters->accept && parameters->accept(*pin);
    if (!accepted) {
        refusedPeer = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    fingerprint = pin;
    return 0;
}

int QuicConn::onHandshakeCompleted() {
    if (!isServer) {
        // A server that chose nothing, or something we did not offer, is not ours.
        gnutls_datum_t selected{};
        if (gnutls_alpn_get_selected_protocol(session, &selected) != GNUTLS_E_SUCCESS) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        std::string_view name(reinterpret_cast<const char*>(selected.data), selected.size);
        if (std::find(parameters->alpn.begin(), parameters->alpn.end(), name) == parameters->alpn.end()) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    return 0;
}

int QuicConn::onHandshakeConfirmed() {
    confirmed = true;
    if (isServer || !clientStream) return 0;
    // The server has accepted our certificate by now: only then is the stream ready.
    auto stream = std::move(clientStream);
    clientStream.reset();
    int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn, &id, stream.get()) != 0) {
        stream->failWith({"cannot open a QUIC stream"});
        return 0;
    }
    stream->setFingerprint(fingerprint);
    streams[id] = stream;
    stream->becomeOpen(id);
    if (stream->cancelled && stream->outgoing.empty()) stream->finQueued = true;
    return 0;
}

int QuicConn::onStreamOpen(int64_t id) {
    if (!isServer || !ngtcp2_is_bidi_stream(id)) return 0;
    auto stream = std::make_shared<QuicStreamState>();
    stream->endpointQueue = queue;
    stream->conn = weak_from_this();
    stream->local = local;
    stream->remote = remote;
    stream->setFingerprint(fingerprint);
    stream->becomeOpen(id);
    ngtcp2_conn_set_stream_user_data(conn, id, stream.get());
    streams[id] = stream;
    arrived.push_back(stream);
    return 0;
}

void QuicConn::onStreamClose(QuicStreamState* stream) {
    if (!stream) return;
    stream->quicClosed = true;
    if (!stream->cancelled && !stream->failure) {
        // Both directions are done; what is still queued can no longer go.
        stream->failOutgoing({"the stream is closed"});
    }
    auto keep = streams.find(stream->id);
    if (keep != streams.end()) {
        auto owned = keep->second;  // stays alive until the callback returns
        streams.erase(keep);
        queue->async([owned] {});
    }
    closeIfFinished();
}

// A client connection carries one stream: once that stream is cancelled and done, so is the
// connection.
void QuicConn::closeIfFinished() {
    if (isServer || closed || !streams.empty() || clientStream) return;
    auto self = shared_from_this();
    queue->async([self] {
        if (self->closed) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        self->closeWith(ccerr, cancelledError());
    });
}

int QuicConn::newConnectionID(ngtcp2_cid* cid, uint8_t* token, size_t length) {
    cid->datalen = length;
    fillRandom(cid->data, length);
    fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (auto owner = endpoint.lock()) owner->add(shared_from_this(), cidKey(cid->data, cid->datalen));
    return 0;
}

void QuicConn::removeConnectionID(const ngtcp2_cid* cid) {
    auto owner = endpoint.lock();
    if (!owner) return;
    auto key = cidKey(cid->data, cid->datalen);
    auto found = owner->byCid.find(key);
    if (found != owner->byCid.end() && found->second.get() == this) owner->byCid.erase(found);
    cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
}

void QuicConn::read(ByteView data, const SocketAddress& from) {
    if (closed) return;
    auto self = shared_from_this();
    auto fromAddr = toSockaddr(from);
    ngtcp2_path p{{reinterpret_cast<sockaddr*>(&localAddr), sizeof localAddr},
                  {reinterpret_cast<sockaddr*>(&fromAddr), sizeof fromAddr},
                  nullptr};
    ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(conn, &p, &info, data.data(), data.size(), now());
    handOverArrived();
    if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            // The peer closed: nothing more to send.
            ngtcp2_connection_close_error theirs;
            ngtcp2_conn_get_connection_close_error(conn, &theirs);
            bool handshake = !handshakeDone() || (!isServer && !confirmed);
            std::string text = "QUIC connection closed by the peer";
            if (theirs.error_code != 0) text += " (error " + std::to_string(theirs.error_code) + ")";
            tearDown({text, handshake});
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
            tearDown(handshakeError("QUIC connection dropped"));
            return;
        case NGTCP2_ERR_CRYPTO:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn),
                                                                        nullptr, 0);
            break;
        default:
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            break;
        }
        if (auto owner = endpoint.lock(); owner && !handshakeDone()) {
            owner->handshakeFailures.fetch_add(1, std::memory_order_relaxed);
        }
        std::string text = refusedPeer ? "QUIC handshake failed: the peer's certificate is not accepted"
                                       : std::string("QUIC connection failed: ") + ngtcp2_strerror(rv);
        closeWith(ccerr, {text, !handshakeDone() || refusedPeer});
        return;
    }
    scheduleWrite();
}

void QuicConn::handOverArrived() {
    if (arrived.empty()) return;
    auto owner = endpoint.lock();
    auto list = std::move(arrived);
    arrived.clear();
    if (!owner) return;
    for (auto& state : list) owner->handOver(makeStreamHandle(state));
}

void QuicConn::write() {
    if (closed || !conn) return;
    auto owner = endpoint.lock();
    if (!owner) return;
    auto self = shared_from_this();
    uint8_t buffer[LumetraQUIC::maxUDPPayloadSize];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    auto ts = now();
    size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    size_t maxPackets = std::clamp<size_t>(quantum / LumetraQUIC::maxUDPPayloadSize, 1, maxBurstPackets);

    std::vector<QuicStreamState*> blocked;
    auto nextStream = [&]() -> QuicStreamState* {
        for (auto& [id, stream] : streams) {
            if (stream->hasWork() && std::find(blocked.begin(), blocked.end(), stream.get()) == blocked.end()) {
                return stream.get();
            }
        }
        return nullptr;
    };

    size_t packets = 0;
    for (; packets < maxPackets;) {
        QuicStreamState* stream = nextStream();
        ngtcp2_vec vec[16];
        size_t count = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        int64_t id = -1;
        if (stream) {
            id = stream->id;
            for (auto& out : stream->outgoing) {
                if (count == std::size(vec)) break;
                vec[count].base = out.data.data() + out.sent;
                vec[count].len = out.data.size() - out.sent;
                ++count;
            }
            if (stream->finQueued && count == stream->outgoing.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize taken = -1;
        auto n = ngtcp2_conn_writev_stream(conn, &storage.path, &info, buffer, sizeof buffer, &taken, flags, id,
                                           count ? vec : nullptr, count, ts);
        if (n < 0) {
            if (stream && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
                if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    stream->writeShut = true;
                    stream->failOutgoing({"the peer stopped reading"});
                }
                blocked.push_back(stream);
                continue;
            }
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
            closeWith(ccerr, {std::string("QUIC connection failed: ") + ngtcp2_strerror(static_cast<int>(n)), false});
            return;
        }
        if (stream && taken >= 0) {
            stream->packed(static_cast<size_t>(taken));
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->outgoing.empty()) stream->finSent = true;
        }
        if (n == 0) break;
        owner->send(buffer, static_cast<size_t>(n), fromSockaddr(storage.path.remote));
        ++packets;
    }
    // After every write that sent something: ngtcp2 adds up the bytes written since the last
    // update and holds the next packet back for all of them at the pacing rate, so skipped
    // updates (small video frames) piled up into a pause of seconds at the next large burst.
    if (packets > 0) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm();
}

void QuicConn::arm() {
    if (closed) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // A timer already due earlier stays: firing early is harmless (nothing has expired, and the
    // next deadline is armed then), while re-arming on every packet costs more than the packet.
    if (expiry >= armedExpiry) return;
    timer.cancel();
    armedExpiry = expiry;
    auto ts = now();
    std::weak_ptr<QuicConn> weak = weak_from_this();
    if (expiry <= ts) {
        // Due now: not through the clock, which a test may hold still.
        queue->async([weak] {
            if (auto self = weak.lock()) self->onTimer();
        });
        return;
    }
    auto delay = std::chrono::nanoseconds(expiry - ts);
    timer = queue->after(std::chrono::duration_cast<Clock::Duration>(delay), [weak] {
        if (auto self = weak.lock()) self->onTimer();
    });
}

void QuicConn::onTimer() {
    if (closed) return;
    armedExpiry = UINT64_MAX;
    int rv = ngtcp2_conn_handle_expiry(conn, now());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            // Silence for the idle time: the connection is gone without a word (RFC 9000 10.1).
            tearDown({"QUIC connection idle for " + std::to_string(LumetraQUIC::idleTimeout.count() / 1000) + " s",
                      !handshakeDone()});
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            tearDown(handshakeError("QUIC handshake timed out"));
            return;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        closeWith(ccerr, {std::string("QUIC connection failed: ") + ngtcp2_strerror(rv), !handshakeDone()});
        return;
    }
    write();
}

// ngtcp2 leaves the CONNECTION_CLOSE to us: write it once, send it, and forget the connection.
void QuicConn::closeWith(const ngtcp2_connection_close_error& ccerr, const Error& error) {
    if (closed) return;
    auto self = shared_from_this();
    if (auto owner = endpoint.lock(); owner && conn && !ngtcp2_conn_is_in_closing_period(conn) &&
                                      !ngtcp2_conn_is_in_draining_period(conn)) {
        uint8_t buffer[LumetraQUIC::maxUDPPayloadSize];
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        auto n = ngtcp2_conn_write_connection_close(conn, &storage.path, &info, buffer, sizeof buffer, &ccerr, now());
        if (n > 0) owner->send(buffer, static_cast<size_t>(n), fromSockaddr(storage.path.remote));
    }
    tearDown(error);
}

void QuicConn::tearDown(const Error& error) {
    if (closed) return;
    closed = true;
    auto self = shared_from_this();
    timer.cancel();
    graceTimer.cancel();
    auto all = streams;
    streams.clear();
    if (clientStream) all[-1] = std::move(clientStream);
    clientStream.reset();
    for (auto& [id, stream] : all) {
        stream->quicClosed = true;
        if (stream->cancelled || stream->incomingFin) {
            // The peer had finished its side: what it sent can still be read to the end.
            stream->failOutgoing(error);
        } else {
            stream->failWith(error);
        }
    }
    if (auto owner = endpoint.lock()) owner->remove(*this);
    // ngtcp2 may still point into the streams' buffers until the connection is deleted.
    queue->async([self, all = std::move(all)] {});
}

// What the owner holds: dropping it cancels the stream.
class QuicStreamHandle final : public QuicStream {
public:
    explicit QuicStreamHandle(std::shared_ptr<QuicStreamState> state) : state_(std::move(state)) {}
    ~QuicStreamHandle() override { cancel(); }

    void start(std::shared_ptr<SerialQueue> queue, StateHandler onState) override {
        auto s = state_;
        s->endpointQueue->async([s, queue = std::move(queue), onState = std::move(onState)]() mutable {
            if (s->appQueue || s->cancelled) return;
            s->appQueue = std::move(queue);
            s->onState = std::move(onState);
            if (auto endpoint = s->dialer.lock()) endpoint->dial(s);
            s->dialer.reset();
            s->started();
        });
    }

    void receive(size_t minimum, size_t maximum, ReceiveHandler handler) override {
        auto s = state_;
        s->endpointQueue->async([s, minimum, maximum, handler = std::move(handler)]() mutable {
            if (!s->appQueue || s->waitingReceive) return;  // before start, or a second at once
            minimum = std::max<size_t>(minimum, 1);
            s->waitingReceive = QuicStreamState::WaitingReceive{minimum, std::max(minimum, maximum), std::move(handler)};
            s->deliver();
            if (auto conn = s->conn.lock()) {
                s->settleCredit(*conn);
                conn->scheduleWrite();
            }
        });
    }

    void send(Bytes data, SendCompletion completion) override { queue(std::move(data), std::move(completion), false); }
    void sendAhead(Bytes data, SendCompletion completion) override {
        queue(std::move(data), std::move(completion), true);
    }

    void queue(Bytes data, SendCompletion completion, bool ahead) {
        auto s = state_;
        s->endpointQueue->async([s, data = std::move(data), completion = std::move(completion), ahead]() mutable {
            if (s->cancelled || s->failure || s->writeShut || s->quicClosed || s->finQueued) {
                auto error = s->failure ? *s->failure : cancelledError();
                if (completion) s->post([completion = std::move(completion), error] { completion(error); });
                return;
            }
            if (data.empty()) {
                if (completion) s->post([completion = std::move(completion)] { completion(std::nullopt); });
                return;
            }
            if (ahead) {
                // Before every message not yet packed that is not ahead itself.
                auto at = s->outgoing.begin();
                while (at != s->outgoing.end() && (at->ahead || at->sent > 0)) ++at;
                s->outgoing.insert(at, {std::move(data), 0, std::move(completion), true});
            } else {
                s->outgoing.push_back({std::move(data), 0, std::move(completion)});
            }
            if (auto conn = s->conn.lock()) conn->scheduleWrite();
        });
    }

    void cancel() override {
        auto s = state_;
        s->endpointQueue->async([s] { cancelOnQueue(s); });
    }

    std::string remoteAddress() const override { return hostText(state_->remote); }
    uint16_t remotePort() const override { return state_->remote.port; }
    std::optional<Bytes> peerFingerprint() const override {
        LockGuard guard(state_->fingerprintLock);
        return state_->fingerprint;
    }
    SocketAddress localAddress() const override { return state_->local; }
    std::optional<uint64_t> bytesAcknowledged() const override {
        return state_->acknowledged.load(std::memory_order_relaxed);
    }

private:
    // What was sent before the cancel still goes out, then FIN (a session's last words, such as
    // why it closed, reach the phone); a waiting receive completes with an error, and whatever
    // the peer still sends is taken and dropped.
    static void cancelOnQueue(const std::shared_ptr<QuicStreamState>& s) {
        if (s->cancelled) return;
        s->cancelled = true;
        s->report(Connection::State::cancelled);
        s->failReceive(cancelledError());
        auto conn = s->conn.lock();
        auto unread = s->withheld;
        s->withheld = 0;
        s->incoming.clear();
        s->incomingHead = 0;
        if (!conn || conn->closed) return;
        if (s->id >= 0) {
            if (unread > 0) conn->extendCredit(s->id, unread);
            s->finQueued = true;
            conn->write();
        }
        if (conn->isServer) return;
        if (conn->clientStream == s) conn->clientStream.reset();
        conn->closeIfFinished();
        lingerThenClose(conn, s, 0, s->progress());
    }

    // A peer that never finishes its side does not keep the connection open: it closes once
    // the last bytes went out, or when a grace period passed without progress (at most ten).
    static void lingerThenClose(const std::shared_ptr<QuicConn>& conn, const std::shared_ptr<QuicStreamState>& s,
                                int round, uint64_t progressBefore) {
        std::weak_ptr<QuicConn> weak = conn;
        std::weak_ptr<QuicStreamState> weakStream = s;
        conn->graceTimer = conn->queue->after(closeGrace, [weak, weakStream, round, progressBefore] {
            auto c = weak.lock();
            if (!c || c->closed) return;
            auto stream = weakStream.lock();
            bool moving = stream && !stream->quicClosed && stream->progress() > progressBefore &&
                          (!stream->outgoing.empty() || !stream->unacked.empty());
            if (moving && round < 9) return lingerThenClose(c, stream, round + 1, stream->progress());
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            c->closeWith(ccerr, cancelledError());
        });
    }

    std::shared_ptr<QuicStreamState> state_;
};

std::unique_ptr<QuicStream> makeStreamHandle(std::shared_ptr<QuicStreamState> state) {
    return std::make_unique<QuicStreamHandle>(std::move(state));
}

// ---- the endpoint

void QuicEndpoint::Impl::receive(ByteView data, const SocketAddress& from) {
    if (closed) return;
    datagramsReceived.fetch_add(1, std::memory_order_relaxed);
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cidLength) != 0) return;
    auto found = byCid.find(cidKey(vc.dcid, vc.dcidlen));
    if (found != byCid.end()) {
        auto conn = found->second;
        conn->read(data, from);
        return;
    }
    if (!parameters.isServer) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    auto conn = std::make_shared<QuicConn>();
    conn->endpoint = weak_from_this();
    conn->queue = queue;
    conn->parameters = &parameters;
    conn->credentials = credentials;
    conn->isServer = true;
    conn->local = local;
    conn->remote = from;
    conn->localAddr = toSockaddr(local);
    conn->remoteAddr = toSockaddr(from);
    if (!conn->makeServer(hd)) {
        remove(*conn);
        return;
    }
    conns[conn.get()] = conn;
    connections.fetch_add(1, std::memory_order_relaxed);
    conn->read(data, from);
}

void QuicEndpoint::Impl::closeAll() {
    if (closed) return;
    auto all = conns;
    for (auto& [raw, conn] : all) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        conn->closeWith(ccerr, {"QUIC endpoint closed"});
    }
    closed = true;
    byCid.clear();
    conns.clear();
    socket->close();
}

Result<std::unique_ptr<QuicEndpoint>, NetError> QuicEndpoint::create(QuicParameters parameters,
                                                                     std::shared_ptr<SerialQueue> queue) {
    if (parameters.isServer) parameters.localHost = "127.0.0.1";  // the proxy forwards to loopback only
    if (parameters.localHost.empty()) parameters.localHost = "0.0.0.0";
    if (parameters.isServer && !parameters.identity) {
        return fail(NetError(NetError::Next::fatal, "cannot build the TLS identity"));
    }
    auto credentials = quictls::Credentials::make(parameters.identity.get());
    if (!credentials) return fail(credentials.error());
    auto socket = UDPSocket::create(parameters.localHost, 0, queue);
    if (!socket) return fail(socket.error());

    auto impl = std::make_shared<Impl>();
    impl->parameters = std::move(parameters);
    impl->queue = std::move(queue);
    impl->socket = std::move(socket.value());
    impl->credentials = std::move(credentials.value());
    impl->local = impl->socket->localAddress();
    // Installed on the queue without waiting for it, so create() never blocks on a queue whose
    // pin check may be waiting on the caller's. Nobody knows the fresh port before we return.
    std::weak_ptr<Impl> weak = impl;
    impl->queue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->socket->onReceive = [weak](ByteView data, const SocketAddress& from) {
            if (auto owner = weak.lock()) owner->receive(data, from);
        };
    });
    return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(impl)));
}

QuicEndpoint::~QuicEndpoint() {
    auto impl = impl_;
    impl->queue->async([impl] { impl->closeAll(); });
}

SocketAddress QuicEndpoint::localAddress() const { return impl_->local; }

void QuicEndpoint::setOnStream(StreamHandler handler) {
    LockGuard guard(impl_->handlerLock);
    impl_->onStream = std::move(handler);
}

std::unique_ptr<QuicStream> QuicEndpoint::connect(const SocketAddress& remote) {
    auto state = std::make_shared<QuicStreamState>();
    state->endpointQueue = impl_->queue;
    state->local = impl_->local;
    state->remote = remote;
    state->dialer = impl_;
    return makeStreamHandle(std::move(state));
}

void QuicEndpoint::Impl::dial(const std::shared_ptr<QuicStreamState>& state) {
    if (closed || parameters.isServer) {
        state->failWith({closed ? "QUIC endpoint closed" : "a listening endpoint does not dial"});
        return;
    }
    auto conn = std::make_shared<QuicConn>();
    conn->endpoint = weak_from_this();
    conn->queue = queue;
    conn->parameters = &parameters;
    conn->credentials = credentials;
    conn->isServer = false;
    conn->local = local;
    conn->remote = state->remote;
    conn->localAddr = toSockaddr(local);
    conn->remoteAddr = toSockaddr(state->remote);
    conn->clientStream = state;
    state->conn = conn;
    auto made = conn->makeClient();
    if (!made) {
        remove(*conn);
        state->failWith({made.error().description});
        return;
    }
    conns[conn.get()] = conn;
    connections.fetch_add(1, std::memory_order_relaxed);
    conn->write();
}

QuicEndpoint::Stats QuicEndpoint::stats() const {
    Stats out;
    out.datagramsSent = impl_->datagramsSent.load();
    out.datagramsReceived = impl_->datagramsReceived.load();
    out.bytesSent = impl_->bytesSent.load();
    out.largestSent = impl_->largestSent.load();
    out.connections = impl_->connections.load();
    out.handshakeFailures = impl_->handshakeFailures.load();
    return out;
}

}  // namespace lumetra
