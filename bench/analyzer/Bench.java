import java.io.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import java.util.concurrent.*;
import java.util.regex.*;

/**
 * Measures the built-in analysis server on a generated project against javac on the same
 * sources, started with the provider's command line for it (its collector flags included):
 * start-to-ready time (ratio to javac -proc:none), an exact-name query (the first after ready,
 * then the median and worst of twenty), a type query with a large answer, a wildcard query,
 * heap retained after the import (after a full GC, via jcmd), peak resident memory, and a second
 * start on the same workspace folder (from the saved index) as a share of the first.
 *
 *   java Bench.java <analyzer home> <files> <work dir>
 *
 * With BENCH_ANSWERS=<file>, every answer of a table of queries is written there (symbols
 * sorted, the project's location replaced by ROOT/), to compare two builds of the server.
 *
 * With "deps" in place of the file count, it measures the search of dependency archives instead:
 * about <MB> (default 200; Debian has about 140) of Debian's jars in the project's lib/, a first
 * full-mode query against reading every class entry of those archives once (in Java, and with
 * unzip -p), both the former way (every class parsed with ASM, -Danalyzer.eagerArchives) and the
 * current one (constant pools indexed, classes parsed when a query can match them) in the same
 * run, the answers of both to a table of queries compared, later queries, and a first query from
 * another workspace folder (the archives' indexes read from the per-user cache).
 *
 *   java Bench.java <analyzer home> deps <work dir> [MB]
 *
 * With "heap", the import of one generated project (default 10,000 files) under each set of JVM
 * options given, added to the provider's: time to ready and peak resident memory.
 *
 *   java Bench.java <analyzer home> heap <work dir> <files> ["-XX:Opt -XX:Other" ...]
 */
public class Bench {
  static final String JAR = "/usr/share/java/commons-lang3.jar";

