#include "LumetraHost/Input/QueuedInput.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <vector>

#include "LumetraHost/Input/TextSegments.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

// What a piece of work asks for after its turn: nothing more, another turn soon, or another
// turn at a time (a text waiting for a key to come free).
struct Turn {
    bool done = true;
    std::optional<std::chrono::steady_clock::time_point> at;
};

struct QueuedInput::State {
    State(std::unique_ptr<SessionInput> wrapped, std::shared_ptr<SerialQueue> q)
        : input(std::move(wrapped)), queue(std::move(q)) {}

    // Used on the queue (with `applying` held), but for the two any-thread calls; reset there last.
    std::unique_ptr<SessionInput> input;
    // Kept here so that work left when the owner goes (ended on the pool) still has its queue.
    const std::shared_ptr<SerialQueue> queue;
    // Held while a piece of work is applied, so that once discard() has it, nothing it dropped
    // reaches the desktop any more.
    Mutex applying;
    Mutex lock;
    std::size_t backlog LUMETRA_GUARDED_BY(lock) = 0;
    // Raised by each discard(): work posted before it is not applied, nor counted any more.
    std::uint64_t epoch LUMETRA_GUARDED_BY(lock) = 0;
    std::optional<std::chrono::steady_clock::time_point> stopTextAt LUMETRA_GUARDED_BY(lock);
    bool abandoned LUMETRA_GUARDED_BY(lock) = false;  // a text was cut short: apply nothing more
    std::function<void()> resume LUMETRA_GUARDED_BY(lock);
    // The work in order. The head may be a text between its turns; all later work waits behind it.
    std::deque<std::function<Turn()>> work LUMETRA_GUARDED_BY(lock);
    bool draining LUMETRA_GUARDED_BY(lock) = false;  // a turn is posted or its timer is set
    // The timer of a waiting text, and its number: a timer that has been replaced does nothing.
    TimerHandle timer LUMETRA_GUARDED_BY(lock);
    std::uint64_t timerNumber LUMETRA_GUARDED_BY(lock) = 0;

    // Counts work of `cost`; returns the epoch it belongs to.
    std::uint64_t add(std::size_t cost) {
        LockGuard guard(lock);
        backlog += cost;
        return epoch;
    }
    void done(std::size_t cost, std::uint64_t of) {
        std::function<void()> toRun;
        {
            LockGuard guard(lock);
            if (of != epoch) return;  // discarded, and no longer counted
            backlog -= cost;
            if (resume && backlog < backlogLimit / 2) toRun = std::exchange(resume, nullptr);
        }
        if (toRun) toRun();
    }
    bool textStopped() {
        LockGuard guard(lock);
        return stopTextAt && std::chrono::steady_clock::now() >= *stopTextAt;
    }
    bool isAbandoned(std::uint64_t of) {
        LockGuard guard(lock);
        return abandoned || of != epoch;
    }
    void abandon() {
        LockGuard guard(lock);
        abandoned = true;
    }

    static void push(const std::shared_ptr<State>& state, std::function<Turn()> item) {
        {
            LockGuard guard(state->lock);
            state->work.push_back(std::move(item));
            if (std::exchange(state->draining, true)) return;
        }
        state->queue->async([state] { drain(state); });
    }

