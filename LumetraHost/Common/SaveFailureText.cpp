#include "LumetraHost/Common/SaveFailureText.hpp"

#include <cerrno>

namespace lumetra {

std::string saveFailureCause(const std::error_code& error) {
    const std::string system = error.message();
    if (error == std::errc::no_space_on_device) return "磁盘已满（" + system + "）";
    if (error == std::errc::read_only_file_system) return "设置文件夹所在的磁盘是只读的（" + system + "）";
    if (error == std::error_condition(EDQUOT, std::generic_category())) return "超出了磁盘配额（" + system + "）";
    if (error == std::errc::permission_denied) return "没有写入设置文件夹的权限（" + system + "）";
    return system;
}

std::string pairingNotSavedText(const std::error_code& error) {
    return "电脑无法保存配对：" + saveFailureCause(error) + "。在电脑上解决之后，用同一个配对链接再试一次";
}

}  // namespace lumetra
