# Settings, connection log and pairing store: JSON files, URLs, QR codes as PNG.
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
list(APPEND LUMETRA_HOST_LIBS nlohmann_json::nlohmann_json PNG::PNG PkgConfig::QRENCODE
     lumetra_platform_files lumetra_platform_notifications)
