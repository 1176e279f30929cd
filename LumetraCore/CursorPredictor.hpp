#pragma once
#include <cstdint>
#include <deque>
#include <optional>

namespace lumetra {

// Phone side: where the Mac's cursor will be once the moves already sent have arrived. The Mac
// echoes in `cursorPosition` how many `mouseMove` messages it has applied; the moves after that
// are replayed on top of the position it reported. No clock, no threads.
class CursorPredictor {
public:
    struct Point {
        double x, y;
        bool operator==(const Point&) const = default;
    };
    struct Size {
        double width, height;
    };
    struct PendingMove {
        std::uint32_t index;  // the sent-move count after this move
        double dx, dy;        // points
    };
    static constexpr size_t maxPending = 1024;

    explicit CursorPredictor(Size displaySizePt) : displaySizePt_(displaySizePt) {}

    // Normalized display coordinates (0 to just below 1); none until the Mac reported a position.
    std::optional<Point> position() const { return position_; }
    Size displaySizePt() const { return displaySizePt_; }
    void setDisplaySizePt(Size size);

    // A `mouseMove` of (dx, dy) points was sent.
    void applyLocalMove(double dx, double dy);
    // A `cursorPosition` arrived: the Mac's position and its count of applied moves.
    void applyHostReport(double x, double y, std::uint32_t appliedMoves);

    const std::deque<PendingMove>& pending() const { return pending_; }

    // Whether the Mac has applied the move numbered `index` once it reports `appliedMoves`:
    // the signed 32-bit difference of the wrapping counters is 0 or less, which holds across
    // the wrap while fewer than 2^31 moves are outstanding.
    static bool isApplied(std::uint32_t index, std::uint32_t appliedMoves) {
        return static_cast<std::int32_t>(index - appliedMoves) <= 0;
    }

private:
    void recompute();

    std::optional<Point> position_;
    Size displaySizePt_;
    std::optional<Point> confirmed_;
    std::uint32_t sentMoves_ = 0;
    std::deque<PendingMove> pending_;
};

}  // namespace lumetra
