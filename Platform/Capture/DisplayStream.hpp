#pragma once
// A running capture of one rectangle of the X screen, delivering NV12 frames at the configured
// size only when something in that rectangle (or the drawn-in pointer) changed.
#include <functional>
#include <memory>

#include "LumetraCore/Result.hpp"
#include "Platform/Capture/CaptureTypes.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/VideoCompression/PixelBuffer.hpp"

namespace lumetra {

class SharedXDisplay;

class DisplayStream {
public:
    // Every callback runs on the handler queue given to create(), never on the capture thread.
    struct Handlers {
        std::function<void(PixelBuffer frame, std::int64_t ptsMicros)> onFrame;
        // The capture ended by itself (the X server went away); no frames follow.
        std::function<void(const CaptureError&)> onStop;
    };

    // A stream ready to start on `display` (the application's X connection, held while the
    // stream lives), with its shared memory and damage tracking made; or the reason it cannot be
    // made.
    static Result<std::unique_ptr<DisplayStream>, CaptureError> create(SharedXDisplay& display,
                                                                       const StreamConfiguration& configuration,
                                                                       std::shared_ptr<SerialQueue> handlerQueue,
                                                                       Handlers handlers);
    // Stops and joins the capture thread.
    virtual ~DisplayStream() = default;

    virtual Status<CaptureError> startCapture() = 0;
    // No frame is delivered to the handler queue after this returns (frames already queued
    // there still run). Final.
    virtual void stopCapture() = 0;
    // Applies a new configuration before the next frame; `done` follows on the handler queue.
    virtual void updateConfiguration(const StreamConfiguration& configuration,
                                     std::function<void(Status<CaptureError>)> done) = 0;
    // One frame now, whether or not anything changed, with `configuration` (which becomes the
    // stream's); `done` follows on the handler queue.
    virtual void captureStill(const StreamConfiguration& configuration,
                              std::function<void(Result<PixelBuffer, CaptureError>)> done) = 0;
};

}  // namespace lumetra
