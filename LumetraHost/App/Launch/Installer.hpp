#pragma once
// The self-installer: a copy started from anywhere but the install location offers to install
// itself there (replacing an older version), imports the push keys found beside it and starts
// the installed copy. A copy is a folder ("bundle") holding bin/lumetra-host-app and
// share/lumetra-host/; a program run from a build tree is no bundle and is left alone.
// Main thread, before any window exists.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "LumetraCore/Result.hpp"
#include "Platform/Log/Log.hpp"

namespace lumetra {

class ConnectionLog;

class Installer {
public:
    struct Environment {
        std::filesystem::path bundle;        // the running copy's folder
        std::filesystem::path destination;   // the install location
        std::filesystem::path applications;  // where the .desktop entry goes
        std::filesystem::path userUnits;     // where the systemd user unit goes
        std::filesystem::path dataFolder;    // the host data folder (push keys)
        ConnectionLog* connectionLog = nullptr;  // no log lines when null
        // The install question; true when the user chose to install.
        std::function<bool()> askToInstall;
        std::function<void(const std::string& message, const std::string& details)> alert;
        std::function<void()> terminateOtherInstances;
        // Starts the copy at this executable; returns false when it could not be started.
        std::function<bool(const std::filesystem::path& executable)> openInstalled;
        // Test hook: called before each file is copied; a failure stops the copy with that text.
        std::function<lumetra::Status<std::string>(const std::filesystem::path& relative)> beforeCopy;
    };

    static constexpr const char* executableName = "lumetra-host-app";
    static constexpr const char* desktopEntryName = "lumetra-host.desktop";

    // ~/.local/opt/lumetra-host, ~/.local/share/applications, ~/.config/systemd/user (XDG
    // variables honoured), the host data folder; the bundle from /proc/self/exe.
    static Environment defaults();
    // The bundle that holds `executable` (…/bin/lumetra-host-app), when it is one.
    static std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable);

    explicit Installer(Environment environment);

    // true: the installed copy was started in this one's place and this process must end.
    bool installIfNeeded();
    // Moves AuthKey_*.p8 files from the folder that holds the bundle into the data folder,
    // created 0600; a name already there is left alone in both places.
    void importPushKeys();

    // Copies the bundle beside the destination and swaps it in with one rename, so the
    // installed version is either the old one or the new one; the .desktop entry and the unit
    // follow. The error is the reason, for the alert.
    lumetra::Status<std::string> install();

    bool isInstalled() const;

private:
    Environment env_;
    Logger log_{"install"};
};

}  // namespace lumetra
