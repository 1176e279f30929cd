#pragma once
// The shell commands that make a host and a phone network namespace joined by a veth pair: the
// host's end is "tailscale0" with 100.64.0.1/10, the phone's 100.64.0.2/10, both up with their
// loopback. `hostFirst` runs in between, before tailscale0 exists, for interfaces that must come
// earlier in the host's interface list.
#include <string>

namespace lumetra::test {

inline std::string tailnetNamespacesScript(const std::string& hostNs, const std::string& phoneNs,
                                           const std::string& hostLink, const std::string& phoneLink,
                                           const std::string& hostFirst = "") {
    return "ip netns add " + hostNs + "\nip netns add " + phoneNs + "\n" + hostFirst +
           "ip link add " + hostLink + " type veth peer name " + phoneLink + "\n"
           "ip link set " + hostLink + " netns " + hostNs + "\n"
           "ip link set " + phoneLink + " netns " + phoneNs + "\n"
           "ip -n " + hostNs + " link set " + hostLink + " name tailscale0\n"
           "ip -n " + hostNs + " addr add 100.64.0.1/10 dev tailscale0\n"
           "ip -n " + hostNs + " link set tailscale0 up\n"
           "ip -n " + hostNs + " link set lo up\n"
           "ip -n " + phoneNs + " addr add 100.64.0.2/10 dev " + phoneLink + "\n"
           "ip -n " + phoneNs + " link set " + phoneLink + " up\n"
           "ip -n " + phoneNs + " link set lo up\n";
}

}  // namespace lumetra::test
