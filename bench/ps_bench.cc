// PS over a state directory of 1,000 persisted records (run inside the test sandbox, which gives
// the fixed state directory a fresh tmpfs).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "container/list.h"
#include "container/record.h"
#include "identifiers/hash.h"

namespace {

// The 1,000 records are written before the timed loop, so only Ps is measured; table_bytes reports
// the size of the last table printed.
void BM_Ps1000Records(benchmark::State& state) {
  if (std::getenv("VESK_SANDBOXED") == nullptr) {
    state.SkipWithError("run inside tests/harness/sandbox (writes the fixed state directory)");
    return;
  }
  // Clears records from earlier runs so that Ps lists exactly these 1,000.
  std::system("rm -rf /var/run/vesk/containers");
  for (int i = 0; i < 1000; ++i) {
    vesk::container::Container c;
    c.ID = fmt::format("1700000000-{}", 100000 + i);
    c.Name = fmt::format("project-{}", i);
    c.Image = "alpine";
    c.Volumes = {{"data", "/var/lib/vesk/volumes/data", "/data"}};
    c.Env = {{"PORT", "80"}};
    c.Cmd = {"sh", "-c", "sleep 1000"};
    c.CmdPath = fmt::format("/home/dev/project-{}", i);
    c.Ports = {fmt::format("{}:80", 20000 + i)};
    c.IP = fmt::format("10.20.{}.{}", 1 + i / 250, 2 + i % 250);
    c.Pid = 1000 + i;
    if (!vesk::container::persistContainerState(c)) {
      state.SkipWithError("persist failed");
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh stream in each iteration keeps the output from growing across runs.
    vesk::StringStream out;
    if (!vesk::container::Ps(out)) state.SkipWithError("ps failed");
    bytes = out.str().size();
  }
  state.counters["table_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Ps1000Records)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
