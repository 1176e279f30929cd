// RandR backend of Displays: outputs and CRTCs for real displays, a free dummy/VIRTUAL output or
// an output-less monitor for the virtual display, CRTC gamma ramps for blackout.
#include <sys/socket.h>
#include <sys/uio.h>
#include <xcb/dpms.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstring>

#include "Platform/Displays/x11/RandrX11.hpp"
#include "Platform/Dispatch/ThreadAnnotations.hpp"

namespace lumetra {

const char* describe(DisplayError error) {
    switch (error) {
        case DisplayError::cannotOpen: return "cannot open the X display with RandR 1.5";
        case DisplayError::requestFailed: return "the X server refused the request";
        case DisplayError::notFound: return "no such display";
        case DisplayError::noRoom: return "no free output and the screen cannot grow";
    }
    return "display error";
}

std::optional<DisplayInfo> Displays::find(uint32_t id) {
    for (auto& d : online())
        if (d.id == id) return d;
    return std::nullopt;
}

Result<std::unique_ptr<Displays>, DisplayError> Displays::open(SharedXDisplay& display) {
    auto r = randr::DisplaysX11::openX11(display);
    if (!r) return fail(r.error());
    return std::unique_ptr<Displays>(std::move(r).value());
}

namespace randr {

namespace {

constexpr uint32_t kMonitorIdBit = 0x80000000u;
constexpr const char* kModePrefix = "Lumetra-";

Mutex gVirtualLock;
std::map<uint32_t, VirtualInfo>& virtualTable() LUMETRA_REQUIRES(gVirtualLock) {
    static std::map<uint32_t, VirtualInfo> table;
    return table;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

ModeSpec specOf(const xcb_randr_mode_info_t& m, std::string name) {
    ModeSpec s;
    s.name = std::move(name);
    s.width = m.width;
    s.height = m.height;
    s.dotClock = m.dot_clock;
    s.hSyncStart = m.hsync_start;
    s.hSyncEnd = m.hsync_end;
    s.hTotal = m.htotal;
    s.hSkew = m.hskew;
    s.vSyncStart = m.vsync_start;
    s.vSyncEnd = m.vsync_end;
    s.vTotal = m.vtotal;
    s.flags = m.mode_flags;
    return s;
}

xcb_randr_mode_info_t infoOf(const ModeSpec& s) {
    xcb_randr_mode_info_t m{};
    m.width = s.width;
    m.height = s.height;
    m.dot_clock = s.dotClock;
    m.hsync_start = s.hSyncStart;
    m.hsync_end = s.hSyncEnd;
    m.htotal = s.hTotal;
    m.hskew = s.hSkew;
    m.vsync_start = s.vSyncStart;
    m.vsync_end = s.vSyncEnd;
    m.vtotal = s.vTotal;
    m.name_len = static_cast<uint16_t>(s.name.size());
    m.mode_flags = s.flags;
    return m;
}

// Reduced-blanking style timings: nothing scans them out, but drivers check they are sane.
ModeSpec makeMode(uint16_t w, uint16_t h, double refresh) {
    ModeSpec s;
    s.name = std::string(kModePrefix) + std::to_string(w) + "x" + std::to_string(h);
    s.width = w;
    s.height = h;
    s.hSyncStart = static_cast<uint16_t>(w + 48);
    s.hSyncEnd = static_cast<uint16_t>(w + 80);
    s.hTotal = static_cast<uint16_t>(w + 160);
    s.vSyncStart = static_cast<uint16_t>(h + 3);
    s.vSyncEnd = static_cast<uint16_t>(h + 9);
    s.vTotal = static_cast<uint16_t>(h + 40);
    s.dotClock = static_cast<uint32_t>(double(s.hTotal) * s.vTotal * refresh);
    s.flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
    return s;
}

// A 128-byte EDID 1.4 block naming the virtual display as its descriptor says.
std::vector<uint8_t> makeEdid(const Displays::VirtualDisplayDescriptor& d) {
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, e.begin());
    e[8] = static_cast<uint8_t>(d.vendorID >> 8);
    e[9] = static_cast<uint8_t>(d.vendorID);
    e[10] = static_cast<uint8_t>(d.productID);
    e[11] = static_cast<uint8_t>(d.productID >> 8);
    for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<uint8_t>(d.serialNum >> (8 * i));
    e[16] = 1;
    e[17] = 34;  // 2024
    e[18] = 1;
    e[19] = 4;
    e[20] = 0x80;  // digital input
    e[21] = static_cast<uint8_t>(std::min<uint32_t>(255, (d.widthMillimeters + 5) / 10));
    e[22] = static_cast<uint8_t>(std::min<uint32_t>(255, (d.heightMillimeters + 5) / 10));
    e[23] = 120;  // gamma 2.2
    e[24] = 0x0A;
    for (int i = 38; i < 54; ++i) e[i] = 1;  // no standard timings
    // Descriptor 1: monitor name; 2 to 4: dummy descriptors.
    uint8_t* n = &e[54];
    n[3] = 0xFC;
    std::string name = d.name.substr(0, 13);
    for (size_t i = 0; i < 13; ++i) n[5 + i] = i < name.size() ? name[i] : (i == name.size() ? '\n' : ' ');
    for (int k = 1; k < 4; ++k) e[54 + 18 * k + 3] = 0x10;
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += e[i];
    e[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
    return e;
}

struct Edid {
    uint16_t vendor = 0, product = 0;
    std::string name;
};

std::optional<Edid> parseEdid(const uint8_t* p, size_t n) {
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (n < 128 || std::memcmp(p, header, 8) != 0) return std::nullopt;
    Edid e;
    e.vendor = static_cast<uint16_t>(p[8] << 8 | p[9]);
    e.product = static_cast<uint16_t>(p[10] | p[11] << 8);
    for (int k = 0; k < 4; ++k) {
        const uint8_t* d = p + 54 + 18 * k;
        if (d[0] == 0 && d[1] == 0 && d[3] == 0xFC) {
            std::string s(reinterpret_cast<const char*>(d + 5), 13);
            auto end = s.find('\n');
            if (end != std::string::npos) s.resize(end);
            while (!s.empty() && s.back() == ' ') s.pop_back();
            e.name = s;
        }
    }
    return e;
}

}  // namespace

bool ModeSpec::sameTimings(const ModeSpec& o) const {
    return width == o.width && height == o.height && dotClock == o.dotClock && hSyncStart == o.hSyncStart &&
           hSyncEnd == o.hSyncEnd && hTotal == o.hTotal && hSkew == o.hSkew && vSyncStart == o.vSyncStart &&
           vSyncEnd == o.vSyncEnd && vTotal == o.vTotal && flags == o.flags;
}

std::optional<VirtualInfo> virtualInfo(uint32_t id) {
    LockGuard g(gVirtualLock);
    auto it = virtualTable().find(id);
    if (it == virtualTable().end()) return std::nullopt;
    return it->second;
}
void setVirtualInfo(uint32_t id, const VirtualInfo& info) {
    LockGuard g(gVirtualLock);
    virtualTable()[id] = info;
}
void clearVirtualInfo(uint32_t id) {
    LockGuard g(gVirtualLock);
    virtualTable().erase(id);
}

// Everything below runs with State::lock held.
struct DisplaysX11::State {
    Connection conn;
    Mutex lock;
    xcb_atom_t edidAtom = 0;
    bool hasDpms = false;
    std::optional<Arrangement> arrangement LUMETRA_GUARDED_BY(lock);  // saved before our first arrangement change
    std::vector<CrtcGamma> gamma LUMETRA_GUARDED_BY(lock);  // saved before the first blackout of each CRTC
    std::set<uint32_t> reservedOutputs LUMETRA_GUARDED_BY(lock);  // given to a VirtualDisplay, maybe not yet lit

