#pragma once
// Owning handles for xcb. Backend sources only.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lumetra::xcb {

// Replies and errors are malloc'd by xcb.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Screen `number` of the connection; null when it has none.
inline xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
    if (xcb_connection_has_error(c)) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

}  // namespace lumetra::xcb
