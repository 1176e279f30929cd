#include "LumetraCore/CursorPredictor.hpp"

#include <algorithm>

namespace lumetra {

namespace {
// At or below 0 (-0 included) becomes exactly 0; above the limit becomes the limit.
double clampAxis(double value, double limit) {
    if (value <= 0) return 0;
    return value > limit ? limit : value;
}
}  // namespace

void CursorPredictor::setDisplaySizePt(Size size) {
    displaySizePt_ = size;
    recompute();
}

void CursorPredictor::applyLocalMove(double dx, double dy) {
    ++sentMoves_;  // wraps at 2^32
    pending_.push_back({sentMoves_, dx, dy});
    while (pending_.size() > maxPending) pending_.pop_front();
    recompute();
}

void CursorPredictor::applyHostReport(double x, double y, std::uint32_t appliedMoves) {
    confirmed_ = Point{x, y};
    std::erase_if(pending_, [&](const PendingMove& move) { return isApplied(move.index, appliedMoves); });
    recompute();
}

void CursorPredictor::recompute() {
    if (!confirmed_) {
        position_.reset();
        return;
    }
    Point p = *confirmed_;
    const auto [width, height] = displaySizePt_;
    if (width > 0 && height > 0) {
        const double limitX = std::max(width - 1, 0.0) / width, limitY = std::max(height - 1, 0.0) / height;
        // Clamping after every move: what pushes past an edge is lost, a move back starts there.
        for (const PendingMove& move : pending_) {
            p.x = clampAxis(p.x + move.dx / width, limitX);
            p.y = clampAxis(p.y + move.dy / height, limitY);
        }
    }
    position_ = p;
}

}  // namespace lumetra
