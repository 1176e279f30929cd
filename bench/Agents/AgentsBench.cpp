// Snapshot cost of the agent monitor on a busy machine. Transcripts and rollouts are sparse
// files of their full size with real lines at the end, so only what is read costs disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Agents/AgentFixtures.hpp"
#include "LumetraHost/Agents/AgentMonitor.hpp"
#include "bench/support/ProcessStats.hpp"

using namespace lumetra;
using bench::cpuSeconds;
using bench::statusKiB;
using namespace lumetra::test;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 50;
constexpr int kThreads = 30;
constexpr off_t kTranscriptBytes = 20 * 1024 * 1024;
constexpr off_t kRolloutBytes = 4 * 1024 * 1024;

long long bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}


// A file of `size` bytes, a hole up to its last lines.
void sparseFile(const std::filesystem::path& path, off_t size, const std::string& tail) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::ftruncate(fd, size - static_cast<off_t>(tail.size())) != 0 ||
        ::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())) < 0) {
        std::perror("sparse file");
    }
    ::close(fd);
}

std::string lines(const std::vector<json>& entries, size_t padTo) {
    std::string out;
    std::string filler = json({{"type", "user"}, {"message", {{"content", std::string(900, 'x')}}}}).dump() + "\n";
    while (out.size() < padTo) out += filler;
    for (const auto& e : entries) out += e.dump() + "\n";
    return out;
}

struct Measure {
    double ms;
    long long bytes;
    size_t tasks;
};

Measure measure(AgentMonitor& monitor) {
    auto bytes = bytesRead();
    auto start = Steady::now();
    auto deck = monitor.snapshot();
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    return {ms, bytesRead() - bytes, deck.tasks.size() + 0 * static_cast<size_t>(deck.running)};
}

void print(const char* name, const Measure& m) {
    std::printf("%-34s %8.2f ms  %10.1f KiB read  (%zu tasks shown)\n", name, m.ms, static_cast<double>(m.bytes) / 1024.0,
                m.tasks);
}

}  // namespace

int main(int argc, char** argv) {
    int pollSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
    TempDir dir("lmagents-bench");
    LiveChild claudeProcess;
    double now = unixNow();

    for (int i = 0; i < kSessions; ++i) {
        std::string id = "session-" + std::to_string(i);
        writeText(dir / ("claude/sessions/" + std::to_string(1000 + i) + ".json"),
                  json({{"pid", claudeProcess.pid()}, {"sessionId", id}, {"cwd", "/home/me/project-" + std::to_string(i)},
                        {"status", i % 3 ? "busy" : "idle"}, {"waitingFor", i % 7 ? "" : "input needed"},
                        {"statusUpdatedAt", static_cast<int64_t>((now - i) * 1000)}})
                      .dump());
        auto tail = lines({{{"type", "last-prompt"}, {"lastPrompt", "Refactor module " + std::to_string(i)}},
                           {{"type", "assistant"},
                            {"message", {{"content", {{{"type", "tool_use"}, {"name", "Read"},
                                                       {"input", {{"file_path", "/src/file" + std::to_string(i) + ".cpp"}}}}}}}}}},
                          700 * 1024);
        sparseFile(dir / ("claude/projects/-home-me-project-" + std::to_string(i) + "/" + id + ".jsonl"),
                   kTranscriptBytes, tail);
    }

    sqlite3* db = nullptr;
    std::filesystem::create_directories(dir / "codex");
    sqlite3_open((dir / "codex/state_5.sqlite").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT, title TEXT,"
                 " first_user_message TEXT, cwd TEXT, rollout_path TEXT, updated_at_ms INTEGER, archived INTEGER);",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < kThreads; ++i) {
        auto rollout = dir / ("codex/sessions/rollout-" + std::to_string(i) + ".jsonl");
        auto tail = lines({{{"type", "event_msg"},
                            {"payload", {{"type", "token_count"},
                                         {"rate_limits", {{"primary", {{"used_percent", 10}, {"window_minutes", 300}}}}}}}},
                           {{"type", "event_msg"}, {"payload", {{"type", "task_started"}, {"started_at", now - 60}}}},
                           {{"type", "response_item"},
                            {"payload", {{"type", "function_call"}, {"name", "exec_command"},
                                         {"arguments", json({{"cmd", "cargo test"}}).dump()}}}}},
                          300 * 1024);
        sparseFile(rollout, kRolloutBytes, tail);
        std::string sql = "INSERT INTO threads VALUES ('t" + std::to_string(i) + "', '', 'Thread " + std::to_string(i) +
                          "', '', '/home/me/repo', '" + rollout.string() + "', " +
                          std::to_string(static_cast<int64_t>((now - 60 * i) * 1000)) + ", 0)";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }

    AgentMonitor::Settings settings;
    settings.claudeRoot = dir / "claude";
    settings.codexRoot = dir / "codex";
    settings.claudeUsage.credentialsFile = dir / "claude/.credentials.json";
    settings.claudeUsage.secretTool = "";
    settings.claudeUsage.findClaude = [] { return std::optional<std::filesystem::path>(); };
    settings.codexUsage.findCodex = [] { return std::optional<std::filesystem::path>(); };
    settings.log = [](const std::string&) {};
    AgentMonitor monitor(settings);

    std::printf("%d Claude sessions (%lld MiB transcripts), %d Codex threads (%lld MiB rollouts)\n", kSessions,
                static_cast<long long>(kTranscriptBytes >> 20), kThreads, static_cast<long long>(kRolloutBytes >> 20));
    print("first snapshot (nothing cached)", measure(monitor));
    Measure steady{0, 0, 0};
    constexpr int kSteadyRuns = 20;
    for (int i = 0; i < kSteadyRuns; ++i) {
        auto m = measure(monitor);
        steady.ms += m.ms / kSteadyRuns;
        steady.bytes += m.bytes / kSteadyRuns;
        steady.tasks = m.tasks;
    }
    print("steady snapshot (mean of 20)", steady);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (e.path().extension() == ".jsonl") files.push_back(e.path());
    }
    Measure changed{0, 0, 0};
    constexpr int kChangedRuns = 10;
    for (int i = 0; i < kChangedRuns; ++i) {
        for (const auto& f : files) setModified(f, now + 1 + i);
        auto m = measure(monitor);
        changed.ms += m.ms / kChangedRuns;
        changed.bytes += m.bytes / kChangedRuns;
        changed.tasks = m.tasks;
    }
    print("every file new (mean of 10)", changed);

    // Polling as the Live Activity service does: every 2 s on a queue of its own.
    auto queue = SerialQueue::create("dev.lumetra.bench.agents");
    int snapshots = 0;
    double cpuStart = cpuSeconds();
    auto wallStart = Steady::now();
    auto timer = monitor.startPolling(queue, std::chrono::seconds(2), [&](const AgentDeckState&) { ++snapshots; });
    std::this_thread::sleep_for(std::chrono::seconds(pollSeconds));
    queue->sync([&] { timer.reset(); });
    double cpu = cpuSeconds() - cpuStart;
    double wall = std::chrono::duration<double>(Steady::now() - wallStart).count();
    std::printf("polling every 2 s for %.0f s: %d snapshots, %.3f %% of one core\n", wall, snapshots, 100.0 * cpu / wall);
    sqlite3_close(db);
    return 0;
}
