#pragma once
// Owning handles for xcb. Backend sources only.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lumetra::xcb {

struct ConnectionFree {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionFree>;

// Replies and errors are malloc'd by xcb.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Opens $DISPLAY and finds its default screen; null on failure.
inline Connection connect(xcb_screen_t** screen) {
    int preferred = 0;
    Connection c(xcb_connect(nullptr, &preferred));
    if (!c || xcb_connection_has_error(c.get())) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < preferred && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    *screen = it.data;
    return c;
}

}  // namespace lumetra::xcb
