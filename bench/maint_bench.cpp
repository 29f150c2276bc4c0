// maint_bench: the maintenance run of ldapmaint on the table ldapext in the
// current directory, so that run.sh and scale.sh can set variants of it
// side by side: by default on a context initialised without the background
// workers; --workers keeps them (as ldapmaint does), --no-sync turns the
// syncs to the disk off (which ldapmaint never does) and --phases prints
// how long each phase of the job took on standard error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hook.h"
#include "maintain.h"

namespace {

using Clock = std::chrono::steady_clock;

// The job's phases as the engine's progress reports mark them: the open
// (until the first report), the rebuild, the pack's copy, the rebuild after
// it, the repair pass (until a rebuild starts again), the rebuild of the
// tags whose keys the pass changed, and the close with the teardown (from
// the last report to the end; with no such rebuild, the repair pass too).
struct Phases {
  Clock::time_point segmentStart = Clock::now();
  Clock::time_point last = segmentStart;
  int current = 0;  // the phase being timed; 0 before the first report
  bool caughtUp = false;  // a rebuild came after the repair pass
  std::vector<std::pair<std::string, double>> done;

  void close(const std::string& name, Clock::time_point end) {
    done.emplace_back(name, std::chrono::duration<double>(end - segmentStart).count());
    segmentStart = end;
  }
  static std::string nameOf(int phase) {
    if (phase == 0) return "open";
    return phase == tessaly::progress4pack ? "pack" : "rebuild";
  }
  static void hook(tessaly::Code4* c4, int phase, std::uint64_t done, std::uint64_t) {
    auto* p = static_cast<Phases*>(c4->progressContext);
    const Clock::time_point now = Clock::now();
    if (phase != p->current) {
      p->close(nameOf(p->current), now);
      p->current = phase;
    } else if (phase == tessaly::progress4rebuild && done == 0) {
      // A rebuild starting right after one: the repair pass lay between.
      p->close("rebuild", p->last);
      p->close("repair", now);
      p->caughtUp = true;
    }
    p->last = now;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int noWorkers = 1;
  bool sync = true;
  bool phases = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--workers") == 0) {
      noWorkers = 0;
    } else if (std::strcmp(argv[i], "--no-sync") == 0) {
      sync = false;
    } else if (std::strcmp(argv[i], "--phases") == 0) {
      phases = true;
    } else {
      std::fprintf(stderr, "usage: maint_bench [--workers] [--no-sync] [--phases]\n");
      return 2;
    }
  }
  tessaly::error4hookSet(printErrorLine);
  Phases timed;
  int rc = 0;
  {
    obj4::Code4 code(1, noWorkers);
    if (!sync) code.syncToDisk = 0;
    if (phases) {
      code.progress = Phases::hook;
      code.progressContext = &timed;
    }
    rc = runMaintenance(code);
  }
  if (phases) {
    const Clock::time_point end = Clock::now();
    if (timed.current != 0) timed.close(Phases::nameOf(timed.current), timed.last);
    timed.close(timed.current == 0 ? "open" : (timed.caughtUp ? "close" : "repair"), end);
    for (const auto& [name, seconds] : timed.done) std::fprintf(stderr, "phase %s %.3f\n", name.c_str(), seconds);
  }
  return rc;
}
