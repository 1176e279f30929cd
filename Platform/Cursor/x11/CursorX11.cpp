// XFixes GetCursorImage on the shared X connection.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <mutex>

#include "Platform/Cursor/Cursor.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {
namespace {

class CursorX11 final : public CursorSource {
public:
    explicit CursorX11(std::shared_ptr<SharedXDisplay> display) : display_(std::move(display)), c_(display_->connection()) {}

    std::optional<CursorImage> current() override {
        LockGuard g(lock_);
        auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
        if (!r) return std::nullopt;
        CursorImage img;
        img.width = r->width;
        img.height = r->height;
        img.hotX = r->xhot;
        img.hotY = r->yhot;
        img.serial = r->cursor_serial;
        const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
        int n = xcb_xfixes_get_cursor_image_cursor_image_length(r);
        if (n >= 0 && static_cast<size_t>(n) == size_t(img.width) * img.height) img.argb.assign(px, px + n);
        std::free(r);
        if (img.argb.empty() && img.width != 0 && img.height != 0) return std::nullopt;
        return img;
    }

private:
    std::shared_ptr<SharedXDisplay> display_;
    xcb_connection_t* c_;
    Mutex lock_;  // one cursor request and reply at a time
};

}  // namespace

Result<std::unique_ptr<CursorSource>, CursorError> CursorSource::open(SharedXDisplay& shared) {
    auto display = shared.shared_from_this();
    xcb_connection_t* c = display->connection();
    // XFixes answers nothing before a version is agreed; 2.0 brought the cursor image.
    auto* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
    bool ok = v && v->major_version >= 2;
    std::free(v);
    if (!ok) return fail(CursorError::cannotOpen);
    return std::unique_ptr<CursorSource>(new CursorX11(std::move(display)));
}

}  // namespace lumetra
