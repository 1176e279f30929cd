// Any text as live-activity.json: no crash, and whatever reads writes a file that reads back the same.
#include <cstdlib>
#include <string_view>

#include "LumetraHost/LiveActivity/LiveActivityStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = lumetra::LiveActivityStore::decode(text);
    if (!store.ok()) return 0;
    auto copy = store.value();
    copy.migrate();
    auto again = lumetra::LiveActivityStore::decode(copy.encode());
    if (!again.ok() || !(again.value() == copy)) std::abort();
    return 0;
}
