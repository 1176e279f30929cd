// Which display is captured for "the main display", over a scripted display set; the X11 side
// of sleep (the DPMS level) is checked under Xorg in DisplaysXorgTest.
#include <gtest/gtest.h>

#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"

using namespace lumetra;

namespace {

class FakeDisplays final : public Displays {
public:
    FakeDisplays(std::vector<DisplayInfo> list, uint32_t main) : list_(std::move(list)), main_(main) {}
    const std::string& displayName() const override { return name_; }
    std::vector<DisplayInfo> online() override { return list_; }
    uint32_t mainDisplayID() override { return main_; }
    Status<DisplayError> blackOut(uint32_t) override { return {}; }
    void restoreGamma() override {}
    std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor&) override { return nullptr; }
    Status<MirrorError> mirrorOnlineDisplays(uint32_t, size_t) override { return {}; }
    void restoreArrangement() override {}

private:
    std::vector<DisplayInfo> list_;
    uint32_t main_;
    std::string name_ = ":test";
};

DisplayInfo display(uint32_t id, bool asleep, uint16_t vendor = 0x1234) {
    DisplayInfo d;
    d.id = id;
    d.widthPx = 1920;
    d.heightPx = 1080;
    d.vendor = vendor;
    d.asleep = asleep;
    return d;
}

}  // namespace

TEST(DisplayList, CaptureDisplayFollowsWhichDisplaysAreAwake) {
    const uint16_t ours = virtualDisplayVendorID;
    struct Case {
        const char* what;
        std::vector<DisplayInfo> online;
        uint32_t main;
        uint32_t expected;
    } cases[] = {
        {"main awake, listed second", {display(1, false), display(2, false)}, 2, 2},
        {"all asleep: the first online, not the main", {display(1, true), display(2, true)}, 2, 1},
        {"only the main asleep: the first awake", {display(1, false), display(2, true), display(3, false)}, 2, 1},
        {"main and first asleep", {display(1, true), display(2, true), display(3, false)}, 2, 3},
        {"all asleep behind our virtual display", {display(9, false, ours), display(1, true), display(2, true)}, 2, 1},
        {"only our virtual display awake", {display(9, false, ours), display(1, true)}, 9, 1},
        {"nothing online: the main's id", {}, 5, 5},
    };
    for (auto& c : cases) {
        DisplayList list([&] { return std::make_unique<FakeDisplays>(c.online, c.main); });
        EXPECT_EQ(list.captureDisplayID(), c.expected) << c.what;
    }
}