  public static void main(String[] a) throws Exception {
    Path home = Path.of(a[0]);
    Path work = Path.of(a[2]);
    if (a[1].equals("deps")) {
      deps(home, work, a.length > 3 ? Integer.parseInt(a[3]) : 200);
      return;
    }
    if (a[1].equals("heap")) {
      heap(home, work, a.length > 3 ? Integer.parseInt(a[3]) : 10000,
          a.length > 4 ? List.of(a).subList(4, a.length) : List.of(""));
      return;
    }
    int files = Integer.parseInt(a[1]);
    Path root = work.resolve("gen-" + files);
    long lines = generate(root, files);

    List<String> javac = new ArrayList<>(List.of("javac", "-proc:none", "-nowarn", "-encoding",
        "UTF-8", "-cp", JAR, "-d", work.resolve("classes-" + files).toString()));
    Path argfile = work.resolve("sources-" + files + ".txt");
    try (var s = Files.walk(root.resolve("src"))) {
      Files.write(argfile, s.filter(p -> p.toString().endsWith(".java")).map(Path::toString).toList());
    }
    javac.add("@" + argfile);
    long t0 = System.nanoTime();
    Process jp = new ProcessBuilder(javac).redirectErrorStream(true).start();
    String jout = new String(jp.getInputStream().readAllBytes());
    if (jp.waitFor() != 0) throw new IllegalStateException("javac failed:\n" + jout);
    double javacS = (System.nanoTime() - t0) / 1e9;

    Path data = work.resolve("data-" + files);
    t0 = System.nanoTime();
    Process srv = startServer(home, data);
    Lsp lsp = new Lsp(srv);
    lsp.open(root);
    double readyS = (System.nanoTime() - t0) / 1e9;
    long peakKb = status(srv.pid(), "VmHWM");

    // The exact query many times, as a client would send it: the first right after ready, then
    // the median and worst of the others.
    double firstMs = times(() -> lsp.rule("gen.p7.C7.work", "2"), 1)[0];
    double[] exact = times(() -> lsp.rule("gen.p7.C7.work", "2"), 20);
    int exactCount = lsp.lastCount;
    double[] exactType = times(() -> lsp.rule("org.apache.commons.lang3.StringUtils", "10"), 5);
    int exactTypeCount = lsp.lastCount;
    long exactTypeBytes = lsp.lastBytes;
    double wildMs = median(() -> lsp.rule("gen.p1*.C1*", "0"), 3);
    int wildCount = lsp.lastCount;
    // Every answer of a table of queries, for comparing two builds of the server.
    String dump = System.getenv().getOrDefault("BENCH_ANSWERS", "");
    if (!dump.isEmpty()) {
      StringBuilder all = new StringBuilder();
      String rootUri = root.toUri().toString();
      for (String[] q : ANSWERED) {
        lsp.rule(q[0], q[1]);
        // Sorted: files are numbered as batches finish, so the order of files may differ.
        all.append("== ").append(q[0]).append(" @").append(q[1]).append(' ')
            .append(lsp.lastCount).append('\n');
        for (String sym : Lsp.symbols(lsp.lastAnswer)) all.append(sym.replace(rootUri, "ROOT/")).append('\n');
      }
      Files.writeString(Path.of(dump), all);
    }

    run("jcmd", String.valueOf(srv.pid()), "GC.run");
    String heap = run("jcmd", String.valueOf(srv.pid()), "GC.heap_info");
    Matcher m = Pattern.compile("total \\d+K, used (\\d+)K").matcher(heap);
    long usedKb = 0; // summed over generations (one line for G1)
    while (m.find()) usedKb += Long.parseLong(m.group(1));

    lsp.call("shutdown", null);
    lsp.notify("exit", null);
    srv.waitFor(60, TimeUnit.SECONDS);

    // Second start of the unchanged project on the same workspace folder.
    t0 = System.nanoTime();
    Process again = startServer(home, data);
    Lsp lsp2 = new Lsp(again);
    lsp2.open(root);
    double secondS = (System.nanoTime() - t0) / 1e9;
    lsp2.rule("gen.p7.C7.work", "2");
    int secondCount = lsp2.lastCount;
    lsp2.call("shutdown", null);
    lsp2.notify("exit", null);
    again.waitFor(60, TimeUnit.SECONDS);

    System.out.printf(Locale.ROOT,
        "files=%d lines=%d javac=%.1fs ready=%.1fs ratio=%.2f"
            + " exact_call=%.1fms first, then %.1fms median %.1fms worst of %d (%d symbols)"
            + " exact_type=%.0fms median %.0fms worst (%d symbols, %.1fMB)"
            + " wildcard_all_kinds=%.0fms (%d symbols) retained_heap=%.0fMiB (%.0fMiB per Mline)"
            + " peak_rss=%.0fMiB second_start=%.2fs (%.0f%% of the first, %d symbols)%n",
        files, lines, javacS, readyS, readyS / javacS, firstMs, exact[exact.length / 2],
        exact[exact.length - 1], exact.length, exactCount, exactType[exactType.length / 2],
        exactType[exactType.length - 1], exactTypeCount, exactTypeBytes / 1e6, wildMs, wildCount,
        usedKb / 1024.0, usedKb / 1024.0 / (lines / 1e6), peakKb / 1024.0, secondS,
        100 * secondS / readyS, secondCount);
  }

