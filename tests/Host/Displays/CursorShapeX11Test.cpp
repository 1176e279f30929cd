// The real cursor of an Xvfb window that xdotool moves the pointer into.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <thread>

#include "Host/Displays/PngDecode.hpp"
#include "LumetraHost/Displays/CursorShape.hpp"
#include "Platform/X11/SharedXDisplay.hpp"
#include "support/TestDisplay.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

// A 16 x 16 cursor: red left half, blue right half, hot spot (3, 5).
TEST(CursorShapeX11, ReadsTheCursorUnderThePointer) {
    if (test::useTestDisplay("xvfb_displays_cursor").empty()) GTEST_SKIP() << "no Xvfb";
    xcb_connection_t* c = lumetra::connectX();
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, source, screen->root, 16, 16);
    xcb_create_pixmap(c, 1, mask, screen->root, 16, 16);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t one = 1, zero = 0;
    xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &one);
    xcb_rectangle_t all{0, 0, 16, 16}, left{0, 0, 8, 16};
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &zero);
    xcb_poly_fill_rectangle(c, source, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
    xcb_poly_fill_rectangle(c, source, gc, 1, &left);
    xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, source, mask, 0xFFFF, 0, 0, 0, 0, 0xFFFF, 3, 5);
    xcb_window_t win = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 100, 100, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_CURSOR, &cursor);
    xcb_map_window(c, win);
    xcb_flush(c);

    auto x = SharedXDisplay::open();
    ASSERT_TRUE(x);
    auto opened = CursorSource::open(*x);
    ASSERT_TRUE(opened);
    auto& reader = **opened;
    ASSERT_EQ(std::system("xdotool mousemove 10 10"), 0);
    auto outside = CursorShape::current(reader);
    ASSERT_TRUE(outside);
    EXPECT_EQ(CursorShape::current(reader)->fingerprint, outside->fingerprint) << "unchanged cursor, same fingerprint";

    ASSERT_EQ(std::system("xdotool mousemove 150 150"), 0);
    std::optional<CursorShape> inside;
    for (int i = 0; i < 50; ++i) {
        inside = CursorShape::current(reader);
        if (inside && inside->fingerprint != outside->fingerprint) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(inside);
    EXPECT_NE(inside->fingerprint, outside->fingerprint);
    EXPECT_EQ(inside->hotSpot, (CursorShape::Point{3, 5}));
    EXPECT_EQ(inside->size, (CursorShape::Size{16, 16}));
    uint32_t w = 0, h = 0;
    auto rgba = decodePng(inside->pngData(), w, h);
    ASSERT_EQ(std::tie(w, h), std::make_tuple(32u, 32u));
    auto px = [&](int x, int y) { return std::vector<uint8_t>(rgba.begin() + (y * 32 + x) * 4, rgba.begin() + (y * 32 + x) * 4 + 4); };
    EXPECT_EQ(px(0, 0), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}));
    EXPECT_EQ(px(15, 31), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}));
    EXPECT_EQ(px(16, 0), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(px(31, 31), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
    xcb_disconnect(c);
}
