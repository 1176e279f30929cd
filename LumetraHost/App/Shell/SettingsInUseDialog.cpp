#include "LumetraHost/App/Shell/SettingsInUseDialog.hpp"

namespace lumetra::shell {

SettingsInUseDialog settingsInUseDialog(const settingslock::Holder& holder) {
    SettingsInUseDialog dialog;
    dialog.text = "另一个 Lumetra Host 正在使用这台电脑上的同一份设置，所以这个 App 不会启动。";
    const std::string folder = holder.folder.string();
    // The note is only a hint: a name other than ours is not repeated.
    const bool headless = holder.program == settingslock::headlessProgram;
    const bool tray = holder.program == settingslock::trayProgram;
    if (holder.pid && (headless || tray)) {
        const std::string pid = std::to_string(*holder.pid);
        dialog.details = "设置文件夹 " + folder + " 正被 " + holder.program + "（进程号 " + pid +
                         "）占用，同一份设置同时只能有一个 Host 在用。\n\n";
        dialog.details += headless ? "先停掉它：在运行它的终端里按 Ctrl+C，或者在终端里执行 kill " + pid +
                                         "；然后再打开 Lumetra Host。"
                                   : "先退出它：在它的面板里点「退出」，或者在终端里执行 kill " + pid +
                                         "；然后再打开 Lumetra Host。";
    } else {
        dialog.details = "设置文件夹 " + folder +
                         " 正被另一个程序占用（查不到它的进程号），同一份设置同时只能有一个 Host 在用。\n\n"
                         "先停掉它：在运行 lumetra-host 的终端里按 Ctrl+C，或者退出另一个 Lumetra Host App；"
                         "然后再打开 Lumetra Host。";
    }
    dialog.details += "\n\n想让两个 Host 同时运行的话，用环境变量 XDG_CONFIG_HOME 给这个 App 另一个设置文件夹。";
    return dialog;
}

}  // namespace lumetra::shell