    xcb_connection_t* c() { return conn.c; }

    struct Output {
        xcb_randr_output_t id = 0;
        std::string name;
        xcb_randr_crtc_t crtc = 0;
        std::vector<xcb_randr_crtc_t> possible;
        uint8_t connection = 0;
    };
    struct Crtc {
        xcb_randr_crtc_t id = 0;
        int16_t x = 0, y = 0;
        uint16_t width = 0, height = 0;
        xcb_randr_mode_t mode = 0;
        uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        std::vector<xcb_randr_output_t> outputs;
    };
    struct Snapshot {
        xcb_timestamp_t configTimestamp = 0;
        std::vector<Output> outputs;
        std::map<xcb_randr_crtc_t, Crtc> crtcs;
        std::map<xcb_randr_mode_t, ModeSpec> modes;
    };

    Snapshot read() {
        Snapshot s;
        Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
            c(), xcb_randr_get_screen_resources_current(c(), conn.root), nullptr));
        if (!res) return s;
        s.configTimestamp = res->config_timestamp;
        const uint8_t* names = xcb_randr_get_screen_resources_current_names(res.get());
        auto* modes = xcb_randr_get_screen_resources_current_modes(res.get());
        int nmodes = xcb_randr_get_screen_resources_current_modes_length(res.get());
        size_t off = 0;
        for (int i = 0; i < nmodes; ++i) {
            std::string nm(reinterpret_cast<const char*>(names) + off, modes[i].name_len);
            off += modes[i].name_len;
            s.modes[modes[i].id] = specOf(modes[i], nm);
        }
        auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
        int ncrtcs = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
        std::vector<xcb_randr_get_crtc_info_cookie_t> cc;
        for (int i = 0; i < ncrtcs; ++i) cc.push_back(xcb_randr_get_crtc_info(c(), crtcs[i], s.configTimestamp));
        for (int i = 0; i < ncrtcs; ++i) {
            Reply<xcb_randr_get_crtc_info_reply_t> ci(xcb_randr_get_crtc_info_reply(c(), cc[i], nullptr));
            if (!ci) continue;
            Crtc k;
            k.id = crtcs[i];
            k.x = ci->x;
            k.y = ci->y;
            k.width = ci->width;
            k.height = ci->height;
            k.mode = ci->mode;
            k.rotation = ci->rotation;
            auto* outs = xcb_randr_get_crtc_info_outputs(ci.get());
            k.outputs.assign(outs, outs + xcb_randr_get_crtc_info_outputs_length(ci.get()));
            s.crtcs[k.id] = k;
        }
        auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
        int nout = xcb_randr_get_screen_resources_current_outputs_length(res.get());
        std::vector<xcb_randr_get_output_info_cookie_t> oc;
        for (int i = 0; i < nout; ++i) oc.push_back(xcb_randr_get_output_info(c(), outputs[i], s.configTimestamp));
        for (int i = 0; i < nout; ++i) {
            Reply<xcb_randr_get_output_info_reply_t> oi(xcb_randr_get_output_info_reply(c(), oc[i], nullptr));
            if (!oi) continue;
            Output o;
            o.id = outputs[i];
            o.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(oi.get())),
                          xcb_randr_get_output_info_name_length(oi.get()));
            o.crtc = oi->crtc;
            o.connection = oi->connection;
            auto* pc = xcb_randr_get_output_info_crtcs(oi.get());
            o.possible.assign(pc, pc + xcb_randr_get_output_info_crtcs_length(oi.get()));
            s.outputs.push_back(o);
        }
        return s;
    }

    xcb_randr_output_t primary() {
        Reply<xcb_randr_get_output_primary_reply_t> p(
            xcb_randr_get_output_primary_reply(c(), xcb_randr_get_output_primary(c(), conn.root), nullptr));
        return p ? p->output : 0;
    }

    struct Monitor {
        xcb_atom_t name = 0;
        std::string nameText;
        bool automatic = false;
        int16_t x = 0, y = 0;
        uint16_t width = 0, height = 0;
        size_t outputs = 0;
    };
    std::vector<Monitor> monitors() {
        std::vector<Monitor> out;
        Reply<xcb_randr_get_monitors_reply_t> r(
            xcb_randr_get_monitors_reply(c(), xcb_randr_get_monitors(c(), conn.root, 1), nullptr));
        if (!r) return out;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
            Monitor m;
            m.name = it.data->name;
            m.automatic = it.data->automatic;
            m.x = it.data->x;
            m.y = it.data->y;
            m.width = it.data->width;
            m.height = it.data->height;
            m.outputs = it.data->nOutput;
            m.nameText = atomName(m.name);
            out.push_back(m);
        }
        return out;
    }

    std::string atomName(xcb_atom_t a) {
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c(), xcb_get_atom_name(c(), a), nullptr));
        if (!r) return {};
        return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
    }
    xcb_atom_t atom(const std::string& name, bool onlyIfExists = false) {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c(), xcb_intern_atom(c(), onlyIfExists, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
        return r ? r->atom : 0;
    }

    // Standby, suspend and off all count as asleep; with DPMS disabled the monitors stay on.
    // No DPMS extension (Xvfb, the dummy driver): nothing can be asleep.
    bool screenAsleep() {
        if (!hasDpms) return false;
        Reply<xcb_dpms_info_reply_t> r(xcb_dpms_info_reply(c(), xcb_dpms_info(c()), nullptr));
        return r && r->state && r->power_level != XCB_DPMS_DPMS_MODE_ON;
    }

    std::optional<Edid> edidOf(xcb_randr_output_t o) {
        Reply<xcb_randr_get_output_property_reply_t> r(xcb_randr_get_output_property_reply(
            c(), xcb_randr_get_output_property(c(), o, edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64, 0, 0), nullptr));
        if (!r || r->format != 8) return std::nullopt;
        return parseEdid(xcb_randr_get_output_property_data(r.get()),
                         static_cast<size_t>(xcb_randr_get_output_property_data_length(r.get())));
    }

    struct ScreenSize {
        uint16_t width = 0, height = 0;
        uint32_t mmWidth = 0, mmHeight = 0;
    };
    ScreenSize screenSize() {
        ScreenSize s;
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), conn.root), nullptr));
        if (g) {
            s.width = g->width;
            s.height = g->height;
        }
        Reply<xcb_randr_get_screen_info_reply_t> si(
            xcb_randr_get_screen_info_reply(c(), xcb_randr_get_screen_info(c(), conn.root), nullptr));
        if (si && si->sizeID < si->nSizes) {
            auto* sizes = xcb_randr_get_screen_info_sizes(si.get());
            s.mmWidth = sizes[si->sizeID].mwidth;
            s.mmHeight = sizes[si->sizeID].mheight;
        }
        if (!s.mmWidth || !s.mmHeight) {
            s.mmWidth = static_cast<uint32_t>(s.width * 25.4 / 96.0 + 0.5);
            s.mmHeight = static_cast<uint32_t>(s.height * 25.4 / 96.0 + 0.5);
        }
        return s;
    }

    std::pair<uint16_t, uint16_t> maxScreen() {
        Reply<xcb_randr_get_screen_size_range_reply_t> r(xcb_randr_get_screen_size_range_reply(
            c(), xcb_randr_get_screen_size_range(c(), conn.root), nullptr));
        if (!r) return {0, 0};
        return {r->max_width, r->max_height};
    }

    bool setScreenSize(uint16_t w, uint16_t h) {
        ScreenSize cur = screenSize();
        if (cur.width == w && cur.height == h) return true;
        double dpmmX = cur.width ? double(cur.mmWidth) / cur.width : 25.4 / 96.0;
        double dpmmY = cur.height ? double(cur.mmHeight) / cur.height : 25.4 / 96.0;
        return setScreenSizeMm(w, h, static_cast<uint32_t>(w * dpmmX + 0.5), static_cast<uint32_t>(h * dpmmY + 0.5));
    }
    bool setScreenSizeMm(uint16_t w, uint16_t h, uint32_t mmw, uint32_t mmh) {
        auto ck = xcb_randr_set_screen_size_checked(c(), conn.root, w, h, std::max<uint32_t>(mmw, 1),
                                                    std::max<uint32_t>(mmh, 1));
        Reply<xcb_generic_error_t> err(xcb_request_check(c(), ck));
        return !err;
    }

    uint8_t setCrtc(xcb_randr_crtc_t crtc, xcb_timestamp_t ts, int16_t x, int16_t y, xcb_randr_mode_t mode,
                    uint16_t rotation, const std::vector<xcb_randr_output_t>& outputs) {
        Reply<xcb_randr_set_crtc_config_reply_t> r(xcb_randr_set_crtc_config_reply(
            c(),
            xcb_randr_set_crtc_config(c(), crtc, XCB_CURRENT_TIME, ts, x, y, mode, rotation,
                                      static_cast<uint32_t>(outputs.size()), outputs.data()),
            nullptr));
        if (!r) return 255;
        return r->status;
    }
    uint8_t disableCrtc(xcb_randr_crtc_t crtc, xcb_timestamp_t ts) {
        return setCrtc(crtc, ts, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {});
    }

    // Finds or creates a mode with these timings; 0 on failure.
    xcb_randr_mode_t modeFor(const ModeSpec& spec, const Snapshot& s) {
        for (auto& [id, m] : s.modes)
            if (m.name == spec.name && m.sameTimings(spec)) return id;
        for (auto& [id, m] : s.modes)
            if (m.sameTimings(spec) && !startsWithNoCase(m.name, kModePrefix)) return id;
        Reply<xcb_randr_create_mode_reply_t> r(xcb_randr_create_mode_reply(
            c(),
            xcb_randr_create_mode(c(), conn.root, infoOf(spec), static_cast<uint32_t>(spec.name.size()),
                                  spec.name.c_str()),
            nullptr));
        return r ? r->mode : 0;
    }

    void grab() { xcb_grab_server(c()); }
    void ungrab() {
        xcb_ungrab_server(c());
        syncServer();
        // A connection that failed mid-grab can send nothing more, and the server stays grabbed
        // (every other client frozen) while its socket is open: close the socket at once.
        if (xcb_connection_has_error(c())) ::shutdown(xcb_get_file_descriptor(c()), SHUT_RDWR);
    }
    void syncServer() {
        Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }

    // The bounding box of every lit CRTC and every output-less monitor, leaving out `skipCrtc`
    // and the monitor `skipMonitor`.
    std::pair<int, int> extent(const Snapshot& s, xcb_randr_crtc_t skipCrtc, xcb_atom_t skipMonitor) {
        int w = 0, h = 0;
        for (auto& [id, k] : s.crtcs) {
            if (id == skipCrtc || !k.mode) continue;
            w = std::max(w, k.x + k.width);
            h = std::max(h, k.y + k.height);
        }
        for (auto& m : monitors()) {
            if (m.automatic || m.outputs || m.name == skipMonitor) continue;
            w = std::max(w, m.x + m.width);
            h = std::max(h, m.y + m.height);
        }
        return {w, h};
    }

    // A smaller virtual display leaves room behind it: give it back, never below the saved size.
    void shrinkToFit() LUMETRA_REQUIRES(lock) {
        auto [w, h] = extent(read(), 0, 0);
        if (arrangement) {
            w = std::max<int>(w, arrangement->width);
            h = std::max<int>(h, arrangement->height);
        }
        auto cur = screenSize();
        if (w < cur.width || h < cur.height) setScreenSize(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    }

    Arrangement capture(const Snapshot& s) {
        Arrangement a;
        auto size = screenSize();
        a.width = size.width;
        a.height = size.height;
        a.mmWidth = size.mmWidth;
        a.mmHeight = size.mmHeight;
        auto p = primary();
        for (auto& o : s.outputs)
            if (o.id == p) a.primary = o.name;
        for (auto& [id, k] : s.crtcs) {
            if (!k.mode) continue;
            CrtcConfig cfg;
            cfg.crtc = id;
            cfg.x = k.x;
            cfg.y = k.y;
            cfg.rotation = k.rotation;
            auto m = s.modes.find(k.mode);
            if (m != s.modes.end()) cfg.mode = m->second;
            for (auto out : k.outputs)
                for (auto& o : s.outputs)
                    if (o.id == out) cfg.outputs.push_back(o.name);
            a.crtcs.push_back(cfg);
        }
        return a;
    }

    // Before every arrangement change: the first one saves the user's arrangement to disk.
    void ensureArrangementSnapshot() LUMETRA_REQUIRES(lock) {
        if (arrangement) return;
        arrangement = capture(read());
        writeArrangementFile(conn.name, *arrangement);
    }
    void persistArrangement() LUMETRA_REQUIRES(lock) {
        if (arrangement) writeArrangementFile(conn.name, *arrangement);
    }

    void restoreArrangement() LUMETRA_REQUIRES(lock);
    void restoreGamma() LUMETRA_REQUIRES(lock);
};

