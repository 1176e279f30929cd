#pragma once
// The two permissions the host needs, as X11 grants them: capturing the screen and posting input.

namespace lumetra {
class SharedXDisplay;
}

namespace lumetra::permissions {

// True when a one-pixel grab of the root window of `display` works (false under Wayland or
// without a display: null).
bool screenCaptureAllowed(SharedXDisplay* display);
// True when `display` offers the XTEST extension.
bool inputInjectionAllowed(SharedXDisplay* display);

}  // namespace lumetra::permissions