  /**
   * The import of one generated project under several sets of JVM options added to the
   * provider's (each one argument, options split at spaces; "" for none), in turn: time to ready,
   * peak resident memory, and the heap the JVM committed and used at the end.
   */
  static void heap(Path home, Path work, int files, List<String> flagSets) throws Exception {
    Path root = work.resolve("gen-" + files);
    generate(root, files);
    int run = 0;
    for (String flags : flagSets) {
      Path data = work.resolve("heap-data-" + run++);
      List<String> jvm = flags.isBlank() ? List.of() : List.of(flags.trim().split("\\s+"));
      long t0 = System.nanoTime();
      Process srv = startServer(home, data, data.resolve("cache"), jvm);
      Lsp lsp = new Lsp(srv);
      lsp.open(root);
      double readyS = (System.nanoTime() - t0) / 1e9;
      long peakKb = status(srv.pid(), "VmHWM");
      lsp.rule("gen.p7.C7.work", "2");
      int count = lsp.lastCount;
      String heap = run("jcmd", String.valueOf(srv.pid()), "GC.heap_info");
      Matcher m = Pattern.compile("total (\\d+)K, used (\\d+)K").matcher(heap);
      long committedKb = 0, usedKb = 0; // summed over generations (one line for G1)
      while (m.find()) {
        committedKb += Long.parseLong(m.group(1));
        usedKb += Long.parseLong(m.group(2));
      }
      lsp.call("shutdown", null);
      lsp.notify("exit", null);
      srv.waitFor(60, TimeUnit.SECONDS);
      System.out.printf(Locale.ROOT,
          "files=%d flags=[%s] ready=%.1fs peak_rss=%.0fMiB heap_committed=%.0fMiB heap_used=%.0fMiB"
              + " (%d symbols)%n", files, flags.trim(), readyS, peakKb / 1024.0,
          committedKb / 1024.0, usedKb / 1024.0, count);
    }
  }

  static Process startServer(Path home, Path data) throws IOException {
    return startServer(home, data, data.resolve("cache"), List.of());
  }

