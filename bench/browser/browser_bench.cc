// Costs of the browser look-ups on this machine's own /proc and desktop
// records:
//
//   build/bench/browser/browser_bench
#include <benchmark/benchmark.h>

#include "linux/desktop/browser_extension_services.h"
#include "linux/desktop/browser_locator.h"
#include "linux/desktop/browser_processes.h"
#include "linux/desktop/browser_workspace.h"
#include "linux/desktop/linux_workspace.h"

namespace vw {
namespace {

// No executor work is done by the calls measured here.
class NoExecutor final : public Executor {
 public:
  // Posted tasks are dropped and no timer or semaphore is made, so nothing the measured calls
  // queue ever runs and adds to the timings.
  void post(Queue, Task) override {}
  void postAfter(Queue, Duration, Task) override {}
  TimerPtr scheduleRepeating(Queue, Duration, Task) override { return nullptr; }
  SemaphorePtr createSemaphore() override { return nullptr; }
  bool onMainThread() const override { return true; }
};

// Uses the browser found in this machine's desktop records, or else a fixed record, so the process
// and describe benchmarks still have a browser to work with when none is installed.
LocatedBrowser someBrowser() {
  if (auto found = locateBrowser(DesktopRecords(XdgEnvironment::fromProcess()))) return *found;
  LocatedBrowser b;
  b.name = "Chromium";
  b.command = {"/usr/bin/chromium"};
  return b;
}

void BM_LocateBrowser(benchmark::State& state) {
  // The records are built once, outside the loop, so each iteration times only locateBrowser over
  // the same records.
  const DesktopRecords records(XdgEnvironment::fromProcess());
  for (auto _ : state) benchmark::DoNotOptimize(locateBrowser(records));
}
BENCHMARK(BM_LocateBrowser)->Unit(benchmark::kMicrosecond);

void BM_MainProcesses(benchmark::State& state) {
  // DoNotOptimize keeps the result alive, so the process scan is not dropped as unused work.
  const BrowserProcesses processes(someBrowser());
  for (auto _ : state) benchmark::DoNotOptimize(processes.mainProcesses());
}
BENCHMARK(BM_MainProcesses)->Unit(benchmark::kMicrosecond);

void BM_DescribeBrowser(benchmark::State& state) {
  NoExecutor executor;
  LinuxWorkspace applications(executor);
  // The workspaces and extension services are set up once; each iteration times only
  // describeBrowser.
  BrowserWorkspace browser(applications, executor, someBrowser(), "/B/Safari.app");
  BrowserExtensionServices extension(executor, browser);
  for (auto _ : state) benchmark::DoNotOptimize(describeBrowser(extension, browser, "/B/Veldway.app"));
}
BENCHMARK(BM_DescribeBrowser)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vw

BENCHMARK_MAIN();