Result<std::unique_ptr<DisplaysX11>, DisplayError> DisplaysX11::openX11(SharedXDisplay& display) {
    auto state = std::make_shared<State>();
    state->conn.display = display.shared_from_this();
    xcb_connection_t* c = state->conn.c = state->conn.display->connection();
    int screenNum = state->conn.display->screenNumber();
    state->conn.name = state->conn.display->name();
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail(DisplayError::cannotOpen);
    state->conn.root = it.data->root;
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!v || v->major_version < 1 || (v->major_version == 1 && v->minor_version < 5))
        return fail(DisplayError::cannotOpen);
    state->edidAtom = state->atom("EDID");
    auto* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
    state->hasDpms = dpms && dpms->present;
    return std::unique_ptr<DisplaysX11>(new DisplaysX11(std::move(state)));
}

const std::string& DisplaysX11::displayName() const { return state_->conn.name; }

std::vector<DisplayInfo> DisplaysX11::online() {
    auto& st = *state_;
    LockGuard g(st.lock);
    std::vector<DisplayInfo> list;
    auto s = st.read();
    bool asleep = st.screenAsleep();
    auto primary = st.primary();
    for (auto& o : s.outputs) {
        if (!o.crtc) continue;
        auto k = s.crtcs.find(o.crtc);
        if (k == s.crtcs.end() || !k->second.mode) continue;
        DisplayInfo d;
        d.id = o.id;
        d.outputName = o.name;
        d.x = k->second.x;
        d.y = k->second.y;
        d.widthPx = k->second.width;
        d.heightPx = k->second.height;
        d.primary = o.id == primary;
        d.builtin = startsWithNoCase(o.name, "eDP") || startsWithNoCase(o.name, "LVDS") ||
                    startsWithNoCase(o.name, "DSI");
        if (auto e = st.edidOf(o.id)) {
            d.vendor = e->vendor;
            d.product = e->product;
            d.edidName = e->name;
        }
        if (auto v = virtualInfo(d.id)) d.scale = v->scale;
        d.asleep = asleep;
        list.push_back(d);
    }
    for (auto& m : st.monitors()) {
        if (m.automatic || m.outputs) continue;
        uint32_t id = kMonitorIdBit | m.name;
        auto v = virtualInfo(id);
        if (!v) continue;  // someone else's monitor: it splits or joins outputs already listed
        DisplayInfo d;
        d.id = id;
        d.outputName = m.nameText;
        d.x = m.x;
        d.y = m.y;
        d.widthPx = m.width;
        d.heightPx = m.height;
        d.scale = v->scale;
        d.vendor = v->vendor;
        d.product = v->product;
        d.edidName = v->name;
        d.asleep = asleep;
        list.push_back(d);
    }
    return list;
}

