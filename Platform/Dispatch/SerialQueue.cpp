#include "Platform/Dispatch/SerialQueue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Platform/Dispatch/AsioExecutor.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace asio = boost::asio;

namespace lumetra {

namespace detail {
struct QueueImpl {
    asio::io_context& context;
    QueueExecutor strand;
    explicit QueueImpl(asio::io_context& c) : context(c), strand(asio::make_strand(c)) {}
};
}  // namespace detail

namespace {

thread_local bool isPoolThread = false;

// The shared pool. No queue waits on another from a pool thread (blocking work has a pool of its
// own), so at exit every thread finishes the handler at hand and is joined. A handler that does
// not end within the grace (one waiting on a display or a queue that is gone) is not waited for:
// the process ends with it still running.
class Pool {
public:
    static constexpr auto exitGrace = std::chrono::seconds(1);

    Pool() : guard_(asio::make_work_guard(context_)) {
        auto count = std::max(16u, 2 * std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                isPoolThread = true;
                context_.run();
                LockGuard guard(lock_);
                ++ended_;
                endedChanged_.notify_all();
            });
        }
    }
    void stop() {
        guard_.reset();
        context_.stop();
        bool all;
        {
            UniqueLock guard(lock_);
            all = endedChanged_.wait_for(guard, exitGrace,
                                         [this]() LUMETRA_REQUIRES(lock_) { return ended_ == threads_.size(); });
        }
        // The pool is never destroyed, so threads left in their work need no detaching.
        if (all)
            for (auto& thread : threads_) thread.join();
    }
    asio::io_context& context() { return context_; }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    Mutex lock_;
    std::condition_variable_any endedChanged_;
    size_t ended_ LUMETRA_GUARDED_BY(lock_) = 0;
};

Pool& pool() {
    // Never destroyed: a thread left in its work at exit still runs on it.
    static Pool* instance = [] {
        auto* p = new Pool;
        static struct Stopper {
            Pool* pool;
            ~Stopper() { pool->stop(); }
        } stopper{p};
        return p;
    }();
    return *instance;
}

}  // namespace

void TimerState::cancel() {
    std::function<void()> hook;
    {
        LockGuard guard(lock);
        if (cancelled) return;
        cancelled = true;
        hook = std::move(onCancel);
        work = nullptr;
    }
    if (hook) hook();
}

bool TimerState::isCancelled() {
    LockGuard guard(lock);
    return cancelled;
}

namespace {
// Takes the work out exactly once; none when cancelled.
std::function<void()> takeWork(TimerState& state) {
    LockGuard guard(state.lock);
    if (state.cancelled) return nullptr;
    state.cancelled = true;  // fired: a later cancel() is a no-op
    state.onCancel = nullptr;
    return std::move(state.work);
}

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    void schedule(SerialQueue& queue, TimePoint deadline, std::shared_ptr<TimerState> state) override {
        auto timer = std::make_shared<asio::steady_timer>(queue.impl().strand, deadline);
        {
            LockGuard guard(state->lock);
            if (state->cancelled) return;
            std::weak_ptr<asio::steady_timer> weak = timer;
            auto strand = queue.impl().strand;
            // Cancel the asio timer on its strand so the closure is dropped early.
            state->onCancel = [weak, strand] {
                asio::post(strand, [weak] {
                    if (auto t = weak.lock()) t->cancel();
                });
            };
        }
        timer->async_wait([timer, state](const boost::system::error_code&) {
            if (auto work = takeWork(*state)) work();
        });
    }
};
}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(WallTime wallStart)
    : now_(TimePoint(std::chrono::hours(1000))), wallStart_(wallStart), wallBase_(now_) {}

Clock::TimePoint ManualClock::now() const {
    LockGuard guard(lock_);
    return now_;
}

Clock::WallTime ManualClock::wallNow() const {
    LockGuard guard(lock_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - wallBase_);
}

void ManualClock::setWall(WallTime wall) {
    LockGuard guard(lock_);
    wallStart_ = wall;
    wallBase_ = now_;
}

void ManualClock::schedule(SerialQueue& queue, TimePoint deadline, std::shared_ptr<TimerState> state) {
    LockGuard guard(lock_);
    entries_.push_back({deadline, nextOrder_++, queue.weak_from_this(), std::move(state)});
}

size_t ManualClock::pendingTimers() const {
    LockGuard guard(lock_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [](const Entry& e) { return !e.state->isCancelled(); }));
}

void ManualClock::skip(Duration by) {
    LockGuard guard(lock_);
    now_ += by;
}

void ManualClock::advance(Duration by) {
    TimePoint target;
    {
        LockGuard guard(lock_);
        target = now_ + by;
    }
    for (;;) {
        Entry next;
        {
            LockGuard guard(lock_);
            std::erase_if(entries_, [](const Entry& e) { return e.state->isCancelled(); });
            auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
            });
            if (it == entries_.end() || it->deadline > target) {
                now_ = target;
                return;
            }
            next = std::move(*it);
            entries_.erase(it);
            if (next.deadline > now_) now_ = next.deadline;
        }
        auto owner = next.queue.lock();
        if (!owner) continue;  // the queue is gone, and with it its timers
        auto state = next.state;
        owner->sync([state] {
            if (auto work = takeWork(*state)) work();
        });
    }
}

