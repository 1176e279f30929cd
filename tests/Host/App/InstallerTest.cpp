// The self-installer from a temporary downloads folder into a temporary install location: the
// files, the desktop entry and the unit, an interrupted copy that leaves the old version whole,
// and push keys imported at 0600 before the question is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/HostProgram.hpp"
#include "support/SmallDisk.hpp"

#include "LumetraHost/App/Launch/Installer.hpp"
#include "LumetraHost/Common/ConnectionLog.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {
namespace {

namespace fs = std::filesystem;

using test::readText;

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lumetra-app-install-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        downloads = root / "Downloads";
        bundle = downloads / "lumetra-host";
        write(bundle / "bin/lumetra-host-app", "new app", fs::perms::owner_all);
        write(bundle / "bin/lumetra-host", "new host", fs::perms::owner_all);
        write(bundle / "share/lumetra-host/icons/display.png", "png");
        write(bundle / "share/lumetra-host/com.orbelvane.lumetra.host.service",
              readText(fs::path(LUMETRA_SOURCE_DIR) / "Platform/LoginItem/com.orbelvane.lumetra.host.service"));
        write(downloads / "AuthKey_ABC123.p8", "-----BEGIN PRIVATE KEY-----\n", fs::perms(0644));
        write(downloads / "notes.p8", "not a key", fs::perms(0644));
        // An older version already installed.
        destination = root / "opt/lumetra-host";
        write(destination / "bin/lumetra-host-app", "old app", fs::perms::owner_all);
        write(destination / "only-in-old", "old");
        log = std::make_unique<ConnectionLog>(root / "state");

        env.bundle = bundle;
        env.destination = destination;
        env.applications = root / "share/applications";
        env.userUnits = root / "config/systemd/user";
        env.dataFolder = root / "config/Lumetra";
        env.connectionLog = log.get();
        env.askToInstall = [this] {
            asked = true;
            keyImportedBeforeAsking = fs::exists(env.dataFolder / "AuthKey_ABC123.p8");
            return answer;
        };
        env.alert = [this](const std::string& message, const std::string& details) { alerts.push_back(message + "|" + details); };
        env.terminateOtherInstances = [this] { ++terminations; };
        env.openInstalled = [this](const fs::path& exe) {
            opened = exe;
            return true;
        };
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(destination.parent_path())) {
            if (e.path() != destination) out.push_back(e.path().filename().string());
        }
        return out;
    }

    fs::path root, downloads, bundle, destination;
    std::unique_ptr<ConnectionLog> log;
    Installer::Environment env;
    bool answer = true, asked = false, keyImportedBeforeAsking = false;
    int terminations = 0;
    std::vector<std::string> alerts;
    std::optional<fs::path> opened;
};