uint32_t DisplaysX11::mainDisplayID() {
    auto list = online();
    for (auto& d : list)
        if (d.primary) return d.id;
    return list.empty() ? 0 : list.front().id;
}

namespace {
uint64_t brightness(const CrtcGamma& g) {
    uint64_t sum = 0;
    for (auto* ramp : {&g.red, &g.green, &g.blue})
        for (auto v : *ramp) sum += v;
    return sum;
}
}  // namespace

Status<DisplayError> DisplaysX11::blackOut(uint32_t id) {
    auto& st = *state_;
    LockGuard g(st.lock);
    auto s = st.read();
    xcb_randr_crtc_t crtc = 0;
    for (auto& o : s.outputs)
        if (o.id == id) crtc = o.crtc;
    if (!crtc) return fail(DisplayError::notFound);
    Reply<xcb_randr_get_crtc_gamma_size_reply_t> sz(
        xcb_randr_get_crtc_gamma_size_reply(st.c(), xcb_randr_get_crtc_gamma_size(st.c(), crtc), nullptr));
    if (!sz || sz->size == 0) return fail(DisplayError::requestFailed);
    bool saved = std::any_of(st.gamma.begin(), st.gamma.end(), [&](auto& x) { return x.crtc == crtc; });
    if (!saved) {
        Reply<xcb_randr_get_crtc_gamma_reply_t> gr(
            xcb_randr_get_crtc_gamma_reply(st.c(), xcb_randr_get_crtc_gamma(st.c(), crtc), nullptr));
        if (!gr) return fail(DisplayError::requestFailed);
        CrtcGamma cg;
        cg.crtc = crtc;
        auto* r = xcb_randr_get_crtc_gamma_red(gr.get());
        auto* gg = xcb_randr_get_crtc_gamma_green(gr.get());
        auto* b = xcb_randr_get_crtc_gamma_blue(gr.get());
        cg.red.assign(r, r + gr->size);
        cg.green.assign(gg, gg + gr->size);
        cg.blue.assign(b, b + gr->size);
        // Ramps a dead host saved and never put back are the user's; what the server shows may be
        // that host's blackout, and saving it would keep the screen dark for good.
        if (auto old = savedGamma(st.conn.name, crtc); old && brightness(*old) > brightness(cg)) cg = std::move(*old);
        st.gamma.push_back(std::move(cg));
        writeGammaFile(st.conn.name, st.gamma);
    }
    std::vector<uint16_t> zero(sz->size, 0);
    auto ck = xcb_randr_set_crtc_gamma_checked(st.c(), crtc, sz->size, zero.data(), zero.data(), zero.data());
    Reply<xcb_generic_error_t> err(xcb_request_check(st.c(), ck));
    if (err) return fail(DisplayError::requestFailed);
    return {};
}

