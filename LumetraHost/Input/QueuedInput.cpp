#include "LumetraHost/Input/QueuedInput.hpp"

#include <optional>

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

struct QueuedInput::State {
    explicit State(std::unique_ptr<SessionInput> wrapped) : input(std::move(wrapped)) {}

    // Used on the queue, but for the two any-thread calls; reset there last.
    std::unique_ptr<SessionInput> input;
    Mutex lock;
    std::size_t backlog LUMETRA_GUARDED_BY(lock) = 0;
    std::optional<std::chrono::steady_clock::time_point> stopTextAt LUMETRA_GUARDED_BY(lock);
    bool abandoned LUMETRA_GUARDED_BY(lock) = false;  // a text was cut short: apply nothing more
    std::function<void()> resume LUMETRA_GUARDED_BY(lock);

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
};

QueuedInput::QueuedInput(std::unique_ptr<SessionInput> input)
    : state_(std::make_shared<State>(std::move(input))), queue_(SerialQueue::create("dev.lumetra.host.input")) {}

QueuedInput::~QueuedInput() {
    {
        LockGuard guard(state_->lock);
        state_->stopTextAt = std::chrono::steady_clock::now() + textGrace;
        state_->resume = nullptr;
    }
    auto end = [state = state_] { state->input.reset(); };
    if (SerialQueue::onPoolThread()) {
        queue_->async(std::move(end));
    } else {
        queue_->sync(end);
    }
}

void QueuedInput::post(std::size_t cost, std::function<void(SessionInput&)> work) {
    state_->add(cost);
    queue_->async([state = state_, cost, work = std::move(work)] {
        if (!state->isAbandoned()) work(*state->input);
        state->done(cost);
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

void QueuedInput::type(const std::string& text) {
    // One task for the whole text, counted by its length and worked off piece by piece.
    auto units = std::make_shared<std::u16string>(utf16(text));
    std::size_t cost = units->size();
    state_->add(cost);
    post(1, [state = state_, units, cost](SessionInput& input) {
        std::size_t left = cost, pieceBegin = 0, pieceEnd = 0;
        auto typePiece = [&] {
            if (pieceEnd == pieceBegin) return;
            input.type(utf8Of(std::u16string_view(*units).substr(pieceBegin, pieceEnd - pieceBegin)));
            state->done(pieceEnd - pieceBegin);
            left -= pieceEnd - pieceBegin;
            pieceBegin = pieceEnd;
        };
        // Pieces end between characters, so a character (or CR LF) is never split.
        for (auto [begin, end] : graphemes(*units)) {
            if (end - pieceBegin > textPieceUnits) {
                if (state->textStopped()) break;
                typePiece();
                input.flush();  // a long text shows as it is typed
            }
            pieceEnd = end;
        }
        if (state->textStopped()) {
            if (left > 0) state->abandon();
        } else {
            typePiece();
        }
        state->done(left);
    });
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
