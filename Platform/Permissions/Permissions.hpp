#pragma once
// The two permissions the host needs, as X11 grants them: capturing the screen and posting input.

namespace lumetra::permissions {

// True when the X display opens and a one-pixel grab of the root window works
// (false under Wayland or without a display).
bool screenCaptureAllowed();
// True when the X display offers the XTEST extension.
bool inputInjectionAllowed();

}  // namespace lumetra::permissions
