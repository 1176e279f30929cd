# OpenSSL for TLS 1.2 with pre-shared keys (LumetraTLS).
find_package(OpenSSL 3 REQUIRED)
list(APPEND LUMETRA_NET_LIBS OpenSSL::SSL OpenSSL::Crypto)
# The device identity, the rendezvous addresses and the key files.
find_package(boost_url 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.10 REQUIRED)
list(APPEND LUMETRA_NET_LIBS Boost::url nlohmann_json::nlohmann_json lumetra_platform_files)
