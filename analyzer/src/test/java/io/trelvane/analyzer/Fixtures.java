package io.trelvane.analyzer;

import java.io.IOException;
import java.net.URI;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;

/** Fixture projects for the tests: copied to a temporary directory and imported. */
final class Fixtures {
  private Fixtures() {}

  static Path source(String name) {
    String dir = System.getProperty("analyzer.fixtures", "src/test/fixtures");
    return Path.of(dir, name).toAbsolutePath();
  }

  static Path copy(String name) throws IOException {
    Path src = source(name);
    Path dst = Files.createTempDirectory("analyzer-" + name);
    try (var s = Files.walk(src)) {
      for (Path p : (Iterable<Path>) s::iterator) {
        Path t = dst.resolve(src.relativize(p).toString());
        if (Files.isDirectory(p)) Files.createDirectories(t);
        else Files.copy(p, t);
      }
    }
    return dst;
  }

  /** Writes text to root/rel, making its directories. */
  static Path write(Path root, String rel, String text) throws IOException {
    Path p = root.resolve(rel);
    Files.createDirectories(p.getParent());
    Files.writeString(p, text);
    return p;
  }

  /** A project of two files calling a.Util.m(): src/b/Other.java:3 and src/b/Use.java:4. */
  static void writeCallers(Path root) throws IOException {
    write(root, "src/a/Util.java", "package a;\npublic class Util {\n  public static void m() {}\n}\n");
    write(root, "src/b/Use.java", "package b;\nclass Use {\n  void f() {\n    a.Util.m();\n  }\n}\n");
    write(root, "src/b/Other.java", "package b;\nclass Other {\n  void g() { a.Util.m(); }\n}\n");
  }

  static void delete(Path dir) throws IOException {
    if (dir == null || !Files.exists(dir)) return;
    try (var s = Files.walk(dir)) {
      s.sorted((a, b) -> b.getNameCount() - a.getNameCount()).forEach(p -> p.toFile().delete());
    }
  }

  static Workspace imported(Path root) {
    Workspace ws = new Workspace(root, Log.none());
    ws.importProject(new Project.Settings(), p -> {});
    return ws;
  }

  /** The answer as "relative/path.java:line" (1-based), a sorted set. */
  static TreeSet<String> lines(Workspace ws, Path root, Map<String, Object> args) {
    TreeSet<String> out = new TreeSet<>();
    for (Object o : ws.query(args, () -> false)) out.add(line(root, o));
    return out;
  }

  @SuppressWarnings("unchecked")
  static String line(Path root, Object symbol) {
    Map<String, Object> s = (Map<String, Object>) symbol;
    Map<String, Object> loc = (Map<String, Object>) s.get("location");
    Map<String, Object> start =
        (Map<String, Object>) ((Map<String, Object>) loc.get("range")).get("start");
    Path p = Path.of(URI.create((String) loc.get("uri")));
    return root.relativize(p) + ":" + (((Long) start.get("line")) + 1);
  }

  static Map<String, Object> query(String pattern, int location) {
    return Json.obj("query", pattern, "location", String.valueOf(location), "project", "java",
        "analysisMode", "source-only", "includeOpenSourceLibraries", true, "mavenLocalRepo", "");
  }

  static List<String> run(Path dir, String... cmd) throws IOException, InterruptedException {
    Process p = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true).start();
    p.getOutputStream().close();
    String out = new String(p.getInputStream().readAllBytes());
    if (p.waitFor() != 0) throw new IOException(String.join(" ", cmd) + " failed:\n" + out);
    return List.of(out.split("\n"));
  }
}
