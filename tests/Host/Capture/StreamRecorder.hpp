#pragma once
// Collects what an encoder or streamer reports, from whatever thread it reports on.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/ProtocolValues.hpp"

namespace lumetra::test {

struct RecordedFrame {
    bool keyframe = false;
    std::uint64_t pts = 0;
    Bytes data;
    // The parameter sets of the onFormat call just before this frame, if there was one.
    bool afterFormat = false;
    VideoCodec codec = VideoCodec::h264;
    std::vector<Bytes> parameterSets;
};

class StreamRecorder {
public:
    void format(VideoCodec codec, std::vector<Bytes> sets) {
        std::lock_guard guard(lock_);
        pendingFormat_ = true;
        codec_ = codec;
        sets_ = std::move(sets);
        ++formats_;
    }
    void frame(bool key, std::uint64_t pts, Bytes data) {
        std::lock_guard guard(lock_);
        RecordedFrame f{key, pts, std::move(data), pendingFormat_, codec_, pendingFormat_ ? sets_ : std::vector<Bytes>{}};
        pendingFormat_ = false;
        frames_.push_back(std::move(f));
        changed_.notify_all();
    }
    void displayInfo(std::uint32_t w, std::uint32_t h, float wpt, float hpt) {
        std::lock_guard guard(lock_);
        infos_.push_back({w, h, wpt, hpt});
        changed_.notify_all();
    }

    // Waits until at least `count` frames arrived; returns how many there are.
    size_t waitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return frames_.size() >= count; });
        return frames_.size();
    }
    size_t waitForInfos(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return infos_.size() >= count; });
        return infos_.size();
    }
    std::vector<RecordedFrame> frames() const {
        std::lock_guard guard(lock_);
        return frames_;
    }
    size_t frameCount() const {
        std::lock_guard guard(lock_);
        return frames_.size();
    }
    int formatCount() const {
        std::lock_guard guard(lock_);
        return formats_;
    }
    struct Info {
        std::uint32_t width, height;
        float widthPt, heightPt;
    };
    std::vector<Info> infos() const {
        std::lock_guard guard(lock_);
        return infos_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<RecordedFrame> frames_;
    std::vector<Info> infos_;
    bool pendingFormat_ = false;
    VideoCodec codec_ = VideoCodec::h264;
    std::vector<Bytes> sets_;
    int formats_ = 0;
};

}  // namespace lumetra::test
