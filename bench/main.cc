// Runs every benchmark, then prints each measured case against the baseline it names, so that a
// figure always comes with a reference taken on the same machine in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

// Pairs of (case, baseline) whose ratio is the figure of interest, with the target for it.
struct Ratio {
  const char* measured;
  const char* baseline;
  double target;
};
constexpr Ratio kRatios[] = {
    {"BM_DaemonPing", "BM_BareUnixEcho", 3.0},
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // "BM_X/real_time" and "BM_X" name the same case.
      const std::string name = r.benchmark_name();
      times_[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  for (const auto& r : kRatios) {
    const auto m = t.find(r.measured);
    const auto b = t.find(r.baseline);
    if (m == t.end() || b == t.end() || b->second <= 0) continue;
    const double ratio = m->second / b->second;
    fmt::print("ratio {} / {} = {:.2f} (target <= {:.1f}) {}\n", r.measured, r.baseline, ratio,
               r.target, ratio <= r.target ? "ok" : "OVER TARGET");
  }
  benchmark::Shutdown();
  return 0;
}