void DisplaysX11::State::restoreGamma() {
    for (auto& cg : gamma) {
        Reply<xcb_randr_get_crtc_gamma_size_reply_t> sz(
            xcb_randr_get_crtc_gamma_size_reply(c(), xcb_randr_get_crtc_gamma_size(c(), cg.crtc), nullptr));
        if (!sz || sz->size != cg.red.size() || cg.green.size() != cg.red.size() || cg.blue.size() != cg.red.size())
            continue;
        auto ck = xcb_randr_set_crtc_gamma_checked(c(), cg.crtc, sz->size, cg.red.data(), cg.green.data(),
                                                   cg.blue.data());
        Reply<xcb_generic_error_t> err(xcb_request_check(c(), ck));
    }
    gamma.clear();
    removeSnapshotFile("gamma", conn.name);
}

void DisplaysX11::restoreGamma() {
    LockGuard g(state_->lock);
    state_->restoreGamma();
}

void DisplaysX11::adoptGamma(std::vector<CrtcGamma> gamma) {
    LockGuard g(state_->lock);
    state_->gamma = std::move(gamma);
}

void DisplaysX11::adoptArrangement(Arrangement arrangement) {
    LockGuard g(state_->lock);
    state_->arrangement = std::move(arrangement);
}

void DisplaysX11::State::restoreArrangement() {
    if (!arrangement) return;
    const Arrangement a = *arrangement;
    grab();
    // Our monitors first: they may be what holds the screen large.
    for (auto& m : monitors())
        if (!m.automatic && a.createdMonitors.count(m.nameText))
            xcb_randr_delete_monitor(c(), conn.root, m.name);
    auto s = read();
    auto outputByName = [&](const std::string& n) -> xcb_randr_output_t {
        for (auto& o : s.outputs)
            if (o.name == n) return o.id;
        return 0;
    };
    // Wanted configuration per CRTC, with outputs and modes resolved on this server.
    struct Want {
        xcb_randr_crtc_t crtc;
        const CrtcConfig* cfg;
        std::vector<xcb_randr_output_t> outputs;
    };
    std::vector<Want> wants;
    for (auto& cfg : a.crtcs) {
        if (!s.crtcs.count(cfg.crtc)) continue;
        Want w{cfg.crtc, &cfg, {}};
        for (auto& n : cfg.outputs)
            if (auto id = outputByName(n)) w.outputs.push_back(id);
        if (!w.outputs.empty()) wants.push_back(std::move(w));
    }
    auto matches = [&](const State::Crtc& k, const Want& w) {
        auto m = s.modes.find(k.mode);
        return k.x == w.cfg->x && k.y == w.cfg->y && k.rotation == w.cfg->rotation && m != s.modes.end() &&
               m->second.sameTimings(w.cfg->mode) && k.outputs == w.outputs;
    };
    // Turn off every lit CRTC that is not as it was, so the screen can take its old size.
    for (auto& entry : s.crtcs) {
        const auto& k = entry.second;
        if (!k.mode) continue;
        auto w = std::find_if(wants.begin(), wants.end(), [&](auto& x) { return x.crtc == k.id; });
        if (w == wants.end() || !matches(k, *w)) disableCrtc(k.id, s.configTimestamp);
    }
    setScreenSizeMm(a.width, a.height, a.mmWidth, a.mmHeight);
    s = read();
    for (auto& w : wants) {
        auto k = s.crtcs.find(w.crtc);
        if (k != s.crtcs.end() && k->second.mode && matches(k->second, w)) continue;
        auto mode = modeFor(w.cfg->mode, s);
        if (!mode) continue;
        for (auto out : w.outputs) xcb_randr_add_output_mode(c(), out, mode);
        setCrtc(w.crtc, s.configTimestamp, w.cfg->x, w.cfg->y, mode, w.cfg->rotation, w.outputs);
    }
    if (auto p = outputByName(a.primary)) xcb_randr_set_output_primary(c(), conn.root, p);
    // Our modes and EDIDs go; a mode still lit (someone else's use) stays.
    s = read();
    std::set<xcb_randr_mode_t> lit;
    for (auto& [id, k] : s.crtcs) lit.insert(k.mode);
    for (auto& [id, m] : s.modes) {
        if (!startsWithNoCase(m.name, kModePrefix) || lit.count(id)) continue;
        for (auto& o : s.outputs) {
            auto ck = xcb_randr_delete_output_mode_checked(c(), o.id, id);
            Reply<xcb_generic_error_t> err(xcb_request_check(c(), ck));
        }
        xcb_randr_destroy_mode(c(), id);
    }
    for (auto& n : a.edidOutputs)
        if (auto id = outputByName(n)) xcb_randr_delete_output_property(c(), id, edidAtom);
    ungrab();
    arrangement.reset();
    removeSnapshotFile("arrangement", conn.name);
}

