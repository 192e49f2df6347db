package io.trelvane.analyzer;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.BooleanSupplier;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The project's dependency archives as a query sees them: which ones it searches (analysis mode,
 * open-source list) and the index of each, read from its class files once and kept in memory and
 * on disk, keyed by the archive's SHA-1, so an archive is read again only when its bytes change.
 *
 * Threads: safe for concurrent queries; an archive is indexed by one thread while the others wait.
 */
final class Dependencies {
  static final String FULL = "full";

  private final Path cacheDir; // null: memory only
  private final Log log;
  /**
   * Archive path -> its index and the size and mtime it was read at; replaced when they change.
   * One of lazy and eager is set.
   */
  record Loaded(long size, long mtime, ArchiveIndex lazy, Index eager, Index.Binder binder) {}

  /**
   * Every class of an archive parsed with ASM on first use, kept in memory only: the way
   * archives were searched before the constant-pool index, kept to compare answers and times.
   */
  static final boolean EAGER = Boolean.getBoolean("analyzer.eagerArchives");

  private final Map<Path, Loaded> loaded = new ConcurrentHashMap<>();
  private final Map<String, Object> locks = new ConcurrentHashMap<>();
  private final Map<String, OpenSourceList> lists = new ConcurrentHashMap<>();
  /** Saves archive indexes off the query's path; one thread, so saves never pile up in parallel. */
  private final java.util.concurrent.ExecutorService saver =
      java.util.concurrent.Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "save-dependency-index");
        t.setDaemon(true);
        return t;
      });
  /** Saves of indexes read during a query, started when the query has all its indexes. */
  private final java.util.concurrent.ConcurrentLinkedQueue<Runnable> pendingSaves =
      new java.util.concurrent.ConcurrentLinkedQueue<>();
  /** Counters for tests and logs. */
  final java.util.concurrent.atomic.AtomicInteger archivesRead =
      new java.util.concurrent.atomic.AtomicInteger();
  final java.util.concurrent.atomic.AtomicInteger archivesFromDisk =
      new java.util.concurrent.atomic.AtomicInteger();

  Dependencies(Path cacheDir, Log log) {
    this.cacheDir = cacheDir;
    this.log = log;
  }

  /**
   * The per-user directory of archive indexes, shared by every server of the user:
   * $XDG_CACHE_HOME/java-provider/analyzer/archives, ~/.cache/... when that is unset or not
   * absolute; null when there is no home either.
   */
  static Path machineCache(Map<String, String> env, String userHome) {
    String xdg = env.get("XDG_CACHE_HOME");
    Path base = null;
    if (xdg != null && !xdg.isBlank()) {
      try {
        Path p = Path.of(xdg);
        if (p.isAbsolute()) base = p;
      } catch (java.nio.file.InvalidPathException e) {
        // unusable: as if unset
      }
    }
    if (base == null) {
      String home = env.getOrDefault("HOME", userHome);
      if (home == null || home.isBlank()) home = userHome;
      if (home == null || home.isBlank() || !Path.of(home).isAbsolute()) return null;
      base = Path.of(home, ".cache");
    }
    return base.resolve("java-provider").resolve("analyzer").resolve("archives");
  }

  /**
   * preferred when it can be made and written into, else fallback (the workspace folder's
   * place), logged.
   */
  static Path usableCache(Path preferred, Path fallback, Log log) {
    if (preferred == null) return fallback;
    try {
      Files.createDirectories(preferred);
      Path probe = Files.createTempFile(preferred, "probe", ".tmp");
      Files.delete(probe);
      return preferred;
    } catch (IOException | RuntimeException e) {
      log.info("archive index cache " + preferred + " not writable (" + e
          + "); archive indexes kept in " + fallback);
      return fallback;
    }
  }

  /** What a query says about dependencies. */
  record Scope(String mode, boolean includeOpenSource, String localRepo, String indexPath) {
    boolean searchesArchives() {
      return FULL.equals(mode);
    }
  }

  /**
   * The archives of the class path a query searches: none outside "full" mode; with open-source
   * libraries excluded, those whose Maven coordinates match the open-source list are skipped,
   * and without a readable list none is searched.
   */
  List<Path> select(List<Path> classPath, Scope scope) {
    List<Path> out = new ArrayList<>();
    if (!scope.searchesArchives()) return out;
    if (scope.includeOpenSource()) {
      out.addAll(classPath);
      return out;
    }
    OpenSourceList list = openSourceList(scope.indexPath());
    if (list == null) return out;
    Path repo = scope.localRepo() == null || scope.localRepo().isBlank() ? null
        : Path.of(scope.localRepo()).toAbsolutePath().normalize();
    for (Path a : classPath) {
      List<String> names = coordinates(a, repo, this::cachedNamesInside);
      boolean open = false;
      for (String n : names) open |= list.matches(n);
      if (!open) out.add(a);
    }
    return out;
  }

  private OpenSourceList openSourceList(String path) {
    if (path == null || path.isBlank()) return null;
    Path p = Path.of(path);
    long mtime;
    try {
      mtime = Files.getLastModifiedTime(p).toMillis();
    } catch (IOException e) {
      log.info("open-source list " + path + " unreadable (" + e + "); no dependency archive is searched");
      return null;
    }
    OpenSourceList cached = lists.get(path);
    if (cached != null && cached.mtime == mtime) return cached;
    try {
      OpenSourceList l = OpenSourceList.read(p, mtime, log);
      lists.put(path, l);
      return l;
    } catch (IOException e) {
      log.info("open-source list " + path + " unreadable (" + e + "); no dependency archive is searched");
      return null;
    }
  }

  /**
   * The names ("groupId.artifactId") an archive is known by, from the first of these that knows
   * any: its place below the local repository (group/artifact/version/file; its real path too,
   * for a link into the repository); the pom.properties it carries; its manifest (the
   * Bundle-SymbolicName and Automatic-Module-Name, which name the project's namespace, and
   * Implementation-Vendor-Id, the group Maven writes there, before the artifact of the file
   * name); else the artifact of its file name alone ("name-1.2.3.jar" is artifact "name"), with
   * no group, so that only a pattern naming the artifact can match it.
   */
  static List<String> coordinates(Path archive, Path repo) {
    return coordinates(archive, repo, Dependencies::namesInside);
  }

  private static List<String> coordinates(Path archive, Path repo,
      java.util.function.Function<Path, List<String>> inside) {
    Path a = archive.toAbsolutePath().normalize();
    String fromRepo = repoName(a, repo);
    if (fromRepo == null && repo != null) {
      try {
        Path real = a.toRealPath();
        Path realRepo = repo.toRealPath();
        fromRepo = repoName(real, realRepo);
      } catch (IOException | RuntimeException e) {
        // a missing archive or repository: known by what follows
      }
    }
    if (fromRepo != null) return List.of(fromRepo);
    return inside.apply(a);
  }

  /** The names an archive's own content and file name give (all but the repository's). */
  static List<String> namesInside(Path a) {
    List<String> out = new ArrayList<>();
    java.util.jar.Manifest manifest = null;
    try (ZipFile zip = new ZipFile(a.toFile())) {
      var en = zip.entries();
      while (en.hasMoreElements()) {
        ZipEntry e = en.nextElement();
        String name = e.getName();
        if (name.equalsIgnoreCase("META-INF/MANIFEST.MF") && manifest == null) {
          try (InputStream in = zip.getInputStream(e)) {
            manifest = new java.util.jar.Manifest(new java.io.ByteArrayInputStream(in.readNBytes(MAX_META)));
          } catch (IOException | RuntimeException bad) {
            // a damaged manifest says nothing
          }
          continue;
        }
        if (!name.startsWith("META-INF/maven/") || !name.endsWith("/pom.properties")) continue;
        Properties p = new Properties();
        try (InputStream in = zip.getInputStream(e)) {
          p.load(new java.io.ByteArrayInputStream(in.readNBytes(MAX_META)));
        }
        String g = p.getProperty("groupId"), art = p.getProperty("artifactId");
        if (g != null && art != null) out.add(g.trim() + "." + art.trim());
      }
    } catch (IOException | RuntimeException e) {
      // not a readable archive: known by its file name only
    }
    if (!out.isEmpty()) return out;
    String artifact = artifactOfFileName(a.getFileName() == null ? "" : a.getFileName().toString());
    if (manifest != null) {
      var attrs = manifest.getMainAttributes();
      addName(out, bundleName(attrs.getValue("Bundle-SymbolicName")));
      addName(out, attrs.getValue("Automatic-Module-Name"));
      String vendor = attrs.getValue("Implementation-Vendor-Id");
      if (isName(vendor) && !artifact.isEmpty()) addName(out, vendor.trim() + "." + artifact);
    }
    if (out.isEmpty()) out.add(artifact);
    return List.copyOf(out);
  }

  /** Archive path -> what namesInside found, at the size and mtime it was read (one zip read per change, not per query). */
  private record Named(long size, long mtime, List<String> names) {}

  private final Map<Path, Named> named = new ConcurrentHashMap<>();

  private List<String> cachedNamesInside(Path a) {
    long size, mtime;
    try {
      BasicFileAttributes attrs = Files.readAttributes(a, BasicFileAttributes.class);
      size = attrs.size();
      mtime = attrs.lastModifiedTime().toMillis();
    } catch (IOException e) {
      return namesInside(a);
    }
    Named n = named.get(a);
    if (n != null && n.size() == size && n.mtime() == mtime) return n.names();
    List<String> names = namesInside(a);
    named.put(a, new Named(size, mtime, names));
    return names;
  }

  /** Metadata entries are small; a larger one is read only this far. */
  private static final int MAX_META = 1 << 20;

  private static String repoName(Path a, Path repo) {
    if (repo == null || !a.startsWith(repo)) return null;
    Path rel = repo.relativize(a);
    int n = rel.getNameCount();
    if (n < 4) return null;
    StringBuilder g = new StringBuilder();
    for (int k = 0; k < n - 3; k++) {
      if (k > 0) g.append('.');
      g.append(rel.getName(k));
    }
    return g + "." + rel.getName(n - 3);
  }

  /** "org.example.lib;singleton:=true" -> "org.example.lib". */
  private static String bundleName(String value) {
    if (value == null) return null;
    int semi = value.indexOf(';');
    return semi < 0 ? value : value.substring(0, semi);
  }

  /** A dotted Java-like name, as manifests hold them; free text ("Apache Software Foundation") is none. */
  private static boolean isName(String s) {
    if (s == null) return false;
    String t = s.trim();
    if (t.isEmpty() || t.length() > 256) return false;
    for (int k = 0; k < t.length(); k++) {
      char c = t.charAt(k);
      if (!(Character.isLetterOrDigit(c) || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
  }

  private static void addName(List<String> out, String s) {
    if (!isName(s)) return;
    String t = s.trim();
    if (!out.contains(t)) out.add(t);
  }

  /**
   * The artifact id in a file name "artifact-version[-qualifier].jar": the version starts at the
   * first "-" followed by a digit after which no part of letters is followed by another such
   * version part ("log4j-1.2-api-2.19.0.jar" is artifact "log4j-1.2-api", "guava-31.1-jre.jar"
   * "guava"). A name without a version is the artifact whole; only ".jar" is cut (as the
   * placeholder coordinates of an unidentified jar do).
   */
  static String artifactOfFileName(String file) {
    String stem = file.endsWith(".jar") ? file.substring(0, file.length() - 4) : file;
    String[] parts = stem.split("-", -1);
    for (int i = 1; i < parts.length; i++) {
      if (!startsWithDigit(parts[i])) continue;
      boolean later = false; // a part of letters, then a version part, after i
      boolean letters = false;
      for (int k = i + 1; k < parts.length && !later; k++) {
        if (startsWithDigit(parts[k])) later = letters;
        else letters = true;
      }
      if (!later) return String.join("-", java.util.Arrays.copyOfRange(parts, 0, i));
    }
    return stem;
  }

  private static boolean startsWithDigit(String s) {
    return !s.isEmpty() && s.charAt(0) >= '0' && s.charAt(0) <= '9';
  }

  /**
   * The answers of the archives to a query, in class-path order; unreadable archives are
   * skipped. Each archive is read (or its index loaded) on first use.
   */
  List<Object> search(List<Path> archives, Query q, BooleanSupplier cancelled) {
    List<List<Object>> per = new ArrayList<>(java.util.Collections.nCopies(archives.size(), null));
    try {
      java.util.stream.IntStream.range(0, archives.size()).parallel().forEach(k -> {
        if (cancelled.getAsBoolean()) return;
        Path a = archives.get(k);
        Loaded l = index(a);
        if (l == null) return;
        try {
          per.set(k, l.eager() != null ? q.run(l.eager(), cancelled)
              : l.lazy().search(a, l.binder(), q, cancelled, log));
        } catch (IOException e) {
          log.info("dependency archive " + a + " unreadable: " + e);
        }
      });
    } finally {
      startSaves();
    }
    if (cancelled.getAsBoolean()) throw new Query.Cancelled();
    List<Object> out = new ArrayList<>();
    for (List<Object> l : per) if (l != null) out.addAll(l);
    return out;
  }

  /** The index of one archive, or null when it cannot be read. */
  Loaded index(Path archive) {
    BasicFileAttributes attrs;
    try {
      attrs = Files.readAttributes(archive, BasicFileAttributes.class);
    } catch (IOException e) {
      log.debug("dependency archive " + archive + " unreadable: " + e);
      return null;
    }
    long size = attrs.size(), mtime = attrs.lastModifiedTime().toMillis();
    Loaded l = loaded.get(archive);
    if (l != null && l.size() == size && l.mtime() == mtime) return l;
    synchronized (locks.computeIfAbsent(archive.toString(), k -> new Object())) {
      l = loaded.get(archive);
      if (l != null && l.size() == size && l.mtime() == mtime) return l;
      l = load(archive, size, mtime);
      if (l != null) loaded.put(archive, l);
      else loaded.remove(archive);
      return l;
    }
  }

  private Loaded load(Path archive, long size, long mtime) {
    Index.Binder binder = binder(archive);
    if (EAGER) {
      try {
        Index x = ClassIndexer.indexArchive(archive, binder, log);
        archivesRead.incrementAndGet();
        return new Loaded(size, mtime, null, x, binder);
      } catch (IOException | RuntimeException e) {
        log.info("dependency archive " + archive + " not readable as a zip: " + e);
        return null;
      }
    }
    // One read of the file serves both its checksum and its entries (when it is not too large
    // to hold), so the index is also surely of the bytes the checksum names.
    byte[] whole = null;
    String sha;
    try {
      if (size <= ArchiveBytes.MAX_IN_MEMORY) whole = readAll(archive);
      sha = whole != null ? sha1(whole) : sha1(archive);
    } catch (IOException e) {
      log.debug("dependency archive " + archive + " unreadable: " + e);
      return null;
    }
    Path file = cacheDir == null ? null : cacheDir.resolve(sha + ".idx");
    if (file != null && Files.isRegularFile(file)) {
      try {
        ArchiveIndex x = ArchiveIndex.read(IndexFile.read(file), sha);
        x.saved();
        archivesFromDisk.incrementAndGet();
        log.debug("dependency archive " + archive + ": index read from " + file);
        return new Loaded(size, mtime, x, null, binder);
      } catch (IOException | RuntimeException e) {
        log.info("dependency index " + file + " not usable (" + e + "); reading " + archive + " again");
      }
    }
    ArchiveIndex x;
    try {
      ArchiveBytes inMemory = whole == null ? null : ArchiveBytes.of(whole);
      if (inMemory != null) {
        try (inMemory) {
          x = ArchiveIndex.build(inMemory, archive, sha, log);
        }
      } else {
        x = ArchiveIndex.build(archive, sha, log);
      }
      archivesRead.incrementAndGet();
      log.debug("dependency archive " + archive + " read: " + x.classCount() + " classes");
    } catch (IOException | RuntimeException e) {
      log.info("dependency archive " + archive + " not readable as a zip: " + e);
      return null;
    }
    if (file == null) x.saved();
    if (file != null) {
      // Saved once the query has what it needs: on few cores the save would slow the reading.
      pendingSaves.add(() -> {
        try {
          IndexFile.write(file, x::write);
          x.saved();
        } catch (IOException | RuntimeException e) {
          log.info("cannot save the index of " + archive + " in " + cacheDir + ": " + e);
        }
      });
    }
    return new Loaded(size, mtime, x, null, binder);
  }

  /** Waits until the indexes read so far are saved (tests, shutdown). */
  void awaitSaved() {
    startSaves();
    try {
      saver.submit(() -> {}).get(2, java.util.concurrent.TimeUnit.MINUTES);
    } catch (Exception e) {
      log.debug("waiting for dependency indexes to be saved: " + e);
    }
  }

  private void startSaves() {
    for (Runnable r; (r = pendingSaves.poll()) != null; ) saver.execute(r);
  }

  /** Binds a class's internal name to its place in the archive and its dependency URI. */
  static Index.Binder binder(Path archive) {
    String a = archive.toAbsolutePath().normalize().toString();
    String name = archive.getFileName().toString();
    String stem = name.endsWith(".jar") ? name.substring(0, name.length() - 4) : name;
    boolean sources = Files.isRegularFile(archive.resolveSibling(stem + "-sources.jar"));
    String base;
    try {
      base = "trelvane-jdt://" + new URI(null, null, a, null).getRawPath();
    } catch (URISyntaxException e) {
      base = "trelvane-jdt://" + a;
    }
    String prefix = base;
    return internal -> new Index.FileInfo(archive.resolve(internal + ".class"),
        prefix + "?packageName="
            + URLEncoder.encode(ClassIndexer.binaryName(internal) + ".class", StandardCharsets.UTF_8)
            + "&source-range=" + sources);
  }

  /**
   * The file's bytes, read in pieces: a channel read goes through a native buffer of the read's
   * size, kept per thread, so one read of the whole file would keep the largest archive's size
   * of native memory in every thread that read one.
   */
  static byte[] readAll(Path file) throws IOException {
    try (java.nio.channels.FileChannel ch = java.nio.channels.FileChannel.open(file)) {
      long size = ch.size();
      if (size > Integer.MAX_VALUE - 8) throw new IOException("file too large to hold: " + file);
      byte[] out = new byte[(int) size];
      java.nio.ByteBuffer b = java.nio.ByteBuffer.wrap(out);
      while (b.position() < out.length) {
        b.limit(Math.min(out.length, b.position() + (1 << 18)));
        if (ch.read(b) < 0) break; // shortened meanwhile: what is there
      }
      return b.position() == out.length ? out : java.util.Arrays.copyOf(out, b.position());
    }
  }

  static String sha1(byte[] bytes) throws IOException {
    try {
      return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-1").digest(bytes));
    } catch (NoSuchAlgorithmException e) {
      throw new IOException(e);
    }
  }

  static String sha1(Path file) throws IOException {
    MessageDigest md;
    try {
      md = MessageDigest.getInstance("SHA-1");
    } catch (NoSuchAlgorithmException e) {
      throw new IOException(e);
    }
    byte[] buf = new byte[1 << 16];
    try (InputStream in = Files.newInputStream(file)) {
      for (int n; (n = in.read(buf)) > 0; ) md.update(buf, 0, n);
    }
    return HexFormat.of().formatHex(md.digest());
  }

  /**
   * The open-source list: one regular expression a line, untrimmed, matched anywhere in a name;
   * a blank line matches every name. A line that is no valid expression is logged and skipped.
   */
  static final class OpenSourceList {
    final long mtime;
    final List<java.util.regex.Pattern> patterns = new ArrayList<>();

    private OpenSourceList(long mtime) {
      this.mtime = mtime;
    }

    static OpenSourceList read(Path p, long mtime, Log log) throws IOException {
      OpenSourceList l = new OpenSourceList(mtime);
      try (BufferedReader r = new BufferedReader(
          new InputStreamReader(Files.newInputStream(p), StandardCharsets.UTF_8))) {
        for (String line; (line = r.readLine()) != null; ) {
          if (line.length() > 65536) break;
          try {
            l.patterns.add(java.util.regex.Pattern.compile(line));
          } catch (java.util.regex.PatternSyntaxException e) {
            log.info("open-source list line not a regular expression, skipped: " + line);
          }
        }
      }
      return l;
    }

    boolean matches(String name) {
      for (java.util.regex.Pattern p : patterns) if (p.matcher(name).find()) return true;
      return false;
    }
  }
}
