// A host stand-in for the crash tests: makes the virtual display, mirrors onto it, darkens the
// screens, says "ready" and waits to be killed. Its state folder comes from XDG_STATE_HOME.
#include <unistd.h>

#include <cstdio>
#include <future>

#include "LumetraHost/Displays/DisplayList.hpp"
#include "LumetraHost/Displays/PrivacyScreen.hpp"
#include "LumetraHost/Displays/VirtualDisplayManager.hpp"
#include "Platform/Displays/DisplayRestore.hpp"
#include "support/VirtualDisplayWait.hpp"
#include "support/OpenDisplays.hpp"

using namespace lumetra;

int main() {
    displayrestore::installSignalHandlers();
    auto open = test::openDisplays;
    auto vdm = VirtualDisplayManager::create(open);
    auto id = test::acquireAndWait(*vdm, "child", 400, 800);
    if (!id || !test::mirrorAndWait(*vdm, "child")) {
        std::puts("failed");
        return 1;
    }
    DisplayList list(open);
    auto privacy = PrivacyScreen::create(open(), [&list] { return list.onlineDisplays(); });
    std::promise<void> on;
    privacy->setEnabled(true, [&] { on.set_value(); });
    on.get_future().wait();
    std::printf("ready %u\n", *id);
    std::fflush(stdout);
    while (true) ::pause();
}
