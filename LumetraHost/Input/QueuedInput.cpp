#include "LumetraHost/Input/QueuedInput.hpp"

#include "LumetraCore/Utf8.hpp"
#include "LumetraHost/Input/TextSegments.hpp"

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

QueuedInput::QueuedInput(std::unique_ptr<SessionInput> input)
    : input_(std::move(input)), queue_(SerialQueue::create("dev.lumetra.host.input")) {}

QueuedInput::~QueuedInput() {
    {
        LockGuard guard(lock_);
        stopTextAt_ = std::chrono::steady_clock::now() + textGrace;
        resume_ = nullptr;
    }
    queue_->sync([this] { input_.reset(); });
}

void QueuedInput::post(std::size_t cost, std::function<void(SessionInput&)> work) {
    {
        LockGuard guard(lock_);
        backlog_ += cost;
    }
    queue_->async([this, cost, work = std::move(work)] {
        bool abandoned;
        {
            LockGuard guard(lock_);
            abandoned = abandoned_;
        }
        if (!abandoned) work(*input_);
        done(cost);
    });
}

bool QueuedInput::textStopped() {
    LockGuard guard(lock_);
    return stopTextAt_ && std::chrono::steady_clock::now() >= *stopTextAt_;
}

void QueuedInput::abandon() {
    LockGuard guard(lock_);
    abandoned_ = true;
}

void QueuedInput::done(std::size_t cost) {
    std::function<void()> resume;
    {
        LockGuard guard(lock_);
        backlog_ -= cost;
        if (resume_ && backlog_ < backlogLimit / 2) resume = std::exchange(resume_, nullptr);
    }
    if (resume) resume();
}

bool QueuedInput::backlogged(const std::function<void()>& resume) {
    LockGuard guard(lock_);
    if (backlog_ < backlogLimit) return false;
    resume_ = resume;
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
    {
        LockGuard guard(lock_);
        backlog_ += cost;
    }
    post(1, [this, units, cost](SessionInput& input) {
        std::size_t left = cost, pieceBegin = 0, pieceEnd = 0;
        auto typePiece = [&] {
            if (pieceEnd == pieceBegin) return;
            input.type(utf8Of(std::u16string_view(*units).substr(pieceBegin, pieceEnd - pieceBegin)));
            done(pieceEnd - pieceBegin);
            left -= pieceEnd - pieceBegin;
            pieceBegin = pieceEnd;
        };
        // Pieces end between characters, so a character (or CR LF) is never split.
        for (auto [begin, end] : graphemes(*units)) {
            if (end - pieceBegin > textPieceUnits) {
                if (textStopped()) break;
                typePiece();
                input.flush();  // a long text shows as it is typed
            }
            pieceEnd = end;
        }
        if (textStopped()) {
            if (left > 0) abandon();
        } else {
            typePiece();
        }
        done(left);
    });
}

void QueuedInput::releaseAll() {
    post(1, [](SessionInput& input) { input.releaseAll(); });
}

void QueuedInput::flush() {
    post(1, [](SessionInput& input) { input.flush(); });
}

void QueuedInput::setConfinedDisplay(std::uint32_t displayID) { input_->setConfinedDisplay(displayID); }

SessionInput::Pointer QueuedInput::pointerState() { return input_->pointerState(); }

}  // namespace lumetra
