#pragma once
// Runs a session's input on a queue of its own, in the order it came, so that input which has
// to wait (text typed on keys bound for the moment waits until clients have read the binding)
// holds up neither the session's pongs nor its video. Such a wait is a timer, not a blocked
// thread: the rest of the text, and all input after it, goes on when it fires. What waits is
// bounded: past the bound the session holds the phone's further input messages (it still reads,
// answers pings and notices the end) until the input has caught up.
//
// The input methods are called from one queue (the session's); setConfinedDisplay() and
// pointerState() go straight to the wrapped input, which must allow them from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "LumetraHost/Session/SessionEnvironment.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra {

class QueuedInput final : public SessionInput {
public:
    // Text goes to the wrapped input in pieces of at most this many UTF-16 units (whole
    // characters), so that waiting work is counted, and stopped, in small steps.
    static constexpr std::size_t textPieceUnits = 16;
    // The work that may wait, counted as one per call and one per UTF-16 unit of text; reads
    // resume once it is below half of this. Keys take microseconds each; text the keymap lacks
    // may take a wait of its binding every few characters, so this keeps the lag to seconds.
    static constexpr std::size_t backlogLimit = 512;
    static constexpr std::chrono::milliseconds textGrace{500};

    explicit QueuedInput(std::unique_ptr<SessionInput> input);
    // The input still waiting is applied, except that text is typed for at most `textGrace`
    // more (the session has ended, and a text may take long), and nothing after a text cut
    // short; then the wrapped input is destroyed on its queue, which releases whatever it holds.
    // Waits for that only off the shared pool (the main thread at quit, a test), never on it.
    ~QueuedInput() override;
    QueuedInput(const QueuedInput&) = delete;
    QueuedInput& operator=(const QueuedInput&) = delete;

    void moveBy(double dx, double dy) override;
    void moveAlong(const std::vector<MoveDelta>& moves) override;
    void button(MouseButton button, bool isDown, std::uint8_t clickCount) override;
    void scroll(double dx, double dy, ScrollPhase phase, MomentumPhase momentum) override;
    void key(std::uint16_t keyCode, bool isDown, KeyModifiers modifiers) override;
    // Takes the whole text (the result says so); it is typed in turn with the rest.
    Typed type(std::string text) override;
    // Drops all input still waiting, a text half typed included; once it returns, nothing of it
    // reaches the desktop. It waits only for the one piece being applied, if any.
    void discardPending() override;
    // Goes out in turn, also after discardPending().
    void releaseAll() override;
    void flush() override;
    bool backlogged(const std::function<void()>& resume) override;
    void setConfinedDisplay(std::uint32_t displayID) override;
    Pointer pointerState() override;

private:
    struct State;
    void post(std::size_t cost, std::function<void(SessionInput&)> work);

    std::shared_ptr<State> state_;  // shared with the work waiting on its queue
};

}  // namespace lumetra
