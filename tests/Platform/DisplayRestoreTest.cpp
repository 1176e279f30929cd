// Snapshot files that cannot be used: damaged ones are dropped without touching any display,
// and a live owner's snapshot is left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Displays/DisplayRestore.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
namespace fs = std::filesystem;

namespace {
// Field 22 of /proc/<pid>/stat: what the snapshot records beside the pid.
std::string startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return field;
}
}  // namespace

TEST(DisplayRestore, DamagedSnapshotsAreDroppedAndLiveOnesKept) {
    test::TempDir folder("lumetra-restore");
    std::string home = folder.string();
    ::setenv("XDG_STATE_HOME", home.c_str(), 1);
    ::unsetenv("DISPLAY");
    fs::create_directories(home + "/Lumetra");
    struct Case {
        const char* file;
        std::string text;
        bool kept;
    } cases[] = {
        {"display-gamma-_1.json", "not json at all", false},
        {"display-arrangement-_2.json", R"({"pid": "12", "start": 1, "display": ":2"})", false},
        {"display-arrangement-_3.json", R"({"pid": 12})", false},
        {"display-gamma-_4.json", R"([1, 2, 3])", false},
        // Our parent is alive: its snapshot is its own business.
        {"display-gamma-_5.json", R"({"pid": )" + std::to_string(::getppid()) + ", \"start\": " + startTimeOf(::getppid()) + R"(, "display": ":5"})", true},
        {"unrelated.json", "{}", true},
    };
    for (auto& c : cases) std::ofstream(home + "/Lumetra/" + c.file) << c.text;
    EXPECT_EQ(displayrestore::restoreAfterCrash(), 0);
    for (auto& c : cases) EXPECT_EQ(fs::exists(home + "/Lumetra/" + c.file), c.kept) << c.file;
}
