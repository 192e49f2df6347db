package io.trelvane.analyzer;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;

/**
 * The project on disk: its Java files and its class path. Sources are every .java file below the
 * root outside build output; the class path comes from the build tool, resolved offline, plus
 * jars lying in the project. What cannot be resolved is logged and skipped.
 */
final class Project {
  private static final Set<String> SKIPPED_DIRS =
      Set.of("target", "build", "out", "node_modules", ".git", ".gradle", ".idea", ".metadata");

  final Path root;
  final List<Path> sources = new ArrayList<>();
  final List<Path> jarsInProject = new ArrayList<>();
  /** Every directory walked, with its mtime then: a new file changes its directory's mtime. */
  final java.util.Map<Path, Long> dirs = new java.util.HashMap<>();
  /** Build files (pom.xml, build.gradle...): the class path depends on them alone. */
  final List<Path> buildFiles = new ArrayList<>();
  private static final Set<String> BUILD_FILES = Set.of("pom.xml", "build.gradle",
      "build.gradle.kts", "settings.gradle", "settings.gradle.kts");

  /** Told of each directory walked after the import, before it is listed (the change watch). */
  java.util.function.Consumer<Path> onNewDir;

  Project(Path root) {
    this.root = root;
  }

  void scan(Log log) {
    if (!Files.isDirectory(root)) {
      log.info("project root " + root + " is not a directory");
      return;
    }
    walk(root, sources, log);
  }