void DisplaysX11::restoreArrangement() {
    LockGuard g(state_->lock);
    state_->restoreArrangement();
}

Status<MirrorError> DisplaysX11::mirrorOnlineDisplays(uint32_t onto, size_t maxDisplays) {
    auto list = online();
    if (list.size() > maxDisplays) list.resize(maxDisplays);
    auto target = std::find_if(list.begin(), list.end(), [&](auto& d) { return d.id == onto; });
    if (target == list.end()) return fail(MirrorError::failed);
    auto& st = *state_;
    LockGuard g(st.lock);
    st.ensureArrangementSnapshot();
    auto s = st.read();
    st.grab();
    for (auto& d : list) {
        if (d.id == onto || (d.id & kMonitorIdBit)) continue;
        for (auto& o : s.outputs) {
            if (o.id != d.id || !o.crtc) continue;
            auto& k = s.crtcs[o.crtc];
            // Individual refusals are left alone, as a display that cannot follow stays beside.
            (void)st.setCrtc(k.id, s.configTimestamp, static_cast<int16_t>(target->x), static_cast<int16_t>(target->y),
                             k.mode, k.rotation, k.outputs);
        }
    }
    if (!(onto & kMonitorIdBit)) xcb_randr_set_output_primary(st.c(), st.conn.root, onto);
    st.ungrab();
    if (xcb_connection_has_error(st.c())) return fail(MirrorError::connectionLost);
    return {};
}

