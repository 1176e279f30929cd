find_package(PNG REQUIRED)
list(APPEND LUMETRA_HOST_LIBS lumetra_platform_cursor PNG::PNG)