  private void walk(Path top, List<Path> found, Log log) {
    try {
      Files.walkFileTree(top, new SimpleFileVisitor<>() {
        @Override
        public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) {
          String n = dir.getFileName() == null ? "" : dir.getFileName().toString();
          if (!dir.equals(root) && skipped(n)) {
            return FileVisitResult.SKIP_SUBTREE;
          }
          dirs.put(dir.toAbsolutePath().normalize(), stamp(attrs.lastModifiedTime().toMillis()));
          return FileVisitResult.CONTINUE;
        }

        @Override
        public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) {
          String n = file.getFileName().toString();
          if (attrs.isRegularFile() && n.endsWith(".java") && !n.equals("module-info.java")) {
            found.add(file.toAbsolutePath().normalize());
          } else if (attrs.isRegularFile() && BUILD_FILES.contains(n)) {
            buildFiles.add(file.toAbsolutePath().normalize());
          } else if (attrs.isRegularFile() && n.endsWith(".jar")) {
            String parent = file.getParent().getFileName().toString();
            if (parent.equals("lib")) jarsInProject.add(file.toAbsolutePath().normalize());
          }
          return FileVisitResult.CONTINUE;
        }

        @Override
        public FileVisitResult visitFileFailed(Path file, IOException e) {
          log.debug("skipping unreadable " + file + ": " + e);
          return FileVisitResult.CONTINUE;
        }
      });
    } catch (IOException e) {
      log.error("cannot walk " + top, e);
    }
  }

  /** Whether a directory of this name holds no sources (build output, hidden directories). */
  static boolean skipped(String dirName) {
    return SKIPPED_DIRS.contains(dirName) || dirName.startsWith(".");
  }

  /** Whether a file of this name is a source file. */
  static boolean isSource(String fileName) {
    return fileName.endsWith(".java") && !fileName.equals("module-info.java");
  }

  /**
   * Walks a directory that appeared after the import: each directory is announced (onNewDir)
   * and its mtime taken before it is listed, so a file created meanwhile is seen by one or the
   * other. Adds the source files found.
   */
  void walkNew(Path dir, List<Path> found, Log log) {
    if (onNewDir != null) onNewDir.accept(dir);
    try {
      dirs.put(dir, stamp(Files.getLastModifiedTime(dir, java.nio.file.LinkOption.NOFOLLOW_LINKS).toMillis()));
    } catch (IOException e) {
      log.debug("cannot read " + dir + ": " + e);
      return;
    }
    try (var entries = Files.newDirectoryStream(dir)) {
      for (Path p : entries) {
        BasicFileAttributes a;
        try {
          a = Files.readAttributes(p, BasicFileAttributes.class, java.nio.file.LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
          continue; // gone meanwhile
        }
        String n = p.getFileName().toString();
        if (a.isDirectory()) {
          if (!skipped(n) && !dirs.containsKey(p)) walkNew(p, found, log);
        } else if (a.isRegularFile() && isSource(n)) {
          found.add(p);
        }
      }
    } catch (IOException e) {
      log.debug("cannot list " + dir + ": " + e);
    }
  }

  // Timestamps are coarse (a clock tick): a file added in the same tick as a listing leaves the
  // mtime unchanged, so a directory changed just now is listed again next time.
  private static long stamp(long mtime) {
    return System.currentTimeMillis() - mtime < 2000 ? Long.MIN_VALUE : mtime;
  }

  /**
   * Java files that appeared since the walk (or the last call), for which known tells false:
   * only directories whose mtime changed are listed again, and new directories walked, so the
   * cost follows the changes plus one stat per directory.
   */
  List<Path> newSources(java.util.function.Predicate<Path> known, Log log) {
    List<Path> found = new ArrayList<>();
    for (var d : new ArrayList<>(dirs.entrySet())) {
      long mtime;
      try {
        mtime = Files.getLastModifiedTime(d.getKey()).toMillis();
      } catch (IOException e) {
        dirs.remove(d.getKey()); // gone: its files are found gone by their own stat
        continue;
      }
      if (mtime == d.getValue()) continue;
      dirs.put(d.getKey(), stamp(mtime));
      try (var entries = Files.list(d.getKey())) {
        for (Path p : (Iterable<Path>) entries::iterator) {
          Path a = p.toAbsolutePath().normalize();
          String n = a.getFileName().toString();
          if (Files.isDirectory(a, java.nio.file.LinkOption.NOFOLLOW_LINKS)) {
            if (!dirs.containsKey(a) && !skipped(n)) walkNew(a, found, log);
          } else if (n.endsWith(".java") && !n.equals("module-info.java")
              && Files.isRegularFile(a) && !known.test(a)) {
            found.add(a);
          }
        }
      } catch (IOException e) {
        log.debug("cannot list " + d.getKey() + ": " + e);
      }
    }
    found.removeIf(known);
    return new ArrayList<>(new LinkedHashSet<>(found));
  }

  boolean isMaven() {
    return Files.isRegularFile(root.resolve("pom.xml"));
  }

  boolean isGradle() {
    return Files.isRegularFile(root.resolve("build.gradle"))
        || Files.isRegularFile(root.resolve("build.gradle.kts"))
        || Files.isRegularFile(root.resolve("settings.gradle"))
        || Files.isRegularFile(root.resolve("settings.gradle.kts"));
  }

  /** The dependency archives: never fails; what cannot be resolved is logged and skipped. */
  List<Path> classPath(Settings settings, Log log) {
    Set<Path> cp = new LinkedHashSet<>(jarsInProject);
    try {
      if (isMaven()) cp.addAll(mavenClassPath(settings, log));
      else if (isGradle()) cp.addAll(gradleClassPath(settings, log));
    } catch (RuntimeException e) {
      log.error("class path resolution failed; going on without it", e);
    }
    cp.removeIf(p -> !Files.exists(p));
    return new ArrayList<>(cp);
  }

  // mvn dependency:build-classpath with the settings the provider generated; the class path of
  // every module is read from the output, nothing is written into the project. Offline first;
  // when that cannot even find the plugin (a cold local repository), once more letting Maven use
  // the repositories of those settings, as the provider's own dependency queries do.
  private List<Path> mavenClassPath(Settings settings, Log log) {
    List<Path> out = runMaven(settings, true, log);
    if (out == null) {
      log.info("offline class path resolution failed; asking the configured repositories");
      out = runMaven(settings, false, log);
    }
    if (out == null) out = new ArrayList<>();
    log.info("Maven class path: " + out.size() + " archives");
    return out;
  }

  /** The archives Maven listed, or null when it listed none and failed. */
  private List<Path> runMaven(Settings settings, boolean offline, Log log) {
    List<String> cmd = new ArrayList<>();
    cmd.add(settings.mavenCommand());
    if (offline) cmd.add("-o");
    cmd.add("-B");
    if (!settings.userSettings.isEmpty()) cmd.addAll(List.of("-s", settings.userSettings));
    if (!settings.globalSettings.isEmpty()) cmd.addAll(List.of("-gs", settings.globalSettings));
    cmd.addAll(List.of("-Dmdep.includeScope=test", "dependency:build-classpath"));
    List<Path> out = new ArrayList<>();
    boolean listed = false;
    try {
      ProcessBuilder pb = new ProcessBuilder(cmd).directory(root.toFile()).redirectErrorStream(true);
      Process p = pb.start();
      p.getOutputStream().close();
      byte[] bytes;
      try (InputStream in = p.getInputStream()) {
        bytes = in.readAllBytes();
      }
      if (!p.waitFor(10, TimeUnit.MINUTES)) p.destroyForcibly();
      String[] lines = new String(bytes, StandardCharsets.UTF_8).split("\r?\n");
      for (int k = 0; k + 1 < lines.length; k++) {
        if (!lines[k].contains("Dependencies classpath:")) continue;
        listed = true;
        String l = lines[k + 1].replaceFirst("^\\[INFO\\]\\s*", "").trim();
        for (String s : l.split(java.io.File.pathSeparator)) {
          if (!s.isBlank()) out.add(Path.of(s.trim()));
        }
      }
      if (p.exitValue() != 0) {
        log.info("mvn dependency:build-classpath" + (offline ? " -o" : "") + " failed (status "
            + p.exitValue() + ")");
        for (String l : lines) if (l.startsWith("[ERROR]")) log.debug(l);
        if (!listed) return null;
      }
    } catch (IOException e) {
      log.error("cannot run mvn; the class path stays without Maven dependencies", e);
      return out;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    return out;
  }

  // Gradle: the coordinates written in the build files, looked up in the Gradle cache, in the
  // local Maven repository and in the file repositories the build declares.
  private List<Path> gradleClassPath(Settings settings, Log log) {
    List<Path> repos = new ArrayList<>();
    List<String[]> coords = new ArrayList<>();
    java.util.regex.Pattern coord =
        java.util.regex.Pattern.compile("['\"]([\\w.\\-]+):([\\w.\\-]+):([\\w.\\-+]+)['\"]");
    java.util.regex.Pattern fileRepo =
        java.util.regex.Pattern.compile("url\\s*[=(]?\\s*['\"]?(file:[^'\")\\s]+)");
    try (var files = Files.walk(root, 4)) {
      for (Path f : (Iterable<Path>) files::iterator) {
        String n = f.getFileName().toString();
        if (!n.equals("build.gradle") && !n.equals("build.gradle.kts")) continue;
        String text = Files.readString(f, StandardCharsets.UTF_8);
        Matcher m = coord.matcher(text);
        while (m.find()) coords.add(new String[] {m.group(1), m.group(2), m.group(3)});
        Matcher r = fileRepo.matcher(text);
        while (r.find()) {
          try {
            repos.add(Path.of(java.net.URI.create(r.group(1))));
          } catch (IllegalArgumentException e) {
            log.debug("skipping repository " + r.group(1));
          }
        }
      }
    } catch (IOException | RuntimeException e) {
      log.error("cannot read the Gradle build files", e);
    }
    String home = settings.gradleUserHome.isEmpty()
        ? System.getProperty("user.home") + "/.gradle" : settings.gradleUserHome;
    Path cache = Path.of(home, "caches", "modules-2", "files-2.1");
    repos.add(Path.of(System.getProperty("user.home"), ".m2", "repository"));
    List<Path> out = new ArrayList<>();
    for (String[] c : coords) {
      Path found = null;
      Path inCache = cache.resolve(c[0]).resolve(c[1]).resolve(c[2]);
      String jar = c[1] + "-" + c[2] + ".jar";
      if (Files.isDirectory(inCache)) {
        try (var s = Files.walk(inCache, 2)) {
          found = s.filter(p -> p.getFileName().toString().equals(jar)).findFirst().orElse(null);
        } catch (IOException e) {
          // unreadable cache entry: try the repositories
        }
      }
      for (int k = 0; found == null && k < repos.size(); k++) {
        Path p = repos.get(k).resolve(c[0].replace('.', '/')).resolve(c[1]).resolve(c[2]).resolve(jar);
        if (Files.isRegularFile(p)) found = p;
      }
      if (found != null) out.add(found);
      else log.info("unresolved Gradle dependency " + String.join(":", c) + ", skipped");
    }
    log.info("Gradle class path: " + out.size() + " archives");
    return out;
  }

  /** What the provider told us in initialize. */
  static final class Settings {
    String userSettings = "";
    String globalSettings = "";
    String gradleUserHome = "";

    String mavenCommand() {
      String home = System.getenv("MAVEN_HOME");
      if (home != null && !home.isEmpty() && Files.isExecutable(Path.of(home, "bin", "mvn"))) {
        return Path.of(home, "bin", "mvn").toString();
      }
      return "mvn";
    }
  }
}
