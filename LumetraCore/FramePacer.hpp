#pragma once
// When the next captured frame may go out: a token bucket at the frame-rate cap with room for
// two frames. A change that arrives a little early (the content's own timing jitters against
// ours) is still served at once from the spare token, while over any longer span no more than
// the cap goes out. A fixed grid of frame times would instead merge two changes that land in
// one grid interval. Sans-I/O: the caller passes `now` and sleeps until `nextAllowed`.
#include <chrono>

namespace lumetra {

class FramePacer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    static constexpr double burst = 2;

    explicit FramePacer(int maxFrameRate) { setRate(maxFrameRate); }

    // Keeps the tokens already earned.
    void setRate(int maxFrameRate);
    // True, and one frame's token spent, when a frame may go out now.
    bool take(TimePoint now);
    // The earliest time at which take() succeeds (now or earlier when it would now).
    TimePoint nextAllowed(TimePoint now);

private:
    void refill(TimePoint now);

    Duration interval_{};
    double tokens_ = burst;
    TimePoint last_{};
    bool started_ = false;
};

}  // namespace lumetra
