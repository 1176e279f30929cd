# OpenSSL for TLS 1.2 with pre-shared keys (LumetraTLS).
find_package(OpenSSL 3 REQUIRED)
list(APPEND LUMETRA_NET_LIBS OpenSSL::SSL OpenSSL::Crypto)
