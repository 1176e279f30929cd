#pragma once
// Sets the test X server's screen size.
#include <cstdlib>
#include <string>

namespace lumetra::test {

// Sets the test server's one output ("screen", which Xvfb starts at its largest size) to a
// width x height mode, so that the main display is that size. Made with the xrandr tool.
inline bool setScreenMode(int width, int height) {
    std::string name = "lumetra-" + std::to_string(width) + "x" + std::to_string(height);
    std::string w = std::to_string(width), h = std::to_string(height);
    // Making the mode again fails harmlessly when it exists already.
    [[maybe_unused]] int made = std::system(("xrandr --newmode " + name + " 0 " + w + " " + w + " " + w + " " + w +
                                             " " + h + " " + h + " " + h + " " + h + " 2>/dev/null; xrandr --addmode screen " +
                                             name + " 2>/dev/null")
                                                .c_str());
    return std::system(("xrandr --output screen --mode " + name).c_str()) == 0;
}

}  // namespace lumetra::test
