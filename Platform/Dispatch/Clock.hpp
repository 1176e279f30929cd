#pragma once
// Time for everything that waits: one injectable clock, so rules of 5, 20 or 240 seconds
// can be tested on a manual clock in microseconds.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

class SerialQueue;

// What a scheduled callback needs: a cancellation flag checked on the queue before running.
struct TimerState {
    std::function<void()> work;
    Mutex lock;
    bool cancelled LUMETRA_GUARDED_BY(lock) = false;
    std::function<void()> onCancel LUMETRA_GUARDED_BY(lock);  // lets the clock drop its own timer early

    void cancel();
    bool isCancelled();
};

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;
    // Runs state->work on `queue` at `deadline` unless cancelled first. Thread-safe.
    virtual void schedule(SerialQueue& queue, TimePoint deadline, std::shared_ptr<TimerState> state) = 0;

    // The real monotonic and wall clocks.
    static Clock& system();
};

// A clock that moves only when told. advance() runs every timer that falls due, in deadline
// order, each on its own queue and waited for, so a test sees the same order as real time.
// Call advance() from the test thread, or from the queue the timers run on (sync runs inline).
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'800'000'000)));
    TimePoint now() const override;
    WallTime wallNow() const override;
    void schedule(SerialQueue& queue, TimePoint deadline, std::shared_ptr<TimerState> state) override;

    void advance(Duration by);
    // Moves time on without firing anything, as when the computer slept: timers that fell due
    // fire (late, and repeating ones once) at the next advance().
    void skip(Duration by);
    // Moves the wall clock alone (a changed system time).
    void setWall(WallTime wall);
    size_t pendingTimers() const;

private:
    struct Entry {
        TimePoint deadline;
        uint64_t order;
        std::weak_ptr<SerialQueue> queue;
        std::shared_ptr<TimerState> state;
    };
    mutable Mutex lock_;
    TimePoint now_ LUMETRA_GUARDED_BY(lock_);
    WallTime wallStart_;
    TimePoint wallBase_;
    uint64_t nextOrder_ LUMETRA_GUARDED_BY(lock_) = 0;
    std::vector<Entry> entries_ LUMETRA_GUARDED_BY(lock_);
};

}  // namespace lumetra
