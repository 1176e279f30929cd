find_package(nlohmann_json 3 REQUIRED)
list(APPEND LUMETRA_HOST_LIBS lumetra_platform_process nlohmann_json::nlohmann_json)
