// The folder rules of the host's files: a bare file name lives in the current folder, and the
// host's own folder can be made private again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "LumetraCore/Bytes.hpp"
#include "Platform/Files/Files.hpp"
#include "support/TempDir.hpp"

using namespace lumetra;
using namespace lumetra::test;
namespace fs = std::filesystem;

namespace {

// Runs the test in a fresh current folder and goes back afterwards.
class InTemporaryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        previous = fs::current_path();
        fs::current_path(dir.path());
    }
    void TearDown() override { fs::current_path(previous); }

    TempDir dir{"lumetra-files"};
    fs::path previous;
};

}  // namespace

TEST_F(InTemporaryFolder, ABareFileNameIsWrittenInTheCurrentFolder) {
    const fs::path bare = "phone.json";
    EXPECT_TRUE(files::createFolders(bare.parent_path()).ok());
    EXPECT_EQ(files::folderOf(bare), fs::path("."));
    ASSERT_TRUE(files::writeAtomically(bare, asBytes(std::string("{}")), 0600).ok());
    EXPECT_EQ(readText(dir / "phone.json"), "{}");
    EXPECT_EQ(modeOf(dir / "phone.json"), 0600u);

    // A killed writer's temporary beside it is found there too.
    writeText(dir / ".phone.json.0123456789ab", "secret");
    EXPECT_EQ(files::removeStaleTemporaries(bare), 1u);
    EXPECT_FALSE(fs::exists(dir / ".phone.json.0123456789ab"));
}

TEST_F(InTemporaryFolder, MakePrivateTightensAnOpenFolderOnly) {
    fs::create_directory("open");
    ::chmod("open", 0755);
    auto before = files::makePrivate("open");
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(*before, 0755u);
    EXPECT_EQ(modeOf(dir / "open"), 0700u);
    EXPECT_EQ(*files::makePrivate("open"), 0700u);

    // A link is not followed, a file is no folder, and a missing one is an error.
    fs::create_directory("target");
    ::chmod("target", 0755);
    fs::create_directory_symlink("target", "link");
    EXPECT_EQ(files::makePrivate("link").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(modeOf(dir / "target"), 0755u);
    writeText(dir / "file", "x");
    EXPECT_EQ(files::makePrivate("file").error(), std::errc::not_a_directory);
    EXPECT_EQ(files::makePrivate("missing").error(), std::errc::no_such_file_or_directory);
}
