#pragma once
// Private to the RandR backend: the saved state and the backend class that the restore code
// drives. Includes xcb; never include it outside Platform/Displays.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Displays/Displays.hpp"
#include "Platform/X11/SharedXDisplay.hpp"

namespace lumetra::randr {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ModeSpec {
    std::string name;
    uint16_t width = 0, height = 0;
    uint32_t dotClock = 0;
    uint16_t hSyncStart = 0, hSyncEnd = 0, hTotal = 0, hSkew = 0;
    uint16_t vSyncStart = 0, vSyncEnd = 0, vTotal = 0;
    uint32_t flags = 0;
    bool sameTimings(const ModeSpec& o) const;
};

struct CrtcConfig {
    uint32_t crtc = 0;
    int16_t x = 0, y = 0;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    ModeSpec mode;
    std::vector<std::string> outputs;  // by name: names survive where XIDs might not
};

// The user's arrangement before our first change, and what we created since.
struct Arrangement {
    uint16_t width = 0, height = 0;
    uint32_t mmWidth = 0, mmHeight = 0;
    std::string primary;
    std::vector<CrtcConfig> crtcs;
    std::set<std::string> createdMonitors;
    std::set<std::string> edidOutputs;  // outputs that got our EDID
};

struct CrtcGamma {
    uint32_t crtc = 0;
    std::vector<uint16_t> red, green, blue;
};

// What the display list needs to know of virtual displays that this process made.
struct VirtualInfo {
    uint32_t scale = 2;
    uint16_t vendor = 0, product = 0;
    std::string name;
};
std::optional<VirtualInfo> virtualInfo(uint32_t id);
void setVirtualInfo(uint32_t id, const VirtualInfo& info);
void clearVirtualInfo(uint32_t id);

struct Connection {
    std::shared_ptr<SharedXDisplay> display;  // the process's shared connection
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::string name;
};

class DisplaysX11 final : public Displays {
public:
    static Result<std::unique_ptr<DisplaysX11>, DisplayError> openX11(SharedXDisplay& display);

    const std::string& displayName() const override;
    std::vector<DisplayInfo> online() override;
    uint32_t mainDisplayID() override;
    Status<DisplayError> blackOut(uint32_t id) override;
    void restoreGamma() override;
    std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
    Status<MirrorError> mirrorOnlineDisplays(uint32_t onto, size_t maxDisplays) override;
    void restoreArrangement() override;

    // For the restore after a crash: take over a snapshot that another process wrote.
    void adoptArrangement(Arrangement arrangement);
    void adoptGamma(std::vector<CrtcGamma> gamma);

    struct State;

private:
    explicit DisplaysX11(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Snapshot files.
std::string snapshotPath(const std::string& kind, const std::string& display);
void writeArrangementFile(const std::string& display, const Arrangement& a);
void writeGammaFile(const std::string& display, const std::vector<CrtcGamma>& g);
void removeSnapshotFile(const std::string& kind, const std::string& display);
// The ramps a gamma snapshot of `display` holds for `crtc`, if one is there and readable.
std::optional<CrtcGamma> savedGamma(const std::string& display, uint32_t crtc);

}  // namespace lumetra::randr
