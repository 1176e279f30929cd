#pragma once
// Every CRTC's gamma ramps on the display of $DISPLAY, as the X server holds them: what the
// privacy screen blanks and the host must put back.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra::test {

// Every CRTC's gamma ramps (red, green, blue one after another), read from the X server.
inline std::vector<std::vector<uint16_t>> gammaRamps() {
    std::vector<std::vector<uint16_t>> out;
    xcb_connection_t* c = lumetra::connectX();
    if (xcb_connection_has_error(c)) return out;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen->root),
                                                              nullptr);
    if (res) {
        auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res); ++i) {
            auto* g = xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, crtcs[i]), nullptr);
            if (!g) continue;
            std::vector<uint16_t> ramp;
            for (auto* part : {xcb_randr_get_crtc_gamma_red(g), xcb_randr_get_crtc_gamma_green(g),
                               xcb_randr_get_crtc_gamma_blue(g)}) {
                ramp.insert(ramp.end(), part, part + g->size);
            }
            out.push_back(std::move(ramp));
            std::free(g);
        }
        std::free(res);
    }
    xcb_disconnect(c);
    return out;
}

inline bool allDark(const std::vector<std::vector<uint16_t>>& ramps) {
    for (auto& r : ramps) {
        for (auto v : r) {
            if (v) return false;
        }
    }
    return !ramps.empty();
}

}  // namespace lumetra::test
