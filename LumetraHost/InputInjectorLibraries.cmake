# Input injection: the platform's event poster, ICU for the characters of typed text.
find_package(ICU REQUIRED COMPONENTS uc)
list(APPEND LUMETRA_HOST_LIBS lumetra_platform_events ICU::uc)
