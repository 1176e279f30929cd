#pragma once
// Serial queues in place of Dispatch: each stateful component owns one. Work posted to a queue
// runs one item at a time, in order, on a shared thread pool.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "Platform/Dispatch/Clock.hpp"

namespace lumetra {

namespace detail {
struct QueueImpl;
[[noreturn]] void offQueue(const std::string& label, const char* function);
}

// An entry point confined to one queue says so first: LUMETRA_ASSERT_ON(queue_). Debug and
// sanitizer builds stop the program when it runs anywhere else; release builds check nothing.
#ifndef NDEBUG
#define LUMETRA_ASSERT_ON(queue)                                                          \
    do {                                                                                  \
        if (!(queue).isCurrent()) ::lumetra::detail::offQueue((queue).label(), __func__); \
    } while (0)
#else
#define LUMETRA_ASSERT_ON(queue) ((void)0)
#endif

// A one-shot timer's handle. Copyable; cancel() is safe from any thread and after firing.
// Dropping the handle does not cancel.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    void cancel() const {
        if (state_) state_->cancel();
    }
    bool isSet() const { return state_ != nullptr; }

private:
    std::shared_ptr<TimerState> state_;
};

class RepeatingTimer;

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    using Work = std::function<void()>;

    // A queue on the shared pool. `clock` must outlive the queue.
    static std::shared_ptr<SerialQueue> create(std::string label, Clock& clock = Clock::system());
    virtual ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    Clock& clock() const { return clock_; }

    void async(Work work);
    // Runs `work` and waits for it. On this queue already, runs it inline, so a hop to one's own
    // queue never deadlocks.
    void sync(const Work& work);
    template <class F>
    auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> out;
            sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }
    bool isCurrent() const;
    // Whether the calling thread is one of the shared pool's, where no work may wait on a queue.
    static bool onPoolThread();

    TimerHandle after(Clock::Duration delay, Work work);
    // A timer that fires every `interval` (first after `initialDelay`) until the returned
    // object is destroyed or cancelled. The work runs on this queue.
    std::unique_ptr<RepeatingTimer> repeating(Clock::Duration interval, Work work,
                                              std::optional<Clock::Duration> initialDelay = std::nullopt);

    detail::QueueImpl& impl() { return *impl_; }

protected:
    SerialQueue(std::string label, Clock& clock, std::unique_ptr<detail::QueueImpl> impl);

private:
    std::string label_;
    Clock& clock_;
    std::unique_ptr<detail::QueueImpl> impl_;
};

class RepeatingTimer {
public:
    ~RepeatingTimer();
    void cancel();

    struct Shared;  // defined in the source

private:
    friend class SerialQueue;
    explicit RepeatingTimer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// The program's main thread as a queue. In the headless host and in tests, run() turns the
// calling thread into the main queue until stop().
class MainQueue {
public:
    static SerialQueue& shared();
    static std::shared_ptr<SerialQueue> sharedPtr();
    // Blocks the calling thread, running main-queue work, until stop().
    static void run();
    static void stop();
    // True once some thread is inside run() (or a driver took over the queue).
    static bool isRunning();
};

// Does `work` on the main queue; when nobody runs the main queue (a tool or a test without
// a loop), runs it on a private serial queue instead so callers never hang.
void onMain(SerialQueue::Work work);

}  // namespace lumetra
