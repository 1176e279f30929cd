#pragma once
// Crash safety for what the X server keeps after we exit (screen size, CRTCs, primary output,
// gamma ramps). Every change made through Displays is preceded by a snapshot file in
// stateDirectory(), named after the display and holding our pid; restoring deletes it.
#include <string>

namespace lumetra::displayrestore {

// $XDG_STATE_HOME/Lumetra, default ~/.local/state/Lumetra (created 0700 on first write).
std::string stateDirectory();

// Restores the snapshots left by processes that are gone (a crash, SIGKILL), on whatever
// display each names. Call once at start, before changing any display. Returns the number of
// snapshots restored; a snapshot whose display no longer opens is dropped (its server took
// the state with it).
int restoreAfterCrash();

// Restores this process's own snapshots. For a clean exit path.
int restoreOwn();

// SIGTERM and SIGINT restore this process's snapshots (on a watcher thread, so no X call runs
// in a signal handler), then the signal takes its previous course: a previous handler is put
// back and the signal raised again; the default kills the process. Also restores at exit().
// A handler installed later replaces ours; its owner then calls restoreOwn() itself.
void installSignalHandlers();

}  // namespace lumetra::displayrestore
