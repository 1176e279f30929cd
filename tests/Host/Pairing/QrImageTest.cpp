
#include <algorithm>
#include <cstdlib>

#include "LumetraHost/Pairing/PairingStore.hpp"
#include "support/TempHome.hpp"

using namespace lumetra;

namespace {
class QrImageTest : public test::TempHome {
protected:
    // What zbarimg reads from a PNG, without its trailing line feed.
    std::string scan(const QrImage& image) {
        auto png = image.png();
        EXPECT_FALSE(png.empty());
        auto path = root / "qr.png";
        writeText(path, std::string(png.begin(), png.end()));
        auto [status, out] = shell("zbarimg --quiet --raw -Sbinary '" + path.string() + "' 2>/dev/null");
        EXPECT_EQ(status, 0);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};
}  // namespace

TEST_F(QrImageTest, PairingLinkReadsBack) {
    const std::string links[] = {
        "lumetra://pair?name=Studio&addr=100.101.102.103&dns=studio.tail1234.ts.net&port=7420"
        "&id=pair-0123456789abcdef&key=-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "lumetra://pair?name=%E5%B7%A5%E4%BD%9C%E5%AE%A4&addr=100.64.0.1&port=7420&id=pair-00&key=AAAA"
        "&v=2&name=x&host=abcdefghijklmnopqrstuvwxya&fp=" + std::string(43, 'f') + "&code=" + std::string(43, 'c') +
            "&rv=https://rendezvous.lumetra.app",
    };
    for (const auto& link : links) {
        auto image = qrImage(link, 240);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, image->height);
        EXPECT_EQ(image->width, 240);
        EXPECT_EQ(image->side, 240);
        EXPECT_EQ(scan(*image), link);
    }
}

// The code as drawn, read off the pixels alone: the dark part's bounds, and the module's size
// from the top-left finder pattern, whose top row is 7 dark modules.
struct Drawn {
    int left = -1, top = -1, right = -1, bottom = -1;  // right and bottom exclusive
    int module = 0;
    bool onlyBlackAndWhite = true;
};
Drawn measure(const QrImage& image) {
    Drawn d;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            auto p = image.pixels[size_t(y) * size_t(image.width) + size_t(x)];
            d.onlyBlackAndWhite &= p == 0 || p == 0xFF;
            if (p != 0) continue;
            if (d.top < 0) d.top = y;
            if (d.left < 0 || x < d.left) d.left = x;
            d.right = std::max(d.right, x + 1);
            d.bottom = y + 1;
        }
    }
    if (d.top >= 0) {
        int run = 0;
        while (image.pixels[size_t(d.top) * size_t(image.width) + size_t(d.left + run)] == 0) ++run;
        d.module = run / 7;
    }
    return d;
}

// The largest whole factor that fits the side, the code centred in a square of exactly that
// side: sharp modules, and the panel's 240-pixel place filled the same for every link.
TEST_F(QrImageTest, ScaledByTheLargestWholeFactorThatFitsAndCentred) {
    const std::string texts[] = {
        "x",
        "lumetra://pair?name=Studio&addr=100.101.102.103&dns=studio.tail1234.ts.net&port=7420"
        "&id=pair-0123456789abcdef&key=-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "lumetra://pair?name=Studio&addr=100.64.0.7&port=7420&id=pair-0123456789abcdef"
        "&key=-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&v=2&host=abcdefghijklmnopqrstuvwxya&fp=" +
            std::string(43, 'f') + "&code=" + std::string(43, 'c') + "&rv=https://rendezvous.lumetra.app",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto image = qrImage(text, 240);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 240);
        ASSERT_EQ(image->height, 240);
        auto d = measure(*image);
        EXPECT_TRUE(d.onlyBlackAndWhite);
        ASSERT_GT(d.module, 0);
        int modules = (d.right - d.left) / d.module;
        EXPECT_EQ(modules * d.module, d.right - d.left);
        EXPECT_EQ(d.bottom - d.top, d.right - d.left);
        int generated = modules + 8;  // with the quiet zone
        EXPECT_LE(generated * d.module, 240);
        EXPECT_GT(generated * (d.module + 1), 240) << "a larger factor fits";
        EXPECT_LE(std::abs(d.left - (240 - d.right)), 1) << "not centred across";
        EXPECT_LE(std::abs(d.top - (240 - d.bottom)), 1) << "not centred down";
        EXPECT_EQ(scan(*image), text);
    }
    // Version 1: 21 modules and 8 of quiet zone, 8 pixels each, 4 more of white on each side.
    auto d = measure(*qrImage("x", 240));
    EXPECT_EQ(d.module, 8);
    EXPECT_EQ(d.left, 4 + 4 * 8);
    EXPECT_EQ(d.right, 240 - 4 - 4 * 8);
    // A side the code cannot fit even unscaled: the code at one pixel a module.
    EXPECT_EQ(qrImage("x", 10)->width, 29);
}

TEST_F(QrImageTest, TextTooLongForAnyVersionGivesNothing) {
    EXPECT_FALSE(qrImage(std::string(3000, 'a'), 240));
}
