#pragma once
// Child processes with pipes and a deadline. A child runs with default signal dispositions, an
// empty signal mask, only descriptors 0 to 2 open (stdin from /dev/null or a pipe of its own,
// stdout and stderr to pipes of their own) and in a process group of its own, so that a deadline kill also reaches
// whatever the child started. At the deadline the group gets SIGTERM, and SIGKILL after the
// grace; the run then ends even if some escaped descendant still holds a pipe open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Result.hpp"

namespace lumetra {

class SerialQueue;

struct ProcessOptions {
    std::string executable;               // an absolute path; no PATH search, no shell
    std::vector<std::string> arguments;   // after argv[0], which is the executable
    // Added to the host's environment, replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds killGrace{1000};  // from SIGTERM to SIGKILL
    size_t maxOutputBytes = 8 * 1024 * 1024;    // per pipe; more is read and dropped
    // When set, standard input is a pipe that gets these bytes and stays open until the run
    // ends (a server that quits at the end of its input still answers). SIGPIPE is then
    // ignored process-wide, so a child that exits unread costs a failed write, not the host.
    std::optional<Bytes> standardInput;
    // Standard error goes to /dev/null instead of a pipe (standardError stays empty).
    bool discardStandardError = false;
    // Called with the standard output so far after each read; true ends the run early: the
    // group gets SIGTERM, SIGKILL after the grace, and the result says stoppedEarly.
    std::function<bool(const Bytes& standardOutput)> outputComplete;
};

struct ProcessResult {
    bool exited = false;      // true: exitStatus is valid; false: killed by termSignal
    int exitStatus = 0;
    int termSignal = 0;
    bool timedOut = false;    // the deadline passed and the group was signalled
    bool stoppedEarly = false;  // outputComplete said so and the group was signalled
    Bytes standardOutput;
    Bytes standardError;
};

// The child could not be started; `text` is the system's reason.
struct ProcessLaunchError {
    int code = 0;
    std::string text;
};

using ProcessOutcome = Result<ProcessResult, ProcessLaunchError>;

// Runs the child and blocks the calling thread until it has ended (at most about
// timeout + killGrace + a second). Thread-safe; every call owns its child.
ProcessOutcome runProcess(const ProcessOptions& options);

// Runs the child on a thread of its own and calls `completion` on `queue` when it has ended;
// the queue is never blocked meanwhile. When the queue is gone by then, nothing is called.
void runProcessAsync(ProcessOptions options, const std::shared_ptr<SerialQueue>& queue,
                     std::function<void(ProcessOutcome)> completion);

// At most `count` allocator arenas for this process from now on. Each thread that allocates
// otherwise gets one of its own, and freed memory stays in them long after sessions ended.
void limitAllocatorArenas(int count);

// Blocks of at least `bytes` are mapped on their own from now on and given back when freed. By
// default the allocator raises that bound after the first large free, and then keeps the long
// texts and pastes of a session in its arenas, one set per thread that handled them.
void mapLargeAllocations(std::size_t bytes);

// Hands the allocator's free memory back to the system (a session's frames and encoder buffers
// stay mapped after it ended otherwise). Takes milliseconds: call it off the serial queues.
void releaseFreeMemory();

}  // namespace lumetra
