#pragma once
// The dialog of a tray app that another host's settings lock keeps from running: in the panel's
// language, naming the holder and its folder, and saying how to stop it. The terminal keeps the
// English text of settingslock::inUseText.
#include <string>

#include "LumetraHost/App/SettingsLock.hpp"

namespace lumetra::shell {

struct SettingsInUseDialog {
    std::string text;     // the dialog's first line
    std::string details;  // who holds the folder and what to do
};

SettingsInUseDialog settingsInUseDialog(const settingslock::Holder& holder);

}  // namespace lumetra::shell
