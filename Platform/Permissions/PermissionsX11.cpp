#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

#include "Platform/Permissions/Permissions.hpp"

namespace lumetra::permissions {

namespace {
struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XConnection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

XConnection open(xcb_screen_t** screen) {
    int preferred = 0;
    XConnection c(xcb_connect(nullptr, &preferred));
    if (!c || xcb_connection_has_error(c.get())) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < preferred && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    *screen = it.data;
    return c;
}
}  // namespace

bool screenCaptureAllowed() {
    xcb_screen_t* screen = nullptr;
    auto c = open(&screen);
    if (!c) return false;
    auto cookie = xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(c.get(), cookie, &error);
    bool ok = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
    return ok;
}

bool inputInjectionAllowed() {
    xcb_screen_t* screen = nullptr;
    auto c = open(&screen);
    if (!c) return false;
    const auto* ext = xcb_get_extension_data(c.get(), &xcb_test_id);
    return ext != nullptr && ext->present;
}

}  // namespace lumetra::permissions