SerialQueue::SerialQueue(std::string label, Clock& clock, std::unique_ptr<detail::QueueImpl> impl)
    : label_(std::move(label)), clock_(clock), impl_(std::move(impl)) {}

SerialQueue::~SerialQueue() = default;

namespace {
struct PoolQueue final : SerialQueue {
    PoolQueue(std::string label, Clock& clock)
        : SerialQueue(std::move(label), clock, std::make_unique<detail::QueueImpl>(pool().context())) {}
};
}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, Clock& clock) {
    return std::make_shared<PoolQueue>(std::move(label), clock);
}

void SerialQueue::async(Work work) { asio::post(impl_->strand, std::move(work)); }

bool SerialQueue::onPoolThread() { return isPoolThread; }

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

void detail::offQueue(const std::string& label, const char* function) {
    std::fprintf(stderr, "%s must run on queue %s\n", function, label.c_str());
    std::abort();
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(impl_->strand, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

TimerHandle SerialQueue::after(Clock::Duration delay, Work work) {
    auto state = std::make_shared<TimerState>();
    state->work = std::move(work);
    clock_.schedule(*this, clock_.now() + delay, state);
    return TimerHandle(state);
}

struct RepeatingTimer::Shared {
    Mutex lock;
    bool cancelled LUMETRA_GUARDED_BY(lock) = false;
    std::shared_ptr<TimerState> current LUMETRA_GUARDED_BY(lock);
    SerialQueue* queue;
    std::weak_ptr<SerialQueue> weakQueue;
    Clock::Duration interval;
    Clock::TimePoint nextDeadline;
    SerialQueue::Work work;
};

namespace {
void arm(const std::shared_ptr<RepeatingTimer::Shared>& shared);
}

std::unique_ptr<RepeatingTimer> SerialQueue::repeating(Clock::Duration interval, Work work,
                                                       std::optional<Clock::Duration> initialDelay) {
    auto shared = std::make_shared<RepeatingTimer::Shared>();
    shared->queue = this;
    shared->interval = interval;
    shared->nextDeadline = clock_.now() + initialDelay.value_or(interval);
    shared->work = std::move(work);
    arm(shared);
    return std::unique_ptr<RepeatingTimer>(new RepeatingTimer(shared));
}

namespace {
void arm(const std::shared_ptr<RepeatingTimer::Shared>& shared) {
    auto state = std::make_shared<TimerState>();
    std::weak_ptr<RepeatingTimer::Shared> weak = shared;
    state->work = [weak] {
        auto s = weak.lock();
        if (!s) return;
        SerialQueue::Work work;
        {
            LockGuard guard(s->lock);
            if (s->cancelled) return;
            work = s->work;
            // Fixed-rate schedule; a late tick does not pile up missed ones.
            auto now = s->queue->clock().now();
            s->nextDeadline += s->interval;
            if (s->nextDeadline <= now) s->nextDeadline = now + s->interval;
        }
        arm(s);
        work();
    };
    {
        LockGuard guard(shared->lock);
        if (shared->cancelled) return;
        shared->current = state;
    }
    shared->queue->clock().schedule(*shared->queue, shared->nextDeadline, state);
}
}  // namespace

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
    std::shared_ptr<TimerState> current;
    {
        LockGuard guard(shared_->lock);
        shared_->cancelled = true;
        current = std::move(shared_->current);
        shared_->work = nullptr;
    }
    if (current) current->cancel();
}

namespace {
struct MainState {
    asio::io_context context;
    std::atomic<bool> running{false};
};
// Never destroyed, like the queue over it: the thread that runs the main queue (the tray app's)
// may still be inside run() when the process exits, and destroying the context under it would
// wait for that thread for ever.
MainState& mainState() {
    static auto* state = new MainState;
    return *state;
}
struct MainQueueImpl final : SerialQueue {
    MainQueueImpl()
        : SerialQueue("dev.lumetra.host.main", Clock::system(),
                      std::make_unique<detail::QueueImpl>(mainState().context)) {}
};
std::shared_ptr<SerialQueue>& mainQueuePtr() {
    static auto* queue = new std::shared_ptr<SerialQueue>(std::make_shared<MainQueueImpl>());
    return *queue;
}
}  // namespace

SerialQueue& MainQueue::shared() { return *mainQueuePtr(); }
std::shared_ptr<SerialQueue> MainQueue::sharedPtr() { return mainQueuePtr(); }

void MainQueue::run() {
    auto& state = mainState();
    auto guard = asio::make_work_guard(state.context);
    state.running = true;
    state.context.restart();
    state.context.run();
    state.running = false;
}

void MainQueue::stop() { mainState().context.stop(); }

bool MainQueue::isRunning() { return mainState().running.load(); }

void onMain(SerialQueue::Work work) {
    if (MainQueue::isRunning()) {
        MainQueue::shared().async(std::move(work));
        return;
    }
    // Never destroyed: pool threads may still post here while the process exits, after the
    // static destructors ran (a session that closes during the quit).
    static auto* fallback = new std::shared_ptr<SerialQueue>(SerialQueue::create("dev.lumetra.host.main-fallback"));
    (*fallback)->async(std::move(work));
}

QueueExecutor executorOf(SerialQueue& queue) { return queue.impl().strand; }
asio::io_context& ioContextOf(SerialQueue& queue) { return queue.impl().context; }

}  // namespace lumetra