namespace {

// RRSetMonitor for a monitor without outputs. libxcb 1.15's xcb_randr_set_monitor sends an
// unbounded length when built without optimisation (the connection then closes with
// XCB_CONN_CLOSED_REQ_LEN_EXCEED, seen under -O0), so the request is put together here.
xcb_void_cookie_t setMonitor(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
    static const xcb_protocol_request_t request = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    struct {
        uint8_t major, minor;
        uint16_t length;
        xcb_window_t window;
    } header{};
    header.window = root;
    iovec parts[4];
    parts[2].iov_base = &header;
    parts[2].iov_len = sizeof header;
    parts[3].iov_base = const_cast<xcb_randr_monitor_info_t*>(&info);
    parts[3].iov_len = sizeof info;
    return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
}

// The server drops the EDID of an output that a probe finds disconnected (the dummy driver's
// outputs are, until lit), so it is written again after every mode change.
bool writeEdid(DisplaysX11::State& st, xcb_randr_output_t output, const Displays::VirtualDisplayDescriptor& d) {
    auto edid = makeEdid(d);
    auto ck = xcb_randr_change_output_property_checked(st.c(), output, st.edidAtom, XCB_ATOM_INTEGER, 8,
                                                       XCB_PROP_MODE_REPLACE, static_cast<uint32_t>(edid.size()),
                                                       edid.data());
    Reply<xcb_generic_error_t> err(xcb_request_check(st.c(), ck));
    return !err;
}

class VirtualDisplayX11 final : public Displays::VirtualDisplay {
public:
    using State = DisplaysX11::State;
    VirtualDisplayX11(std::shared_ptr<State> st, Displays::VirtualDisplayDescriptor d, xcb_randr_output_t output,
                      xcb_atom_t monitor)
        : st_(std::move(st)), desc_(std::move(d)), output_(output), monitor_(monitor) {}

