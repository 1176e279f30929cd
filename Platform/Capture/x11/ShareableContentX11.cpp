#include <xcb/randr.h>

#include "Platform/Capture/ShareableContent.hpp"
#include "Platform/Capture/x11/XcbHandles.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra {

namespace {
// Output XIDs and atoms stay below 2^29, so a monitor's name atom with this bit never meets an
// output's ID (the display list numbers displays the same way).
constexpr std::uint32_t monitorIdBit = 0x80000000u;
}  // namespace

Result<std::vector<CaptureDisplay>, CaptureError> shareableDisplays(SharedXDisplay& display) {
    xcb_connection_t* c = display.connection();
    xcb_screen_t* screen = xcb::screenOf(c, display.screenNumber());
    if (!screen) return fail(CaptureError{CaptureError::Code::connection, "cannot open the X display"});

    std::vector<CaptureDisplay> displays;
    xcb::Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
        xcb::Reply<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                if (m->width == 0 || m->height == 0) continue;
                CaptureDisplay d;
                d.x = m->x;
                d.y = m->y;
                d.widthPx = m->width;
                d.heightPx = m->height;
                d.widthPt = float(m->width);
                d.heightPt = float(m->height);
                d.isMain = m->primary != 0;
                // Outputs that show one picture (mirrored on one CRTC) share a monitor: each of
                // them is found by its own ID.
                const int outputs = xcb_randr_monitor_info_outputs_length(m);
                const xcb_randr_output_t* ids = xcb_randr_monitor_info_outputs(m);
                if (outputs == 0) {
                    d.id = monitorIdBit | m->name;
                    displays.push_back(d);
                }
                for (int i = 0; i < outputs; ++i) {
                    d.id = ids[i];
                    displays.push_back(d);
                    d.isMain = false;  // one main entry per monitor
                }
            }
        }
    }
    if (displays.empty()) {
        CaptureDisplay d;
        d.id = screen->root;
        // Not the setup's size: the connection may be older than the screen's last change.
        xcb::Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr));
        d.widthPx = root ? root->width : screen->width_in_pixels;
        d.heightPx = root ? root->height : screen->height_in_pixels;
        d.widthPt = float(d.widthPx);
        d.heightPt = float(d.heightPx);
        displays.push_back(d);
    }
    bool anyMain = false;
    for (const auto& d : displays) anyMain = anyMain || d.isMain;
    if (!anyMain) displays.front().isMain = true;  // no primary monitor: the first one is main
    return displays;
}

}  // namespace lumetra
