// Explosion of a generated war (5,000 classes in 50 packages under WEB-INF/classes, 100 library
// jars under WEB-INF/lib, web.xml and pages) into a project, with the no-op launcher in place of
// java -jar <decompiler>: the time as a ratio to `jar xf` of the same war, and the peak number
// of decompiler processes alive at once against the process bound.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "core/env.h"
#include "core/fs.h"
#include "dependency/decompiler.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPackages = 50, kClassesPerPackage = 100, kLibraries = 100;

// libzip does not read a source until zip_close, so the content is copied to a heap block that
// outlives the caller's string. The last argument, 1, hands that block to libzip, which frees it.
// The extra byte keeps malloc from being asked for 0 bytes when the content is empty.
void AddBuffer(zip_t* za, const std::string& name, const std::string& content) {
  void* copy = std::malloc(content.size() + 1);
  std::memcpy(copy, content.data(), content.size());
  zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, content.size(), 1), ZIP_FL_OVERWRITE);
}

// Filler for one class entry: a fixed 8-byte head, then 60 names that depend on n. For n = 2 they
// run from method62 to method121, so no two entries have the same text. The length 8 is passed
// because the head holds zero bytes, at which a plain C string would end.
std::string ClassBytes(int n) {
  std::string s("\xca\xfe\xba\xbe\x00\x00\x00\x37", 8);
  for (int i = 0; i < 60; ++i) s += "method" + std::to_string(n * 31 + i) + ";";
  return s;
}

struct Fixture {
  std::string dir, war;
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Fixture& Get() {
  static Fixture f = [] {
    Fixture x;
    x.dir = *jprov::core::MkdirTemp("", "explode-bench-*");
    x.war = x.dir + "/app.war";
    // The library jars are written and closed before the war is built, because the war takes them
    // in as files from disk.
    for (int l = 0; l < kLibraries; ++l) {
      zip_t* jar = zip_open((x.dir + "/lib" + std::to_string(l) + ".jar").c_str(),
                            ZIP_CREATE | ZIP_TRUNCATE, nullptr);
      AddBuffer(jar, "META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
      for (int c = 0; c < 5; ++c) {
        AddBuffer(jar, "org/lib" + std::to_string(l) + "/C" + std::to_string(c) + ".class",
                  ClassBytes(l * 5 + c));
      }
      zip_close(jar);
    }
    zip_t* war = zip_open(x.war.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    AddBuffer(war, "META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
    AddBuffer(war, "WEB-INF/web.xml", "<web-app/>\n");
    AddBuffer(war, "index.html", "<html></html>\n");
    AddBuffer(war, "css/site.css", "body{}\n");
    for (int p = 0; p < kPackages; ++p) {
      for (int c = 0; c < kClassesPerPackage; ++c) {
        // Classes are numbered through across packages: package 2, class 5 gets 2 * 100 + 5 = 205.
        AddBuffer(
            war,
            "WEB-INF/classes/com/shop/p" + std::to_string(p) + "/C" + std::to_string(c) + ".class",
            ClassBytes(p * kClassesPerPackage + c));
      }
    }
    for (int l = 0; l < kLibraries; ++l) {
      std::string jar = x.dir + "/lib" + std::to_string(l) + ".jar";
      // Start 0 and length -1 take the whole jar file as one nested entry.
      zip_file_add(war, ("WEB-INF/lib/lib" + std::to_string(l) + ".jar").c_str(),
                   zip_source_file(war, jar.c_str(), 0, -1), ZIP_FL_OVERWRITE);
    }
    // The queued buffers and jar files are read and written here, so the jars must still be on
    // disk at this point.
    zip_close(war);
    return x;
  }();
  return f;
}

// Replays the launcher's log in file order and returns the highest number of processes alive at
// once. The lines start, start, end, start give counts of 1, 2, 1, 2 and so a peak of 2. A log
// that cannot be opened gives 0.
int PeakRunning(const std::string& log) {
  std::ifstream in(log);
  std::string word, rest;
  int running = 0, peak = 0;
  while (in >> word) {
    // Drops the rest of the line, so that the next word read is the first word of the next line.
    std::getline(in, rest);
    if (word == "start") peak = std::max(peak, ++running);
    if (word == "end") --running;
  }
  return peak;
}

void BM_ExplodeWar(benchmark::State& state) {
  const Fixture& f = Get();
  // Baseline: `jar xf` of the same war into a fresh directory.
  double jarxf = 1e9;
  // Each run unpacks into its own new directory, so none of them spends time overwriting files.
  // TimeCommand is asked for a single run, and the best of the three is kept here.
  for (int i = 0; i < 3; ++i) {
    std::string d = f.dir + "/jarxf" + std::to_string(i);
    fs::create_directories(d);
    jarxf = std::min(jarxf, jprov::bench::TimeCommand("cd " + d + " && jar xf " + f.war, 1));
  }
  // TimeCommand returns -1 on failure and std::min keeps that value, so one failed run out of
  // three is enough to end up here.
  if (jarxf <= 0) {
    state.SkipWithError("jar xf failed");
    return;
  }

  const std::string log = f.dir + "/launcher.log";
  // Set before any launcher starts, because a child process gets its environment when it is
  // created.
  jprov::core::Setenv("NOOP_JAVA_LOG", log);
  // One limiter serves all iterations, and its capacity is the bound that the measured peak is
  // reported against.
  auto limiter = jprov::dependency::DefaultDecompilerLimiter();
  double best = 1e9;
  int peak = 0;
  size_t artifacts = 0, runs = 0;
  for (auto _ : state) {
    std::error_code ec;
    // The output project, the local repository and the log of the last iteration are removed, so
    // that each iteration does the full work and the log describes one run only.
    fs::remove_all(f.dir + "/java-project", ec);
    fs::remove_all(f.dir + "/m2", ec);
    fs::remove(log, ec);
    jprov::dependency::DecompilerOpts o;
    o.decompile_tool = f.dir + "/decompiler.jar";
    o.m2_repo = f.dir + "/m2";
    o.maven_index_path = f.dir + "/maven-index.txt";
    o.java = NOOP_JAVA;
    o.limiter = limiter;
    auto pool = *jprov::dependency::GetDecompiler(std::move(o));
    // The clock starts once the pool exists, so neither the cleanup above nor the pool's
    // construction is part of the measured time.
    auto t0 = std::chrono::steady_clock::now();
    auto r = pool->DecompileIntoProject(jprov::core::Context::Background(), f.war,
                                        f.dir + "/java-project");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::min(best, s);
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      return;
    }
    artifacts = r.artifacts.size();
    // The peak is the highest over all iterations, while the artifact and run counts are those of
    // the last one.
    peak = std::max(peak, PeakRunning(log));
    std::ifstream in(log);
    std::string line;
    runs = 0;
    while (std::getline(in, line)) runs += line.starts_with("start ");
  }
  jprov::core::Unsetenv("NOOP_JAVA_LOG");
  state.counters["classes"] = kPackages * kClassesPerPackage;
  state.counters["library_jars"] = static_cast<double>(artifacts);
  state.counters["decompiler_runs"] = static_cast<double>(runs);
  state.counters["explode_ms"] = best * 1000;
  state.counters["jar_xf_ms"] = jarxf * 1000;
  // Best run against best run: 0.9 s for the explosion and 0.6 s for jar xf would give 1.5.
  state.counters["ratio_to_jar_xf"] = best / jarxf;
  state.counters["peak_processes"] = peak;
  state.counters["process_bound"] = limiter->Capacity();
}
BENCHMARK(BM_ExplodeWar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
