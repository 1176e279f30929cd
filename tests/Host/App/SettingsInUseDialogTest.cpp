// The dialog of a tray app that another host keeps from running: it names the holder and the
// folder and says how to stop that host, in the panel's language; a note's program name that is
// not one of ours is not repeated.
#include <gtest/gtest.h>

#include "LumetraHost/App/Shell/SettingsInUseDialog.hpp"

namespace lumetra::shell {
namespace {

TEST(SettingsInUseDialog, NamesTheHolderAndHowToStopIt) {
    const std::filesystem::path folder = "/home/u/.config/Lumetra";
    struct Case {
        const char* name;
        settingslock::Holder holder;
        std::vector<std::string> says;
        std::vector<std::string> saysNot;
    } cases[] = {
        {"a headless host", {folder, 4242, "lumetra-host"}, {"lumetra-host（进程号 4242）", "Ctrl+C", "kill 4242"}, {"「退出」"}},
        {"another tray app", {folder, 4242, "lumetra-host-app"}, {"lumetra-host-app（进程号 4242）", "「退出」", "kill 4242"}, {}},
        {"no live holder named", {folder, std::nullopt, {}}, {"另一个程序", "Ctrl+C"}, {"kill", "进程号 "}},
        {"a name that is not ours", {folder, 4242, "rm -rf ~"}, {"另一个程序"}, {"rm -rf", "4242"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = settingsInUseDialog(c.holder);
        auto all = dialog.text + "\n" + dialog.details;
        EXPECT_NE(dialog.details.find(folder.string()), std::string::npos) << all;
        for (const auto& part : c.says) EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
        for (const auto& part : c.saysNot) EXPECT_EQ(all.find(part), std::string::npos) << part << "\n" << all;
        // In the panel's language from its first word.
        ASSERT_FALSE(dialog.text.empty());
        EXPECT_GE(static_cast<unsigned char>(dialog.text.front()), 0x80) << dialog.text;
    }
}

}  // namespace
}  // namespace lumetra::shell