TEST_F(InstallerTest, InstallsReplacingTheOldVersionAndStartsTheInstalledCopy) {
    write(env.userUnits / "com.orbelvane.lumetra.host.service",
          "[Service]\nExecStart=" + (destination / "bin/lumetra-host-app").string() +
              "\nEnvironment=XPC_SERVICE_NAME=com.orbelvane.lumetra.host\n");
    EXPECT_TRUE(Installer(env).installIfNeeded());
    EXPECT_TRUE(keyImportedBeforeAsking);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(opened, destination / "bin/lumetra-host-app");
    EXPECT_EQ(readText(destination / "bin/lumetra-host-app"), "new app");
    EXPECT_EQ(mode(destination / "bin/lumetra-host-app") & 0100, 0100u);
    EXPECT_EQ(readText(destination / "share/lumetra-host/icons/display.png"), "png");
    EXPECT_FALSE(fs::exists(destination / "only-in-old"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(bundle / "bin/lumetra-host-app"));  // the download stays

    auto entry = readText(env.applications / "lumetra-host.desktop");
    EXPECT_NE(entry.find("Exec=\"" + (destination / "bin/lumetra-host-app").string() + "\"\n"), std::string::npos) << entry;
    // The unit points at this install location, which is not the default one.
    auto unit = readText(env.userUnits / "com.orbelvane.lumetra.host.service");
    EXPECT_NE(unit.find("ExecStart=" + (destination / "bin/lumetra-host-app").string() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
    // The unit in place, which set XPC_SERVICE_NAME, is rewritten with the shipped one's variable.
    EXPECT_NE(unit.find("\nEnvironment=LUMETRA_HOST_UNIT=com.orbelvane.lumetra.host.service\n"), std::string::npos) << unit;
    // Both files in this system's words.
    EXPECT_EQ(test::commandOutput("python3 '" LUMETRA_SOURCE_DIR "/scripts/check-texts' --files '" +
                                  (env.userUnits / "com.orbelvane.lumetra.host.service").string() + "' '" +
                                  (env.applications / "lumetra-host.desktop").string() + "' 2>&1; echo rc=$?"),
              "rc=0\n");
}

// A settings folder that is read-only: the install goes on, and its log names that cause, not
// the write that came after the folder could not be made.
TEST_F(InstallerTest, AFolderThatCannotBeMadeIsTheCauseItNames) {
    test::SmallDisk disk(root / "config");
    if (!disk.ok()) GTEST_SKIP() << "needs root for a read-only mount";
    ASSERT_TRUE(disk.setReadOnly(true));
    std::vector<std::string> lines;
    Logger::setSinkForTesting([&](const LogRecord& r) { lines.emplace_back(r.message); });
    const bool installed = Installer(env).installIfNeeded();
    Logger::setSinkForTesting({});
    EXPECT_TRUE(installed);
    EXPECT_EQ(opened, destination / "bin/lumetra-host-app");
    const std::string expected =
        "cannot write the user unit: cannot make " + env.userUnits.string() + ": Read-only file system";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << testing::PrintToString(lines);
}

TEST_F(InstallerTest, AnInterruptedCopyLeavesTheOldVersionWhole) {
    int copied = 0;
    env.beforeCopy = [&](const fs::path& relative) -> lumetra::Status<std::string> {
        if (++copied == 4) return fail("No space left on device (at " + relative.string() + ")");
        return {};
    };
    EXPECT_FALSE(Installer(env).installIfNeeded());
    EXPECT_FALSE(opened);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with("没能安装|No space left on device")) << alerts[0];
    // What to do on this system, with the paths the user has: the run again, or the copy by hand.
    EXPECT_TRUE(alerts[0].ends_with(")\n\n可以再运行一次 " + bundle.string() + "/bin/lumetra-host-app 重试，或者手动把 " +
                                    bundle.string() + " 整个文件夹复制为 " + destination.string() +
                                    "，再从那里打开 bin/lumetra-host-app。"))
        << alerts[0];
    EXPECT_EQ(readText(destination / "bin/lumetra-host-app"), "old app");
    EXPECT_EQ(readText(destination / "only-in-old"), "old");
    EXPECT_TRUE(leftovers().empty());

    // Paths in the home folder are shown as the user types them.
    const char* realHome = std::getenv("HOME");
    std::string savedHome = realHome ? realHome : "";
    ::setenv("HOME", root.c_str(), 1);
    copied = 0;
    EXPECT_FALSE(Installer(env).installIfNeeded());
    if (savedHome.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", savedHome.c_str(), 1);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_NE(alerts[1].find("可以再运行一次 ~/Downloads/lumetra-host/bin/lumetra-host-app 重试，或者手动把 "
                             "~/Downloads/lumetra-host 整个文件夹复制为 ~/opt/lumetra-host，"),
              std::string::npos)
        << alerts[1];

    // The next attempt goes through.
    env.beforeCopy = nullptr;
    EXPECT_TRUE(Installer(env).installIfNeeded());
    EXPECT_EQ(readText(destination / "bin/lumetra-host-app"), "new app");
}

TEST_F(InstallerTest, PushKeysAreImportedAt0600OnceAndKeptWhenDeclined) {
    answer = false;
    EXPECT_FALSE(Installer(env).installIfNeeded());
    auto key = env.dataFolder / "AuthKey_ABC123.p8";
    EXPECT_EQ(readText(key), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(mode(key), 0600u);
    EXPECT_FALSE(fs::exists(downloads / "AuthKey_ABC123.p8"));
    EXPECT_TRUE(fs::exists(downloads / "notes.p8"));
    EXPECT_FALSE(fs::exists(env.dataFolder / "notes.p8"));
    EXPECT_EQ(readText(destination / "bin/lumetra-host-app"), "old app");  // declined: nothing installed
    auto last = log->lastLineAfterPending();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->ends_with(" live activity: imported push key AuthKey_ABC123.p8 from the install folder")) << *last;

    // The same name again: the imported key wins, the new file stays where it is.
    write(downloads / "AuthKey_ABC123.p8", "another", fs::perms(0644));
    EXPECT_FALSE(Installer(env).installIfNeeded());
    EXPECT_EQ(readText(key), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(readText(downloads / "AuthKey_ABC123.p8"), "another");
}

TEST_F(InstallerTest, TheInstalledCopyAndAProgramOutsideABundleDoNothing) {
    env.bundle = destination;
    EXPECT_FALSE(Installer(env).installIfNeeded());
    EXPECT_FALSE(asked);
    EXPECT_TRUE(fs::exists(downloads / "AuthKey_ABC123.p8"));

    EXPECT_FALSE(Installer::bundleOf(root / "build/LumetraHost/lumetra-host-app"));
    EXPECT_EQ(Installer::bundleOf(bundle / "bin/lumetra-host-app"), bundle);
    env.bundle.clear();
    EXPECT_FALSE(Installer(env).installIfNeeded());
    EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace lumetra
