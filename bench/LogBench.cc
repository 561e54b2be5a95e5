// Cost of log entries: a filtered entry should cost one comparison; a written
// one opens, appends and closes the debug log.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "log/KvLog.h"

namespace {

// Runs the benchmarks in a folder of their own with the given log level.
class LogFolder {
public:
    explicit LogFolder(int level) {
        char pattern[] = "/tmp/kvbench.XXXXXX";
        m_path = mkdtemp(pattern);
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_path);
        std::ofstream("kav.ini") << "[Kavlane]\nLogLevel=" << level << "\n";
        KvLog::ReleaseInstance();
        KvLog::GetInstance();
    }
    ~LogFolder() {
        KvLog::ReleaseInstance();
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_path);
    }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

void BM_FilteredComposite(benchmark::State& state) {
    LogFolder folder(0);
    KvLog* log = KvLog::GetInstance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(log->LogString("ClientThread", "filtered", 3));
    }
}
BENCHMARK(BM_FilteredComposite);

void BM_WrittenEntry(benchmark::State& state) {
    LogFolder folder(3);
    KvLog* log = KvLog::GetInstance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(log->Log("ClientThread clientCount/socket:2/180", 3));
    }
}
BENCHMARK(BM_WrittenEntry);

}  // namespace

BENCHMARK_MAIN();
