#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "Platform/Permissions/Permissions.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra::permissions {

bool screenCaptureAllowed(SharedXDisplay* display) {
    if (!display) return false;
    xcb_connection_t* c = display->connection();
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < display->screenNumber() && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(c, cookie, &error);
    bool ok = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
    return ok;
}

bool inputInjectionAllowed(SharedXDisplay* display) {
    if (!display) return false;
    const auto* ext = xcb_get_extension_data(display->connection(), &xcb_test_id);
    return ext != nullptr && ext->present && !xcb_connection_has_error(display->connection());
}

}  // namespace lumetra::permissions
