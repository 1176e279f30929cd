# Sources in which GCC 12 at -O3 raises false warnings from inside libstdc++, and which ones
# (see lumetra_quiet_false_positives in Lumetra.cmake):
#   restrict            std::string concatenation: memcpy of a "may overlap" range of 2^63 bytes
#   stringop-overread   operator<=> on std::vector<uint8_t> (std::map keys): memcmp bound over 2^63
#   array-bounds        std::vector<uint8_t> growth: memcpy "out of the bounds" of the old buffer
#   stringop-overread   the same growth, as a read "from a region of size 0"
lumetra_gcc12_false_positive(Platform/Files/FilesPosix.cpp restrict)
lumetra_gcc12_false_positive(LumetraNet/Path/PathSetup.cpp stringop-overread)
lumetra_gcc12_false_positive(LumetraNet/Path/Puncher.cpp stringop-overread)
lumetra_gcc12_false_positive(LumetraNet/Path/StunBinder.cpp stringop-overread)
lumetra_gcc12_false_positive(LumetraNet/Rendezvous/Rendezvous.cpp restrict)
lumetra_gcc12_false_positive(LumetraNet/Turn/TurnClient.cpp stringop-overread)
lumetra_gcc12_false_positive(LumetraHost/Push/APNsClient.cpp restrict)
lumetra_gcc12_false_positive(LumetraHost/App/Launch/Installer.cpp restrict)
lumetra_gcc12_false_positive(bench/capture/CaptureBench.cpp restrict)
lumetra_gcc12_false_positive(tests/Host/App/AppProgramTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Host/App/ControllerLoginItemTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Host/App/HostStateTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Host/App/InstanceRegistryTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Host/App/LoginItemTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Net/Identity/IdentityTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Net/Path/PathSetupTest.cpp stringop-overread)
lumetra_gcc12_false_positive(tests/Net/Phone/RemoteStatusTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Net/Rendezvous/RendezvousTextTest.cpp array-bounds stringop-overread)
lumetra_gcc12_false_positive(tests/Net/Turn/TurnClientTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Rendezvous/PushForwarderTest.cpp restrict)
lumetra_gcc12_false_positive(tests/Rendezvous/PushRelayTest.cpp restrict)
lumetra_gcc12_false_positive(tests/e2e/FullDiskE2ETest.cpp restrict)
lumetra_gcc12_false_positive(tests/e2e/LiveActivityE2ETest.cpp restrict)
