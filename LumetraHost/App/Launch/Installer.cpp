#include "LumetraHost/App/Launch/Installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "LumetraHost/Common/ConnectionLog.hpp"
#include "LumetraHost/Common/HostConfig.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/LoginItem/DesktopEntry.hpp"
#include "Platform/LoginItem/LoginItem.hpp"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

fs::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::path("/");
}

fs::path xdg(const char* variable, const fs::path& fallback) {
    const char* v = std::getenv(variable);
    return v && *v && fs::path(v).is_absolute() ? fs::path(v) : fallback;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// systemd's command-line quoting: "%" is a specifier, spaces need quotes.
std::string unitExecPath(const fs::path& executable) {
    std::string out;
    for (char c : executable.string()) {
        if (c == '%') out += "%%";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else out.push_back(c);
    }
    return out.find(' ') == std::string::npos ? out : "\"" + out + "\"";
}

std::string unitFor(std::string unit, const fs::path& executable, bool defaultLocation) {
    if (defaultLocation) return unit;
    std::istringstream in(unit);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        out += line.starts_with("ExecStart=") ? "ExecStart=" + unitExecPath(executable) : line;
        out += "\n";
    }
    return out;
}

std::string desktopEntry(const fs::path& destination) {
    auto exec = (destination / "bin" / Installer::executableName).string();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumetra Host\n"
           "Comment=Let a paired phone see and operate this computer\n"
           "Exec=" + desktopentry::execArgument(exec) + "\n"
           "Icon=" + desktopentry::stringValue((destination / "share" / "lumetra-host" / "icons" / "display.png").string()) + "\n"
           "Terminal=false\n"
           "Categories=Network;RemoteAccess;\n";
}

// A path as the user would type it: the home folder as "~".
std::string shown(const fs::path& path) {
    auto text = path.string();
    auto h = home().string();
    if (h != "/" && (text == h || text.starts_with(h + "/"))) return "~" + text.substr(h.size());
    return text;
}

lumetra::Status<std::string> errorText(const std::string& what, const std::error_code& error) {
    return fail(what + ": " + error.message());
}

}  // namespace

Installer::Environment Installer::defaults() {
    Environment env;
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (auto bundle = bundleOf(self)) env.bundle = *bundle;
    env.destination = home() / ".local" / "opt" / "lumetra-host";
    env.applications = xdg("XDG_DATA_HOME", home() / ".local" / "share") / "applications";
    env.userUnits = xdg("XDG_CONFIG_HOME", home() / ".config") / "systemd" / "user";
    env.dataFolder = HostConfig::dataFolder();
    return env;
}

std::optional<fs::path> Installer::bundleOf(const fs::path& executable) {
    if (executable.empty() || executable.parent_path().filename() != "bin") return std::nullopt;
    auto bundle = executable.parent_path().parent_path();
    std::error_code error;
    if (!fs::is_directory(bundle / "share" / "lumetra-host", error)) return std::nullopt;
    return bundle;
}

Installer::Installer(Environment environment) : env_(std::move(environment)) {}

bool Installer::isInstalled() const {
    std::error_code error;
    auto bundle = fs::weakly_canonical(env_.bundle, error).string();
    auto destination = fs::weakly_canonical(env_.destination, error).string();
    return bundle == destination || bundle.starts_with(destination + "/");
}

bool Installer::installIfNeeded() {
    // Not a bundle (a build tree, a copied program): nothing to install from.
    if (env_.bundle.empty() || isInstalled()) return false;
    importPushKeys();
    if (!env_.askToInstall || !env_.askToInstall()) return false;
    if (env_.terminateOtherInstances) env_.terminateOtherInstances();
    if (auto result = install(); !result.ok()) {
        log_.error("install failed: " + result.error());
        if (env_.alert) {
            auto program = env_.bundle / "bin" / executableName;
            env_.alert("没能安装", result.error() + "\n\n可以再运行一次 " + shown(program) + " 重试，或者手动把 " + shown(env_.bundle) +
                                       " 整个文件夹复制为 " + shown(env_.destination) + "，再从那里打开 bin/" + executableName + "。");
        }
        return false;
    }
    log_.notice("installed from " + env_.bundle.string());
    auto executable = env_.destination / "bin" / executableName;
    if (!env_.openInstalled || !env_.openInstalled(executable)) {
        log_.error("could not start " + executable.string());
        return false;
    }
    return true;
}