  /** cache: the per-user cache directory (XDG_CACHE_HOME) the server sees. */
  static Process startServer(Path home, Path data, Path cache, List<String> jvm) throws IOException {
    Path launcher;
    try (var s = Files.list(home.resolve("plugins"))) {
      launcher = s.filter(p -> p.getFileName().toString().startsWith("org.eclipse.equinox.launcher_")).findFirst().orElseThrow();
    }
    // The provider's own heap and collector flags for the built-in server (no jvmMaxMem given),
    // in its order, then any added by the BENCH_JVM variable.
    List<String> cmd = new ArrayList<>(List.of("java", "-Xms1g", "-XX:MaxRAMPercentage=70.0",
        "-XX:+UseSerialGC", "-XX:MinHeapFreeRatio=10", "-XX:MaxHeapFreeRatio=20", "-XX:NewRatio=3"));
    String extra = System.getenv().getOrDefault("BENCH_JVM", "").trim();
    if (!extra.isEmpty()) cmd.addAll(List.of(extra.split("\\s+")));
    cmd.addAll(jvm);
    cmd.addAll(List.of("-jar", launcher.toString(), "-configuration", "./", "-data", data.toString()));
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT);
    pb.environment().put("XDG_CACHE_HOME", cache.toString());
    return pb.start();
  }

  static void deps(Path home, Path work, int megabytes) throws Exception {
    Path root = work.resolve("deps-project");
    Path lib = root.resolve("lib");
    Files.createDirectories(lib);
    Files.writeString(Files.createDirectories(root.resolve("src/a")).resolve("A.java"),
        "package a;\nclass A { void f() throws Exception { Thread.sleep(1); } }\n");
    // Debian's jars, each real file once, in name order, up to the size asked for.
    long total = 0;
    int count = 0;
    Set<Path> seen = new HashSet<>();
    List<Path> all;
    try (var s = Files.list(Path.of("/usr/share/java"))) {
      all = s.filter(p -> p.toString().endsWith(".jar")).sorted().toList();
    }
    for (Path p : all) {
      if (total >= megabytes * 1_000_000L) break;
      Path real = p.toRealPath();
      if (!seen.add(real)) continue;
      if (!isZip(real)) continue;
      Files.copy(real, lib.resolve(count + "-" + real.getFileName()), StandardCopyOption.REPLACE_EXISTING);
      total += Files.size(real);
      count++;
    }
    List<Path> jars;
    try (var s = Files.list(lib)) {
      jars = s.sorted().toList();
    }
    // Baselines: every class entry inflated once.
    long t0 = System.nanoTime();
    long bytes = 0;
    int classes = 0;
    for (Path j : jars) {
      try (java.util.zip.ZipFile z = new java.util.zip.ZipFile(j.toFile())) {
        var en = z.entries();
        while (en.hasMoreElements()) {
          var e = en.nextElement();
          if (!e.getName().endsWith(".class")) continue;
          try (InputStream in = z.getInputStream(e)) {
            bytes += in.readAllBytes().length;
            classes++;
          }
        }
      } catch (IOException e) {
        // not a zip after all
      }
    }
    double readJavaS = (System.nanoTime() - t0) / 1e9;
    t0 = System.nanoTime();
    for (Path j : jars) {
      new ProcessBuilder("unzip", "-p", "-qq", j.toString(), "*.class")
          .redirectOutput(ProcessBuilder.Redirect.DISCARD)
          .redirectError(ProcessBuilder.Redirect.DISCARD).start().waitFor();
    }
    double unzipS = (System.nanoTime() - t0) / 1e9;

    // Before: every class of every archive parsed with ASM on first use (the former search).
    Path eagerCache = work.resolve("cache-eager");
    Process before = startServer(home, work.resolve("deps-data-eager"), eagerCache,
        List.of("-Danalyzer.eagerArchives=true"));
    Lsp lspBefore = new Lsp(before);
    lspBefore.open(root);
    t0 = System.nanoTime();
    lspBefore.full("java.lang.Thread.sleep(*)", "2");
    double eagerS = (System.nanoTime() - t0) / 1e9;
    List<List<String>> eagerAnswers = new ArrayList<>();
    for (String[] q : COMPARED) {
      lspBefore.full(q[0], q[1]);
      eagerAnswers.add(lspBefore.lastSymbols);
    }
    long eagerPeakKb = status(before.pid(), "VmHWM");
    lspBefore.call("shutdown", null);
    lspBefore.notify("exit", null);
    before.waitFor(60, TimeUnit.SECONDS);

    // After: constant pools indexed, classes parsed when a query can match them; the archive
    // indexes kept in a per-user cache directory.
    Path cache = work.resolve("cache");
    Path data = work.resolve("deps-data");
    Process srv = startServer(home, data, cache, List.of());
    Lsp lsp = new Lsp(srv);
    lsp.open(root);
    t0 = System.nanoTime();
    lsp.full("java.lang.Thread.sleep(*)", "2");
    double firstS = (System.nanoTime() - t0) / 1e9;
    int exactCount = lsp.lastCount;
    double exactMs = median(() -> lsp.full("java.lang.Thread.sleep(*)", "2"), 5);
    double wildMs = median(() -> lsp.full("java.util.concurrent.locks.*", "2"), 5);
    int wildCount = lsp.lastCount;
    int same = 0, symbols = 0;
    StringBuilder differ = new StringBuilder();
    for (int k = 0; k < COMPARED.length; k++) {
      lsp.full(COMPARED[k][0], COMPARED[k][1]);
      symbols += lsp.lastSymbols.size();
      if (lsp.lastSymbols.equals(eagerAnswers.get(k))) same++;
      else differ.append(' ').append(COMPARED[k][0]).append('@').append(COMPARED[k][1])
          .append(" (").append(eagerAnswers.get(k).size()).append(" before, ")
          .append(lsp.lastSymbols.size()).append(" after)");
    }
    long peakKb = status(srv.pid(), "VmHWM");
    lsp.call("shutdown", null);
    lsp.notify("exit", null);
    srv.waitFor(60, TimeUnit.SECONDS);

    // Another project (another workspace folder) on the same machine: the archives' indexes
    // come from the per-user cache.
    Process again = startServer(home, work.resolve("deps-data-2"), cache, List.of());
    Lsp lsp2 = new Lsp(again);
    lsp2.open(root);
    t0 = System.nanoTime();
    lsp2.full("java.lang.Thread.sleep(*)", "2");
    double fromDiskS = (System.nanoTime() - t0) / 1e9;
    lsp2.call("shutdown", null);
    lsp2.notify("exit", null);
    again.waitFor(60, TimeUnit.SECONDS);
    long cacheBytes;
    try (var s = Files.walk(cache)) {
      cacheBytes = s.filter(Files::isRegularFile).mapToLong(p -> p.toFile().length()).sum();
    }

    System.out.printf(Locale.ROOT,
        "archives=%d size=%.0fMB classes=%d (%.0fMB inflated) read_all_java=%.1fs unzip_p=%.1fs%n"
            + "  before: first_query=%.1fs (%.1fx java read) peak_rss=%.0fMiB%n"
            + "  after:  first_query=%.1fs (%.1fx java read, %.1fx unzip) later_exact=%.0fms (%d symbols)"
            + " later_wildcard=%.0fms (%d symbols) peak_rss=%.0fMiB%n"
            + "  other workspace, same machine: first_query=%.1fs; archive indexes %.0fMB%n"
            + "  answers: %d of %d queries the same before and after (%d symbols)%s%n",
        count, total / 1e6, classes, bytes / 1e6, readJavaS, unzipS, eagerS, eagerS / readJavaS,
        eagerPeakKb / 1024.0, firstS, firstS / readJavaS, firstS / unzipS, exactMs, exactCount,
        wildMs, wildCount, peakKb / 1024.0, fromDiskS, cacheBytes / 1e6, same, COMPARED.length,
        symbols, differ.length() == 0 ? "" : "; differing:" + differ);
  }

  /** Queries whose answers must not change with the way archives are read (pattern, location). */
  static final String[][] COMPARED = {
      {"java.lang.Thread.sleep(*)", "2"}, {"java.util.concurrent.locks.*", "2"},
      {"java.util.ArrayList(*)", "3"}, {"java.io.Serializable", "5"}, {"java.lang.Runnable", "1"},
      {"java.lang.Deprecated", "4"}, {"java.util.concurrent.TimeUnit.*", "6"},
      {"java.util.concurrent.ConcurrentMap", "7"}, {"org.apache.commons.*", "8"},
      {"java.util.regex.Matcher", "9"}, {"javax.xml.parsers.*", "10"}, {"org.apache.commons.io*", "11"},
      {"java.util.concurrent.atomic.AtomicLong", "12"}, {"*.run()", "13"}, {"*Builder", "14"},
      {"clone", "2"}, {"*.ha?hCode", "13"}, {"java.lang.Object.equals(java.lang.Object)", "2"},
      {"int", "9"}, {"java.lang.String[]", "9"}, {"org.junit.Test", "0"},
      {"java.util.Map(*)", "3"}, {"java.util.Iterator.next", "2"},
  };

  static boolean isZip(Path p) {
    try (InputStream in = Files.newInputStream(p)) {
      byte[] b = in.readNBytes(2);
      return b.length == 2 && b[0] == 'P' && b[1] == 'K';
    } catch (IOException e) {
      return false;
    }
  }

  interface Body { void run() throws Exception; }

  static double median(Body b, int n) throws Exception {
    return times(b, n)[n / 2];
  }

  /** n runs of b, in milliseconds, sorted. */
  static double[] times(Body b, int n) throws Exception {
    double[] t = new double[n];
    for (int k = 0; k < n; k++) {
      long t0 = System.nanoTime();
      b.run();
      t[k] = (System.nanoTime() - t0) / 1e6;
    }
    Arrays.sort(t);
    return t;
  }

  /** Queries over the generated project whose answers BENCH_ANSWERS writes out (pattern, location). */
  static final String[][] ANSWERED = {
      {"gen.p7.C7.work", "2"}, {"gen.p7.C7.work(java.lang.String, int)", "0"},
      {"org.apache.commons.lang3.StringUtils.capitalize", "2"}, {"java.util.ArrayList(*)", "3"},
      {"java.lang.Override", "4"}, {"java.lang.Runnable", "5"}, {"java.lang.Runnable", "1"},
      {"java.util.List", "12"}, {"java.util.*", "8"}, {"java.lang.String", "9"}, {"int", "7"},
      {"gen.p3.C1203", "10"}, {"gen.p4*", "11"}, {"gen.p5.C5*", "13"}, {"gen.p6.C6*", "14"},
      {"java.util.Map.merge(*)", "2"}, {"java.lang.Integer.sum", "2"}, {"work3", "13"},
      {"gen.p9*.C9*", "0"},
  };

  static long status(long pid, String key) throws IOException {
    for (String l : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
      if (l.startsWith(key + ":")) return Long.parseLong(l.replaceAll("\\D", ""));
    }
    return -1;
  }

  static String run(String... cmd) throws Exception {
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes());
    p.waitFor();
    return out;
  }

  // Files of about 100 lines in 100 packages, each calling into the next file, into a
  // dependency jar, and through interfaces, generics and lambdas.
  static long generate(Path root, int files) throws IOException {
    long lines = 0;
    Path lib = root.resolve("lib");
    Files.createDirectories(lib);
    Path jar = lib.resolve("commons-lang3.jar");
    if (!Files.exists(jar)) Files.copy(Path.of(JAR), jar);
    for (int i = 0; i < files; i++) {
      int next = (i + 1) % files;
      String pkg = "gen.p" + (i % 100);
      String npkg = "gen.p" + (next % 100);
      StringBuilder b = new StringBuilder();
      b.append("package ").append(pkg).append(";\n\n");
      b.append("import java.util.ArrayList;\nimport java.util.List;\nimport java.util.Map;\n");
      b.append("import java.util.HashMap;\nimport org.apache.commons.lang3.StringUtils;\n\n");
      b.append("public class C").append(i).append(" implements Runnable {\n");
      b.append("  private final List<String> names = new ArrayList<>();\n");
      b.append("  private final Map<String, Integer> counts = new HashMap<>();\n");
      b.append("  private ").append(npkg).append(".C").append(next).append(" next;\n\n");
      for (int k = 0; k < 8; k++) {
        b.append("  public int work").append(k == 0 ? "" : String.valueOf(k)).append("(String s, int n) {\n");
        b.append("    if (StringUtils.isBlank(s)) {\n      return n;\n    }\n");
        b.append("    names.add(s.trim());\n");
        b.append("    counts.merge(s, n, Integer::sum);\n");
        b.append("    int total = 0;\n");
        b.append("    for (String name : names) {\n      total += name.length();\n    }\n");
        b.append("    names.forEach(x -> counts.put(x, x.length()));\n");
        b.append("    return next == null ? total : next.work(StringUtils.capitalize(s), n - 1);\n");
        b.append("  }\n\n");
      }
      b.append("  @Override\n  public void run() {\n    work(\"a\", 3);\n  }\n}\n");
      Path f = root.resolve("src/main/java/" + pkg.replace('.', '/') + "/C" + i + ".java");
      Files.createDirectories(f.getParent());
      String text = b.toString();
      Files.writeString(f, text);
      lines += text.chars().filter(c -> c == '\n').count();
    }
    return lines;
  }

  /** The client side of the server's wire, just enough for the measurements. */
  static final class Lsp {
    final OutputStream out;
    final InputStream in;
    int next = 1;
    int lastCount;
    long lastBytes;
    String lastAnswer = "";
    /** The symbols of the last full-mode answer, each as its JSON text, sorted. */
    List<String> lastSymbols = List.of();
    final BlockingQueue<String> frames = new LinkedBlockingQueue<>();

    Lsp(Process p) {
      out = p.getOutputStream();
      in = new BufferedInputStream(p.getInputStream());
      Thread t = new Thread(() -> {
        try {
          for (;;) {
            int len = -1;
            StringBuilder line = new StringBuilder();
            for (;;) {
              int c = in.read();
              if (c < 0) return;
              if (c == '\n') {
                String l = line.toString().trim();
                line.setLength(0);
                if (l.isEmpty()) break;
                if (l.startsWith("Content-Length:")) len = Integer.parseInt(l.substring(15).trim());
              } else line.append((char) c);
            }
            String body = new String(in.readNBytes(len), StandardCharsets.UTF_8);
            // Our side answers the server's requests with null.
            Matcher m = Pattern.compile("^\\{\"jsonrpc\":\"2.0\",\"id\":(\"[^\"]*\"),\"method\"").matcher(body);
            if (m.find()) send("{\"jsonrpc\":\"2.0\",\"id\":" + m.group(1) + ",\"result\":null}");
            frames.add(body);
          }
        } catch (IOException e) {
          // server gone
        }
      });
      t.setDaemon(true);
      t.start();
    }

    synchronized void send(String body) {
      try {
        byte[] b = body.getBytes(StandardCharsets.UTF_8);
        out.write(("Content-Length: " + b.length + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
        out.write(b);
        out.flush();
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    }

    static String json(Object o) {
      if (o == null) return "null";
      if (o instanceof String s) return "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
      if (o instanceof Map<?, ?> m) {
        StringJoiner j = new StringJoiner(",", "{", "}");
        m.forEach((k, v) -> j.add(json(String.valueOf(k)) + ":" + json(v)));
        return j.toString();
      }
      if (o instanceof List<?> l) {
        StringJoiner j = new StringJoiner(",", "[", "]");
        l.forEach(v -> j.add(json(v)));
        return j.toString();
      }
      return String.valueOf(o);
    }

    String call(String method, Object params) throws InterruptedException {
      int id = next++;
      send("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":" + json(params) + "}");
      String idText = "\"id\":" + id + ",";
      for (;;) {
        String f = frames.poll(30, TimeUnit.MINUTES);
        if (f == null) throw new IllegalStateException("no answer to " + method);
        if (f.contains(idText) && !f.contains("\"method\"")) return f;
      }
    }

    void notify(String method, Object params) {
      send("{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + json(params) + "}");
    }

    /** initialize, initialized, then waits for the import's end. */
    void open(Path root) throws InterruptedException {
      call("initialize", Map.of("processId", 0, "rootUri", root.toUri().toString(),
          "initializationOptions", Map.of()));
      notify("initialized", Map.of());
      awaitProgressEnd();
    }

    void awaitProgressEnd() throws InterruptedException {
      for (;;) {
        String f = frames.poll(60, TimeUnit.MINUTES);
        if (f == null) throw new IllegalStateException("never ready");
        if (f.contains("$/progress") && f.contains("\"kind\":\"end\"")) return;
      }
    }

    void full(String query, String location) throws InterruptedException {
      String r = call("workspace/executeCommand", Map.of("command", "io.trelvane.brisal.ruleEntry",
          "arguments", List.of(Map.of("query", query, "location", location, "project", "java",
              "analysisMode", "full", "includeOpenSourceLibraries", true))));
      if (r.contains("\"error\"")) throw new IllegalStateException(r.substring(0, Math.min(r.length(), 500)));
      lastCount = r.split("\"location\"", -1).length - 1;
      lastSymbols = symbols(r);
    }

    /** The symbols of an answer, each as its JSON text, sorted. */
    static List<String> symbols(String r) {
      List<String> syms = new ArrayList<>();
      for (String part : r.split("\\{\"name\":")) {
        if (!part.contains("\"location\"")) continue;
        int end = part.lastIndexOf("}}}}");
        syms.add(part.substring(0, end < 0 ? part.length() : end));
      }
      Collections.sort(syms);
      return syms;
    }

    void rule(String query, String location) throws InterruptedException {
      String r = call("workspace/executeCommand", Map.of("command", "io.trelvane.brisal.ruleEntry",
          "arguments", List.of(Map.of("query", query, "location", location, "project", "java"))));
      if (r.contains("\"error\"")) throw new IllegalStateException(r);
      lastCount = r.split("\"location\"", -1).length - 1;
      lastBytes = r.length();
      lastAnswer = r.replaceFirst("^\\{\"jsonrpc\":\"2.0\",\"id\":\\d+,", "{");
    }
  }
}
