// The real lumetra-host (no X display, no Tailscale), lumetra-rendezvous and lumetra-phone, with
// the host's settings folder on a small disk of its own that fills up or turns read-only after
// the host started: a pairing that cannot be saved is refused with the reason on the phone and
// the host's terminal, leaves no device file and no used-up link, and a restarted host offers
// pairing again; once the disk is fixed the phone pairs and a restarted host still knows it.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/HostProgram.hpp"
#include "support/SmallDisk.hpp"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

enum class Broken { full, readOnly };

// The link of the host's last pairing offer; empty when none came within 20 s.
std::string waitForLink(const Child& host) {
    if (!host.waitForOutput("pair within 5 minutes with:", 20s)) return {};
    auto out = host.output();
    static const std::regex offer("pair within 5 minutes with:\\s+(\\S+)");
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), offer); it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    return last;
}

class UnsavedPairingE2E : public ::testing::TestWithParam<Broken> {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(phoneFolder_.ok());
        disk_.emplace(home_.config());
        if (!disk_->ok()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own";
        service_ = startRendezvous(home_.dir());
        ASSERT_FALSE(service_.url.empty()) << service_.child->errors();
        home_.writeSettings({{"rendezvousURL", service_.url}});
    }
    void TearDown() override { disk_.reset(); }

    std::unique_ptr<Child> startHost(const std::string& name) {
        auto registrations = home_.countLines("rendezvous: registered with the rendezvous service as ");
        auto host = home_.startHost({{"DISPLAY", ""}, {"LUMETRA_TAILSCALE_DIRS", ""}}, {}, name);
        EXPECT_TRUE(waitUntil([&] {
            return home_.countLines("rendezvous: registered with the rendezvous service as ") > registrations;
        }, 20s)) << host->output() << host->errors() << readText(home_.log());
        return host;
    }
    std::unique_ptr<Child> phone(std::vector<std::string> arguments, const std::string& name) {
        return startPhone(home_.dir(), std::move(arguments), {"env", "-C", phoneFolder_.string()}, name);
    }
    void breakDisk() { ASSERT_TRUE(GetParam() == Broken::full ? disk_->fill() : disk_->setReadOnly(true)); }
    void healDisk() {
        if (GetParam() == Broken::full) disk_->free();
        else ASSERT_TRUE(disk_->setReadOnly(false));
    }
    std::string reason() const {
        return std::make_error_code(GetParam() == Broken::full ? std::errc::no_space_on_device
                                                               : std::errc::read_only_file_system)
            .message();
    }

    HostHome home_;
    TempDir phoneFolder_{"lumetra-phone-cwd"};
    std::optional<SmallDisk> disk_;
    RendezvousProgram service_;
};

}  // namespace

TEST_P(UnsavedPairingE2E, APairingThatCannotBeSavedFailsWithTheReasonAndWorksOnceTheDiskIsFixed) {
    auto host = startHost("host");
    const auto link = waitForLink(*host);
    ASSERT_FALSE(link.empty()) << host->output();
    breakDisk();

    const std::string cause = GetParam() == Broken::full ? "磁盘已满（" + reason() + "）"
                                                         : "设置文件夹所在的磁盘是只读的（" + reason() + "）";
    const auto devices = home_.config() / "paired-devices.json";
    // Twice with the same link: it is not used up by a pairing that did not happen.
    for (auto attempt : {"first", "second"}) {
        auto pair = phone({"pair", link, "--name", "My phone", "--save", "phone.json"}, std::string("pair-") + attempt);
        EXPECT_EQ(pair->exitCode(30s), 2) << pair->output() << pair->errors();
        EXPECT_NE(pair->output().find("refused: 电脑无法保存配对：" + cause +
                                      "。在电脑上解决之后，用同一个配对链接再试一次"),
                  std::string::npos)
            << attempt << ": " << pair->output();
        EXPECT_EQ(pair->output().find("saved to"), std::string::npos) << pair->output();
        EXPECT_FALSE(std::filesystem::exists(phoneFolder_ / "phone.json"));
        EXPECT_FALSE(std::filesystem::exists(phoneFolder_ / "phone.json.key"));
    }
    const std::string said = "phone not paired: My phone (cannot save " + devices.string() + ": " + reason() +
                             "); once the file can be written, the same pairing link works again";
    EXPECT_TRUE(waitUntil([&] { return occurrences(host->output(), said) == 2; }, 5s)) << host->output();
    EXPECT_EQ(host->output().find("phone paired:"), std::string::npos) << host->output();
    EXPECT_EQ(home_.countLines("could not save the pairing of My phone: cannot save " + devices.string() + ": " +
                               reason()),
              2u)
        << readText(home_.log());

    // A host started again, the disk still as it was, has no phone and offers a pairing.
    host->signal(SIGTERM);
    ASSERT_EQ(host->exitCode(10s), 0) << host->errors();
    host = startHost("restarted");
    const auto second = waitForLink(*host);
    ASSERT_FALSE(second.empty()) << host->output();
    EXPECT_FALSE(std::filesystem::exists(devices));

    healDisk();
    auto pair = phone({"pair", second, "--name", "My phone", "--save", "phone.json"}, "pair-fixed");
    ASSERT_EQ(pair->exitCode(30s), 0) << pair->output() << pair->errors();
    EXPECT_TRUE(host->waitForOutput("phone paired: My phone")) << host->output();
    EXPECT_EQ(modeOf(devices), 0600u);

    // And after a restart it is still paired: no pairing offered, the phone's host online.
    host->signal(SIGTERM);
    ASSERT_EQ(host->exitCode(10s), 0) << host->errors();
    host = startHost("paired");
    EXPECT_EQ(host->output().find("pair within 5 minutes"), std::string::npos) << host->output();
    auto status = phone({"status", "--device", "phone.json"}, "status");
    EXPECT_EQ(status->exitCode(15s), 0) << status->output() << status->errors();
}

INSTANTIATE_TEST_SUITE_P(Disks, UnsavedPairingE2E, ::testing::Values(Broken::full, Broken::readOnly),
                         [](const auto& info) { return info.param == Broken::full ? "FullDisk" : "ReadOnlyFolder"; });
