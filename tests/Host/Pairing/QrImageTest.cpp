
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
        EXPECT_GE(image->width, 240);
        EXPECT_EQ(image->side, 240);
        EXPECT_EQ(scan(*image), link);
    }
}

TEST_F(QrImageTest, ScaleIsAWholeFactorOfTheModules) {
    auto small = qrImage("x", 240);  // version 1: 21 modules + 8 of quiet zone = 29
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 29 * 9);  // ceil(240 / 29) = 9
    auto tiny = qrImage("x", 10);
    EXPECT_EQ(tiny->width, 29);
    EXPECT_EQ(scan(*small), "x");
}

TEST_F(QrImageTest, TextTooLongForAnyVersionGivesNothing) {
    EXPECT_FALSE(qrImage(std::string(3000, 'a'), 240));
}
