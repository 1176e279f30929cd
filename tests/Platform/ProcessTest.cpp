#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/Process.hpp"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

ProcessOptions shell(std::string script, std::chrono::milliseconds timeout = 5000ms) {
    ProcessOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", std::move(script)};
    o.timeout = timeout;
    return o;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Process, SeparatesOutputsAndReportsExitStatus) {
    auto out = runProcess(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->exited);
    EXPECT_EQ(out->exitStatus, 3);
    EXPECT_FALSE(out->timedOut);
    EXPECT_EQ(text(out->standardOutput), "out");
    EXPECT_EQ(text(out->standardError), "err");
}

TEST(Process, PassesArgumentsWithoutAShellAndAddsEnvironment) {
    ::setenv("LUMETRA_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("LUMETRA_PROCESS_TEST_REPLACE", "old", 1);
    ProcessOptions o;
    o.executable = "/usr/bin/env";
    auto out = [&] {
        o.environment = {{"LUMETRA_PROCESS_TEST_REPLACE", "new"}, {"LUMETRA_PROCESS_TEST_ADD", "1"}};
        return runProcess(o);
    }();
    ASSERT_TRUE(out.ok());
    auto env = text(out->standardOutput);
    EXPECT_NE(env.find("LUMETRA_PROCESS_TEST_KEEP=kept\n"), std::string::npos);
    EXPECT_NE(env.find("LUMETRA_PROCESS_TEST_REPLACE=new\n"), std::string::npos);
    EXPECT_EQ(env.find("LUMETRA_PROCESS_TEST_REPLACE=old"), std::string::npos);
    EXPECT_NE(env.find("LUMETRA_PROCESS_TEST_ADD=1\n"), std::string::npos);

    o.executable = "/bin/echo";
    o.arguments = {"$HOME; echo injected", "*"};
    o.environment.clear();
    auto echo = runProcess(o);
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ(text(echo->standardOutput), "$HOME; echo injected *\n");
}

// What the host has ignored, blocked or left open must not reach the child.
TEST(Process, ChildStartsWithDefaultSignalsEmptyMaskAndNoInheritedDescriptors) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto oldInt = ::signal(SIGINT, SIG_IGN);
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);

    auto out = runProcess(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"));
    ::close(leaked);
    ::signal(SIGINT, oldInt);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    ASSERT_TRUE(out.ok());
    auto s = text(out->standardOutput);
    // The standard signals (1 to 31); glibc reserves 32 and 33 and posix_spawn cannot reset them.
    auto standardBits = [&](const char* field) {
        auto at = s.find(field);
        return at == std::string::npos ? ~0ull : std::stoull(s.substr(at + 8, 16), nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(standardBits("SigBlk:\t"), 0u) << s;
    EXPECT_EQ(standardBits("SigIgn:\t"), 0u) << s;
    // ls shows 0, 1, 2 and its own directory descriptor (3) only.
    auto fds = s.substr(s.find("SigIgn"));
    fds = fds.substr(fds.find('\n') + 1);
    EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(Process, DeadlineEndsStubbornChildrenAndTheirDescendants) {
    struct Case {
        const char* name;
        const char* script;
        int signal;
    };
    const Case cases[] = {
        {"sleeps", "sleep 30", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", SIGKILL},
        {"background child keeps the pipes", "sleep 30 & wait", SIGTERM},
        {"closes stdout and hangs", "exec >&- 2>&-; sleep 30", SIGTERM},
    };
    for (const auto& c : cases) {
        auto o = shell(c.script, 200ms);
        o.killGrace = 300ms;
        auto started = std::chrono::steady_clock::now();
        auto out = runProcess(o);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(out.ok()) << c.name;
        EXPECT_TRUE(out->timedOut) << c.name;
        EXPECT_FALSE(out->exited) << c.name;
        EXPECT_EQ(out->termSignal, c.signal) << c.name;
        EXPECT_LT(took, 10s) << c.name;  // a hang guard, not a speed figure
    }
}

TEST(Process, LaunchFailureIsAnError) {
    ProcessOptions o;
    o.executable = "/nonexistent/tool";
    auto out = runProcess(o);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, ENOENT);
    EXPECT_FALSE(out.error().text.empty());
}

// A tool that fills stderr before it writes stdout must not stall on a full pipe.
TEST(Process, ReadsBothPipesAtOnceAndCapsWhatItKeeps) {
    auto o = shell("head -c 3000000 /dev/zero >&2; printf done");
    o.maxOutputBytes = 1000;
    auto out = runProcess(o);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->timedOut);
    EXPECT_EQ(out->standardError.size(), 1000u);
    EXPECT_EQ(text(out->standardOutput), "done");
}

TEST(Process, AsyncRunCompletesOnTheQueueWithoutBlockingIt) {
    auto queue = SerialQueue::create("test.process");
    std::promise<ProcessOutcome> done;
    std::promise<void> ranMeanwhile;
    std::atomic<bool> onQueue{false};
    runProcessAsync(shell("sleep 0.3; printf ok"), queue, [&](ProcessOutcome outcome) {
        onQueue = queue->isCurrent();
        done.set_value(std::move(outcome));
    });
    queue->async([&] { ranMeanwhile.set_value(); });
    auto meanwhile = ranMeanwhile.get_future();
    auto result = done.get_future();
    EXPECT_EQ(meanwhile.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);  // the child still sleeps
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto outcome = result.get();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(text(outcome->standardOutput), "ok");
    EXPECT_TRUE(onQueue);
}

// A server that answers lines on its standard input and never quits by itself: the input
// reaches it without closing the pipe, and the caller ends the run once the answer is in.
TEST(Process, FeedsStandardInputAndStopsWhenTheOutputIsComplete) {
    auto o = shell("while read -r line; do echo \"got $line\"; done; echo eof", 10000ms);
    std::string input = "one\ntwo\n";
    o.standardInput = Bytes(input.begin(), input.end());
    o.outputComplete = [](const Bytes& out) { return text(out).find("got two\n") != std::string::npos; };
    auto started = std::chrono::steady_clock::now();
    auto out = runProcess(o);
    ASSERT_TRUE(out.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(out->stoppedEarly);
    EXPECT_FALSE(out->timedOut);
    EXPECT_EQ(text(out->standardOutput), "got one\ngot two\n");  // no "eof": the pipe stayed open

    auto quiet = shell("echo out; echo err >&2; ls -l /proc/self/fd/2");
    quiet.discardStandardError = true;
    auto q = runProcess(quiet);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q->standardError.empty());
    EXPECT_NE(text(q->standardOutput).find("-> /dev/null"), std::string::npos) << text(q->standardOutput);

    // A child that exits without reading leaves the host alive (no SIGPIPE death).
    auto gone = shell("exit 0");
    gone.standardInput = Bytes(1 << 20, 'x');
    auto g = runProcess(gone);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g->exited);
}

// Under ASan malloc is the sanitizer's own and has no arenas.
#ifndef LUMETRA_SANITIZED
// Threads that allocate at the same time share the capped arenas instead of making their own.
TEST(AllocatorArenas, AreCappedForThreadsMadeAfterwards) {
    lumetra::limitAllocatorArenas(2);
    std::vector<std::thread> threads;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::atomic<int> allocated{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            void* volatile p = std::malloc(4096);  // volatile: the pair is not optimised away
            allocated++;
            started.wait();
            std::free(p);
        });
    while (allocated < 8) std::this_thread::yield();
    char* text = nullptr;
    size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    ::malloc_info(0, f);
    std::fclose(f);
    go.set_value();
    for (auto& t : threads) t.join();
    std::string info(text, size);
    std::free(text);
    size_t heaps = 0;
    for (size_t at = 0; (at = info.find("<heap nr=", at)) != std::string::npos; ++at) ++heaps;
    EXPECT_LE(heaps, 2u) << info.substr(0, 400);
}

// Many small blocks freed out of order leave free memory below the heap's top, which free()
// alone never returns.
TEST(AllocatorArenas, FreeMemoryGoesBackToTheSystem) {
    auto mappedFree = [] {
        struct mallinfo2 info = ::mallinfo2();
        return info.fordblks;
    };
    std::vector<void*> blocks;
    for (int i = 0; i < 40000; ++i) blocks.push_back(std::malloc(2000));
    void* volatile top = std::malloc(2000);  // keeps the top of the heap in use
    for (size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
    auto before = mappedFree();
    ASSERT_GT(before, size_t(40) << 20);
    auto residentKiB = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
        return 0L;
    };
    auto rssBefore = residentKiB();
    lumetra::releaseFreeMemory();
    EXPECT_LT(residentKiB(), rssBefore - 30 * 1024);
    std::free(top);
}
#endif
