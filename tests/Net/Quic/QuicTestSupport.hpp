#pragma once
// Our QUIC server and client on loopback, and a stream driver that turns a Connection's
// callbacks into blocking calls for tests and benchmarks.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumetraNet/Quic/QuicEndpoint.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra::test {

inline std::shared_ptr<const SoftwareIdentity> makeIdentity(const std::string& name) {
    auto made = SoftwareIdentity::make(P256PrivateKey::generateCompactRepresentable(), name);
    return made.value();
}

// Waits for values put by other threads.
template <class T>
class Inbox {
public:
    void put(T value) {
        {
            std::lock_guard guard(lock_);
            items_.push_back(std::move(value));
        }
        ready_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        if (!ready_.wait_for(guard, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    size_t size() const {
        std::lock_guard guard(lock_);
        return items_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// Starts a stream on its own queue and records its states.
class StreamDriver {
public:
    explicit StreamDriver(std::unique_ptr<QuicStream> stream, Clock& clock = Clock::system())
        : stream_(std::move(stream)), queue_(SerialQueue::create("test.quic.stream", clock)) {
        // Reports may still come after the driver is gone: they hold the inbox, not the driver.
        stream_->start(queue_, [states = states_](Connection::State state, const std::optional<Connection::Error>& error) {
            states->put({state, error});
        });
    }
    ~StreamDriver() {
        stream_.reset();
        queue_->sync([] {});
    }

    struct Event {
        Connection::State state;
        std::optional<Connection::Error> error;
    };
    std::optional<Event> nextState(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return states_->take(timeout);
    }
    size_t pendingStates() const { return states_->size(); }

    struct Received {
        Bytes data;
        bool complete = false;
        std::optional<Connection::Error> error;
    };
    Received receive(size_t minimum, size_t maximum) {
        auto done = std::make_shared<std::promise<Received>>();
        auto future = done->get_future();
        stream_->receive(minimum, maximum, [done](Bytes data, bool complete, const std::optional<Connection::Error>& e) {
            done->set_value({std::move(data), complete, e});
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {{}, false, Connection::Error{"timeout"}};
        return future.get();
    }
    // Reads exactly `count` bytes unless the stream ends or fails first.
    Received receiveExactly(size_t count) {
        Received total;
        while (total.data.size() < count && !total.complete && !total.error) {
            auto part = receive(count - total.data.size(), count - total.data.size());
            total.data.insert(total.data.end(), part.data.begin(), part.data.end());
            total.complete = part.complete;
            total.error = part.error;
        }
        return total;
    }
    std::optional<Connection::Error> send(Bytes data) {
        auto done = std::make_shared<std::promise<std::optional<Connection::Error>>>();
        auto future = done->get_future();
        stream_->send(std::move(data), [done](const std::optional<Connection::Error>& e) { done->set_value(e); });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Connection::Error{"timeout"};
        return future.get();
    }

    QuicStream& stream() { return *stream_; }

private:
    std::unique_ptr<QuicStream> stream_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Inbox<Event>> states_ = std::make_shared<Inbox<Event>>();
};

// One end: an endpoint on its own queue. Server streams land in `arrived`.
struct QuicEnd {
    std::shared_ptr<SerialQueue> queue;
    std::unique_ptr<QuicEndpoint> endpoint;
    std::shared_ptr<Inbox<std::unique_ptr<QuicStream>>> arrived = std::make_shared<Inbox<std::unique_ptr<QuicStream>>>();
    std::shared_ptr<Inbox<Bytes>> offered = std::make_shared<Inbox<Bytes>>();  // what the accept test saw

    static QuicEnd make(std::shared_ptr<const DeviceIdentity> identity, bool isServer, bool acceptPeer,
                        Clock& clock = Clock::system(), std::optional<std::vector<std::string>> alpn = std::nullopt) {
        QuicEnd end;
        end.queue = SerialQueue::create(isServer ? "test.quic.server" : "test.quic.client", clock);
        QuicParameters parameters;
        parameters.identity = std::move(identity);
        parameters.isServer = isServer;
        parameters.localHost = isServer ? "127.0.0.1" : "0.0.0.0";
        parameters.alpn = alpn ? *alpn : std::vector<std::string>{std::string(LumetraQUIC::alpn)};
        auto offered = end.offered;
        // As the host's agent does: the answer comes from another queue, waited for in the check.
        auto agent = SerialQueue::create("test.quic.agent", clock);
        parameters.accept = [offered, acceptPeer, agent](ByteView fingerprint) {
            Bytes pin(fingerprint.begin(), fingerprint.end());
            return agent->syncResult([&] {
                offered->put(pin);
                return acceptPeer;
            });
        };
        auto made = QuicEndpoint::create(std::move(parameters), end.queue);
        if (!made) return end;
        end.endpoint = std::move(made.value());
        auto arrived = end.arrived;
        end.endpoint->setOnStream([arrived](std::unique_ptr<QuicStream> stream) { arrived->put(std::move(stream)); });
        return end;
    }
};

}  // namespace lumetra::test