lumetra::Status<std::string> Installer::install() {
    std::error_code error;
    auto parent = env_.destination.parent_path();
    fs::create_directories(parent, error);
    if (error) return errorText("cannot create " + parent.string(), error);
    auto staging = parent / ("." + env_.destination.filename().string() + ".new-" + std::to_string(::getpid()));
    fs::remove_all(staging, error);

    auto copyAll = [&]() -> lumetra::Status<std::string> {
        fs::create_directory(staging, error);
        if (error) return errorText("cannot create " + staging.string(), error);
        for (auto it = fs::recursive_directory_iterator(env_.bundle, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            auto relative = fs::relative(it->path(), env_.bundle, error);
            if (error) break;
            if (env_.beforeCopy) {
                if (auto hook = env_.beforeCopy(relative); !hook.ok()) return hook;
            }
            auto target = staging / relative;
            auto status = it->symlink_status(error);
            if (error) break;
            if (fs::is_symlink(status)) {
                fs::copy_symlink(it->path(), target, error);
            } else if (fs::is_directory(status)) {
                fs::create_directory(target, error);
            } else if (fs::is_regular_file(status)) {
                fs::copy_file(it->path(), target, error);
            }
            if (error) return errorText("cannot copy " + it->path().string(), error);
        }
        if (error) return errorText("cannot read " + env_.bundle.string(), error);
        return {};
    };
    if (auto copied = copyAll(); !copied.ok()) {
        fs::remove_all(staging, error);
        return copied;
    }

    // The swap: one exchange of the two names, so no moment exists without a working version.
    if (fs::exists(env_.destination, error)) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, env_.destination.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) {
                auto reason = std::string(std::strerror(errno));
                fs::remove_all(staging, error);
                return fail("cannot replace " + env_.destination.string() + ": " + reason);
            }
            // A file system without the exchange: old aside, new in, old back on failure.
            auto old = parent / ("." + env_.destination.filename().string() + ".old-" + std::to_string(::getpid()));
            fs::remove_all(old, error);
            fs::rename(env_.destination, old, error);
            if (error) {
                fs::remove_all(staging, error);
                return errorText("cannot move " + env_.destination.string() + " aside", error);
            }
            fs::rename(staging, env_.destination, error);
            if (error) {
                auto reason = error;
                fs::rename(old, env_.destination, error);
                fs::remove_all(staging, error);
                return errorText("cannot move the new version in", reason);
            }
            staging = old;
        }
        fs::remove_all(staging, error);  // now the old version
    } else {
        fs::rename(staging, env_.destination, error);
        if (error) {
            auto reason = error;
            fs::remove_all(staging, error);
            return errorText("cannot move the new version to " + env_.destination.string(), reason);
        }
    }

    // The menu entry and the unit point at the installed copy.
    auto executable = env_.destination / "bin" / executableName;
    // A folder that cannot be made is the cause to name (a read-only folder, say), not the write after it.
    auto place = [this](const std::string& what, const fs::path& folder, const std::string& name, const std::string& text) {
        if (auto made = files::createFolders(folder); !made.ok()) {
            log_.error("cannot write the " + what + ": cannot make " + folder.string() + ": " + made.error().message());
        } else if (auto written = files::writeAtomically(folder / name, asBytes(text), 0644); !written.ok()) {
            log_.error("cannot write the " + what + ": " + written.error().message());
        }
    };
    place("desktop entry", env_.applications, std::string(desktopEntryName), desktopEntry(env_.destination));
    auto shippedUnit = env_.destination / "share" / "lumetra-host" / std::string(launchAgentUnitName);
    if (fs::exists(shippedUnit, error)) {
        auto defaultLocation = env_.destination == home() / ".local" / "opt" / "lumetra-host";
        place("user unit", env_.userUnits, std::string(launchAgentUnitName),
              unitFor(readText(shippedUnit), executable, defaultLocation));
    }
    return {};
}

void Installer::importPushKeys() {
    auto source = env_.bundle.parent_path();
    std::error_code error;
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(source, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) return;
    std::sort(names.begin(), names.end());
    auto* connectionLog = env_.connectionLog;
    for (auto& name : names) {
        if (!name.starts_with("AuthKey_") || !name.ends_with(".p8")) continue;
        auto target = env_.dataFolder / name;
        if (fs::exists(target, error)) continue;
        auto failed = [&](const std::string& reason) { log_.error("importing " + name + " failed: " + reason); };
        if (auto made = files::createFolders(env_.dataFolder); !made.ok()) {
            failed(made.error().message());
            continue;
        }
        auto data = files::readAll(source / name);
        if (!data.ok()) {
            failed(data.error().message());
            continue;
        }
        // Written 0600 from the start, never readable by others; then the original goes.
        if (auto written = files::writeAtomically(target, data.value(), 0600); !written.ok()) {
            failed(written.error().message());
            continue;
        }
        if (!fs::remove(source / name, error) || error) {
            failed("imported, but the original stays: " + error.message());
        }
        log_.notice("imported push key " + name);
        if (connectionLog) connectionLog->write("live activity: imported push key " + name + " from the install folder");
    }
}

}  // namespace lumetra
