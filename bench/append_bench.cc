// The cost of making a run's append durable: one report (a band report's
// 1 kB) and one record (3 kB) appended as one by append_together, synced
// (the tool's own runs) or with the sync deferred (a batch runner that
// syncs once at its end), in a directory of the build tree (a real disk;
// /tmp may be a memory file system, where a sync costs nothing). Each
// iteration appends to files that already exist, as most runs do; the
// "created" case adds the sync of the directory that a new file needs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/durable_append.h"

namespace {

const std::string kDir = "append_bench.d";

void run_appends(benchmark::State& state, tarvik::AppendSync sync, bool created) {
  mkdir(kDir.c_str(), 0777);
  const std::string results = kDir + "/results.txt";
  const std::string record = kDir + "/runs.jsonl";
  const std::string report(1000, 'r');
  const std::string line = std::string(3000, 'j') + "\n";
  const int text_fd = open(results.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0666);
  const int json_fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0666);
  if (text_fd < 0 || json_fd < 0) {
    state.SkipWithError("cannot open the files");
    return;
  }
  std::vector<tarvik::AppendPart> targets = {
      {text_fd, results, "results text file", report, created},
      {json_fd, record, "JSON record file", line, false}};
  for (auto _ : state) {
    const tarvik::AppendOutcome outcome =
        tarvik::append_together(targets, sync, [](const std::string&) {});
    if (!outcome.appended) state.SkipWithError("the append failed");
  }
  close(text_fd);
  close(json_fd);
  std::remove(results.c_str());
  std::remove(record.c_str());
  rmdir(kDir.c_str());
}

void BM_AppendDeferredSync(benchmark::State& state) {
  run_appends(state, tarvik::AppendSync::kDeferred, false);
}
void BM_AppendDurable(benchmark::State& state) {
  run_appends(state, tarvik::AppendSync::kDurable, false);
}
void BM_AppendDurableCreatedFile(benchmark::State& state) {
  run_appends(state, tarvik::AppendSync::kDurable, true);
}

BENCHMARK(BM_AppendDeferredSync)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendDurable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendDurableCreatedFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
