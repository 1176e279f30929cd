// Stands in for a release build of Codex: it makes itself non-dumpable as those do (unless given
// --dumpable), says "ready" on standard output and waits to be killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    bool dumpable = argc > 1 && std::strcmp(argv[1], "--dumpable") == 0;
    if (!dumpable && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 1;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != (dumpable ? 1 : 0)) return 1;
    static const char ready[] = "ready\n";
    if (::write(1, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) return 1;
    for (;;) ::pause();
}
