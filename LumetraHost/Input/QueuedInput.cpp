#include "LumetraHost/Input/QueuedInput.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <vector>

#include "LumetraCore/Utf8.hpp"
#include "LumetraHost/Input/TextSegments.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {
namespace {

std::string utf8Of(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (char32_t(units[++i]) - 0xDC00));
        } else {
            utf8::append(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
        }
    }
    return out;
}

}  // namespace

// What a piece of work asks for after its turn: nothing more, another turn soon, or another
// turn at a time (a text waiting for a key to come free).
struct Turn {
    bool done = true;
    std::optional<std::chrono::steady_clock::time_point> at;
};

struct QueuedInput::State {
    State(std::unique_ptr<SessionInput> wrapped, std::shared_ptr<SerialQueue> q)
        : input(std::move(wrapped)), queue(std::move(q)) {}

    // Used on the queue, but for the two any-thread calls; reset there last.
    std::unique_ptr<SessionInput> input;
    // Kept here so that work left when the owner goes (ended on the pool) still has its queue.
    const std::shared_ptr<SerialQueue> queue;
    Mutex lock;
    std::size_t backlog LUMETRA_GUARDED_BY(lock) = 0;
    std::optional<std::chrono::steady_clock::time_point> stopTextAt LUMETRA_GUARDED_BY(lock);
    bool abandoned LUMETRA_GUARDED_BY(lock) = false;  // a text was cut short: apply nothing more
    std::function<void()> resume LUMETRA_GUARDED_BY(lock);
    // The work in order. The head may be a text between its turns; all later work waits behind it.
    std::deque<std::function<Turn()>> work LUMETRA_GUARDED_BY(lock);
    bool draining LUMETRA_GUARDED_BY(lock) = false;  // a turn is posted or its timer is set
    // The timer of a waiting text, and its number: a timer that has been replaced does nothing.
    TimerHandle timer LUMETRA_GUARDED_BY(lock);
    std::uint64_t timerNumber LUMETRA_GUARDED_BY(lock) = 0;

    void add(std::size_t cost) {
        LockGuard guard(lock);
        backlog += cost;
    }
    void done(std::size_t cost) {
        std::function<void()> toRun;
        {
            LockGuard guard(lock);
            backlog -= cost;
            if (resume && backlog < backlogLimit / 2) toRun = std::exchange(resume, nullptr);
        }
        if (toRun) toRun();
    }
    bool textStopped() {
        LockGuard guard(lock);
        return stopTextAt && std::chrono::steady_clock::now() >= *stopTextAt;
    }
    bool isAbandoned() {
        LockGuard guard(lock);
        return abandoned;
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
            {
                LockGuard guard(state->lock);
                if (state->work.empty()) {
                    state->draining = false;
                    return;
                }
                item = std::move(state->work.front());
                state->work.pop_front();
            }
            Turn turn = item();
            if (turn.done) continue;
            {
                LockGuard guard(state->lock);
                state->work.push_front(std::move(item));
            }
            if (!turn.at) break;
            LockGuard guard(state->lock);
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
    state_->add(cost);
    State::push(state_, [state = state_, cost, work = std::move(work)] {
        if (!state->isAbandoned()) work(*state->input);
        state->done(cost);
        return Turn{};
    });
}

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

SessionInput::Typed QueuedInput::type(const std::string& text) {
    // One item for the whole text, counted by its length (and one) and worked off a piece a turn.
    // A piece that has to wait for a key leaves the text at the head until its time.
    struct Text {
        std::u16string units;
        std::vector<std::size_t> pieceEnds;  // made on the first turn
        std::size_t piece = 0, at = 0, left = 0;
    };
    auto job = std::make_shared<Text>();
    job->units = utf16(text);
    job->left = job->units.size();
    state_->add(job->left + 1);
    State::push(state_, [state = state_, job]() -> Turn {
        auto finish = [&] {
            state->done(job->left + 1);
            job->left = 0;
            return Turn{};
        };
        if (job->left == 0 || state->isAbandoned()) return finish();
        if (state->textStopped()) {
            state->abandon();
            return finish();
        }
        if (job->pieceEnds.empty()) {
            // Pieces end between characters, so a character (or CR LF) is never split.
            std::size_t pieceBegin = 0;
            for (auto [begin, end] : graphemes(job->units)) {
                if (end - pieceBegin > textPieceUnits && begin > pieceBegin) {
                    job->pieceEnds.push_back(begin);
                    pieceBegin = begin;
                }
            }
            job->pieceEnds.push_back(job->units.size());
        }
        std::size_t end = job->pieceEnds[job->piece];
        auto typed = state->input->type(utf8Of(std::u16string_view(job->units).substr(job->at, end - job->at)));
        std::size_t advanced = typed.retryAt ? std::min(typed.units, end - job->at) : end - job->at;
        job->at += advanced;
        job->left -= advanced;
        state->done(advanced);
        if (job->at == end && ++job->piece == job->pieceEnds.size()) return finish();
        state->input->flush();  // a long text shows as it is typed
        return {.done = false, .at = typed.retryAt};
    });
    return {};
}

void QueuedInput::releaseAll() {
    post(1, [](SessionInput& input) { input.releaseAll(); });
}

void QueuedInput::flush() {
    post(1, [](SessionInput& input) { input.flush(); });
}

void QueuedInput::setConfinedDisplay(std::uint32_t displayID) { state_->input->setConfinedDisplay(displayID); }

SessionInput::Pointer QueuedInput::pointerState() { return state_->input->pointerState(); }

}  // namespace lumetra