    ~VirtualDisplayX11() override {
        auto& st = *st_;
        LockGuard g(st.lock);
        clearVirtualInfo(displayID());
        st.reservedOutputs.erase(output_);
        st.grab();
        auto s = st.read();
        if (output_) {
            for (auto& o : s.outputs) {
                if (o.id != output_) continue;
                if (o.crtc) st.disableCrtc(o.crtc, s.configTimestamp);
                for (auto& [id, m] : s.modes) {
                    if (!startsWithNoCase(m.name, kModePrefix)) continue;
                    auto ck = xcb_randr_delete_output_mode_checked(st.c(), output_, id);
                    Reply<xcb_generic_error_t> err(xcb_request_check(st.c(), ck));
                }
                xcb_randr_delete_output_property(st.c(), output_, st.edidAtom);
            }
        } else if (monitor_) {
            xcb_randr_delete_monitor(st.c(), st.conn.root, monitor_);
        }
        // Shrink back to what the remaining displays need, never below the saved size.
        if (st.arrangement) {
            s = st.read();
            auto [w, h] = st.extent(s, 0, monitor_);
            w = std::max<int>(w, st.arrangement->width);
            h = std::max<int>(h, st.arrangement->height);
            st.setScreenSize(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
        }
        st.ungrab();
    }

    uint32_t displayID() const override { return output_ ? output_ : (kMonitorIdBit | monitor_); }

    bool applySettings(const Displays::VirtualDisplaySettings& settings) override {
        if (settings.modes.empty()) return false;
        auto& mode = settings.modes.front();
        uint32_t f = settings.hiDPI ? 2 : 1;
        uint64_t w = uint64_t(mode.width) * f, h = uint64_t(mode.height) * f;
        if (w == 0 || h == 0 || w > desc_.maxPixelsWide || h > desc_.maxPixelsHigh || w > 32767 || h > 32767)
            return false;
        LockGuard g(st_->lock);
        st_->ensureArrangementSnapshot();
        bool ok = output_ ? applyOutput(uint16_t(w), uint16_t(h), mode.refreshRate)
                          : applyMonitor(uint16_t(w), uint16_t(h));
        if (ok) setVirtualInfo(displayID(), VirtualInfo{f, desc_.vendorID, desc_.productID, desc_.name});
        return ok;
    }

private:
    bool fitScreen(int needW, int needH) {
        auto& st = *st_;
        auto [maxW, maxH] = st.maxScreen();
        if (needW > maxW || needH > maxH) return false;
        auto cur = st.screenSize();
        if (needW <= cur.width && needH <= cur.height) return true;
        return st.setScreenSize(static_cast<uint16_t>(std::max<int>(needW, cur.width)),
                                static_cast<uint16_t>(std::max<int>(needH, cur.height)));
    }

    bool applyOutput(uint16_t w, uint16_t h, double refresh) LUMETRA_REQUIRES(st_->lock) {
        auto& st = *st_;
        st.grab();
        auto s = st.read();
        const State::Output* out = nullptr;
        for (auto& o : s.outputs)
            if (o.id == output_) out = &o;
        bool ok = false;
        if (out) {
            xcb_randr_crtc_t crtc = out->crtc;
            if (!crtc) {
                for (auto p : out->possible) {
                    auto k = s.crtcs.find(p);
                    if (k != s.crtcs.end() && !k->second.mode && k->second.outputs.empty()) {
                        crtc = p;
                        break;
                    }
                }
            }
            if (crtc) ok = placeOnCrtc(s, crtc, w, h, refresh);
        }
        st.ungrab();
        return ok;
    }

    bool placeOnCrtc(State::Snapshot& s, xcb_randr_crtc_t crtc, uint16_t w, uint16_t h, double refresh)
        LUMETRA_REQUIRES(st_->lock) {
        auto& st = *st_;
        auto& k = s.crtcs[crtc];
        auto [otherW, otherH] = st.extent(s, crtc, 0);
        int x = k.mode ? k.x : otherW;  // a new display goes right of the others
        int y = k.mode ? k.y : 0;
        if (x + w > 32767) return false;
        ModeSpec spec = makeMode(w, h, refresh);
        auto mode = st.modeFor(spec, s);
        if (!mode) return false;
        auto ck = xcb_randr_add_output_mode_checked(st.c(), output_, mode);
        Reply<xcb_generic_error_t> err(xcb_request_check(st.c(), ck));
        if (err) return false;
        int needW = std::max(otherW, x + w), needH = std::max(otherH, y + h);
        if (!fitScreen(needW, needH)) return false;
        auto old = k.mode;
        auto status = st.setCrtc(crtc, s.configTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), mode,
                                 XCB_RANDR_ROTATION_ROTATE_0, {output_});
        if (status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
        writeEdid(st, output_, desc_);
        if (old && old != mode) {
            auto m = s.modes.find(old);
            if (m != s.modes.end() && startsWithNoCase(m->second.name, kModePrefix)) {
                xcb_randr_delete_output_mode(st.c(), output_, old);
                xcb_randr_destroy_mode(st.c(), old);
            }
        }
        st_->shrinkToFit();
        return true;
    }

    bool applyMonitor(uint16_t w, uint16_t h) LUMETRA_REQUIRES(st_->lock) {
        auto& st = *st_;
        st.grab();
        auto s = st.read();
        int x = -1, y = 0;
        bool placed = false;
        for (auto& m : st.monitors())
            if (m.name == monitor_) {
                x = m.x;
                y = m.y;
                placed = true;
            }
        auto [otherW, otherH] = st.extent(s, 0, monitor_);
        if (x < 0) x = otherW;
        bool ok = x + w <= 32767 && fitScreen(std::max(otherW, x + w), std::max(otherH, y + h));
        if (ok) {
            auto size = st.screenSize();
            xcb_randr_monitor_info_t info{};
            info.name = monitor_;
            info.x = static_cast<int16_t>(x);
            info.y = static_cast<int16_t>(y);
            info.width = w;
            info.height = h;
            info.width_in_millimeters = size.width ? uint32_t(uint64_t(w) * size.mmWidth / size.width) : 0;
            info.height_in_millimeters = size.height ? uint32_t(uint64_t(h) * size.mmHeight / size.height) : 0;
            // Replacing a monitor by name is refused (BadValue) on Xvfb 21.1: delete it first.
            if (placed) xcb_randr_delete_monitor(st.c(), st.conn.root, monitor_);
            auto ck = setMonitor(st.c(), st.conn.root, info);
            Reply<xcb_generic_error_t> err(xcb_request_check(st.c(), ck));
            ok = !err;
            if (ok) st_->shrinkToFit();
        }
        st.ungrab();
        return ok;
    }

    std::shared_ptr<State> st_;
    Displays::VirtualDisplayDescriptor desc_;
    xcb_randr_output_t output_ = 0;
    xcb_atom_t monitor_ = 0;
};

}  // namespace

std::unique_ptr<Displays::VirtualDisplay> DisplaysX11::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
    auto& st = *state_;
    LockGuard g(st.lock);
    auto s = st.read();
    st.ensureArrangementSnapshot();
    // A free output of a driver made for this (dummy, or a GPU driver's VIRTUAL outputs).
    for (auto& o : s.outputs) {
        if (o.crtc || st.reservedOutputs.count(o.id)) continue;
        if (!startsWithNoCase(o.name, "DUMMY") && !startsWithNoCase(o.name, "VIRTUAL")) continue;
        bool freeCrtc = std::any_of(o.possible.begin(), o.possible.end(), [&](auto p) {
            auto k = s.crtcs.find(p);
            return k != s.crtcs.end() && !k->second.mode && k->second.outputs.empty();
        });
        if (!freeCrtc) continue;
        if (!writeEdid(st, o.id, descriptor)) continue;
        st.arrangement->edidOutputs.insert(o.name);
        st.persistArrangement();
        st.reservedOutputs.insert(o.id);
        return std::make_unique<VirtualDisplayX11>(state_, descriptor, o.id, 0);
    }
    // Else a monitor on a grown screen, unless one by that name exists (another process's).
    std::string name = descriptor.name.empty() ? std::string("Lumetra") : descriptor.name;
    auto atom = st.atom(name);
    if (!atom) return nullptr;
    for (auto& m : st.monitors())
        if (m.name == atom) return nullptr;
    st.arrangement->createdMonitors.insert(name);
    st.persistArrangement();
    return std::make_unique<VirtualDisplayX11>(state_, descriptor, 0, atom);
}

}  // namespace randr
}  // namespace lumetra
