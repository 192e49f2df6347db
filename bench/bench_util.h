// Small helpers shared by the benchmarks: timing an outside command and reading peak memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace jprov::bench {

// Wall time of `sh -c cmd` in seconds, the best of n runs; negative when it fails.
inline double TimeCommand(const std::string& cmd, int n = 3) {
  double best = -1;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return -1;  // grep -c exits 1 on 0
    best = best < 0 ? s : std::min(best, s);
  }
  return best;
}

// Peak resident memory of this process so far, in MiB.
inline double PeakRssMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

}  // namespace jprov::bench