    // Runs the work in order, a few items a turn so the pool's other queues get their turns too.
    static void drain(const std::shared_ptr<State>& state) {
        constexpr int itemsPerTurn = 64;
        for (int n = 0; n < itemsPerTurn; ++n) {
            std::function<Turn()> item;
            std::uint64_t epoch;
            {
                LockGuard guard(state->lock);
                if (state->work.empty()) {
                    state->draining = false;
                    return;
                }
                item = std::move(state->work.front());
                state->work.pop_front();
                epoch = state->epoch;
            }
            Turn turn;
            {
                LockGuard applying(state->applying);
                turn = item();
            }
            if (turn.done) continue;
            LockGuard guard(state->lock);
            if (epoch != state->epoch) continue;  // discarded while it ran
            state->work.push_front(std::move(item));
            if (!turn.at) break;
            auto at = state->stopTextAt ? std::min(*turn.at, *state->stopTextAt) : *turn.at;
            auto delay = std::max(at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
            state->timer = state->queue->after(delay, [state, number = ++state->timerNumber] {
                {
                    LockGuard guard(state->lock);
                    if (number != state->timerNumber) return;
                    state->timer = {};
                }
                drain(state);
            });
            return;
        }
        state->queue->async([state] { drain(state); });
    }

    // At the end a waiting text need not wait out its timer: it gets its turn now, and from then
    // on waits no longer than the end allows.
    static void wake(const std::shared_ptr<State>& state) {
        {
            LockGuard guard(state->lock);
            if (!state->timer.isSet()) return;
            std::exchange(state->timer, {}).cancel();
            ++state->timerNumber;
        }
        state->queue->async([state] { drain(state); });
    }

    // Drops every piece of work that waits, a text half typed included. Waits for the piece being
    // applied, if any, so that nothing of what it dropped is applied after it returns. The epoch
    // moves first: a drain that takes `applying` again between its pieces would otherwise keep
    // this waiting, unfairly, until the whole text was typed.
    static void discard(const std::shared_ptr<State>& state) {
        {
            LockGuard guard(state->lock);
            ++state->epoch;
            state->backlog = 0;
            state->resume = nullptr;
            state->work.clear();
            if (state->timer.isSet()) {
                // No turn is posted while a text waits for its timer: nothing drains until new work.
                std::exchange(state->timer, {}).cancel();
                ++state->timerNumber;
                state->draining = false;
            }
        }
        // Every turn that starts from here sees the new epoch and applies nothing it dropped.
        LockGuard applying(state->applying);
    }
};

QueuedInput::QueuedInput(std::unique_ptr<SessionInput> input)
    : state_(std::make_shared<State>(std::move(input), SerialQueue::create("dev.lumetra.host.input"))) {}

QueuedInput::~QueuedInput() {
    {
        LockGuard guard(state_->lock);
        state_->stopTextAt = std::chrono::steady_clock::now() + textGrace;
        state_->resume = nullptr;
    }
    State::wake(state_);
    std::shared_ptr<std::promise<void>> ended;
    if (!SerialQueue::onPoolThread()) ended = std::make_shared<std::promise<void>>();
    State::push(state_, [state = state_, ended] {
        state->input.reset();
        if (ended) ended->set_value();
        return Turn{};
    });
    if (ended) ended->get_future().wait();
}

void QueuedInput::post(std::size_t cost, std::function<void(SessionInput&)> work) {
    auto epoch = state_->add(cost);
    State::push(state_, [state = state_, cost, epoch, work = std::move(work)] {
        if (!state->isAbandoned(epoch)) work(*state->input);
        state->done(cost, epoch);
        return Turn{};
    });
}

void QueuedInput::discardPending() { State::discard(state_); }

bool QueuedInput::backlogged(const std::function<void()>& resume) {
    LockGuard guard(state_->lock);
    if (state_->backlog < backlogLimit) return false;
    state_->resume = resume;
    return true;
}

void QueuedInput::moveBy(double dx, double dy) {
    post(1, [dx, dy](SessionInput& input) { input.moveBy(dx, dy); });
}

void QueuedInput::moveAlong(const std::vector<MoveDelta>& moves) {
    post(1, [moves](SessionInput& input) { input.moveAlong(moves); });
}

void QueuedInput::button(MouseButton button, bool isDown, std::uint8_t clickCount) {
    post(1, [=](SessionInput& input) { input.button(button, isDown, clickCount); });
}

void QueuedInput::scroll(double dx, double dy, ScrollPhase phase, MomentumPhase momentum) {
    post(1, [=](SessionInput& input) { input.scroll(dx, dy, phase, momentum); });
}

void QueuedInput::key(std::uint16_t keyCode, bool isDown, KeyModifiers modifiers) {
    post(1, [=](SessionInput& input) { input.key(keyCode, isDown, modifiers); });
}

SessionInput::Typed QueuedInput::type(std::string text) {
    // One item for the whole text, counted by its length (and one) and worked off a piece a turn.
    // The text stays as it came; its characters are read a piece ahead, so a long text costs
    // little more than its own bytes. A piece that has to wait for a key leaves the text at the
    // head until its time.
    struct Text {
        explicit Text(std::string t) : text(std::move(t)), characters(text), left(utf16Length(text)) {}
        const std::string text;
        GraphemeCursor characters;  // over `text`, which never moves
        std::size_t at = 0;         // bytes typed
        std::size_t pieceEnd = 0;   // the piece being typed ends here
        std::optional<std::size_t> nextEnd;  // a character read ahead, not in a piece yet
        std::size_t left;           // UTF-16 units not typed yet
        std::uint64_t epoch = 0;
    };
    auto job = std::make_shared<Text>(std::move(text));
    job->epoch = state_->add(job->left + 1);
    State::push(state_, [state = state_, job]() -> Turn {
        auto finish = [&] {
            state->done(job->left + 1, job->epoch);
            job->left = 0;
            return Turn{};
        };
        if (job->left == 0 || state->isAbandoned(job->epoch)) return finish();
        if (state->textStopped()) {
            state->abandon();
            return finish();
        }
        if (job->at == job->pieceEnd) {
            // Pieces end between characters, so a character (or CR LF) is never split.
            std::size_t units = 0;
            while (true) {
                auto end = job->nextEnd ? std::exchange(job->nextEnd, std::nullopt) : job->characters.next();
                if (!end) break;
                std::size_t length = utf16Length(std::string_view(job->text).substr(job->pieceEnd, *end - job->pieceEnd));
                if (units > 0 && units + length > textPieceUnits) {
                    job->nextEnd = end;
                    break;
                }
                units += length;
                job->pieceEnd = *end;
            }
        }
        std::string_view piece = std::string_view(job->text).substr(job->at, job->pieceEnd - job->at);
        auto typed = state->input->type(std::string(piece));
        std::size_t advanced = typed.retryAt ? utf8PrefixOfUnits(piece, typed.units) : piece.size();
        std::size_t units = typed.retryAt ? utf16Length(piece.substr(0, advanced)) : utf16Length(piece);
        job->at += advanced;
        job->left -= units;
        state->done(units, job->epoch);
        if (job->at == job->text.size()) return finish();
        state->input->flush();  // a long text shows as it is typed
        return {.done = false, .at = typed.retryAt};
    });
    return {};
}

void QueuedInput::releaseAll() {
    // Letting go is never input cut short: it goes out after a discard or an abandoned text too.
    auto epoch = state_->add(1);
    State::push(state_, [state = state_, epoch] {
        state->input->releaseAll();
        state->done(1, epoch);
        return Turn{};
    });
}

void QueuedInput::flush() {
    post(1, [](SessionInput& input) { input.flush(); });
}

void QueuedInput::setConfinedDisplay(std::uint32_t displayID) { state_->input->setConfinedDisplay(displayID); }

SessionInput::Pointer QueuedInput::pointerState() { return state_->input->pointerState(); }

}  // namespace lumetra
