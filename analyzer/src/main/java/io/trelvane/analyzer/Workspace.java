package io.trelvane.analyzer;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import java.util.function.IntConsumer;

/**
 * The imported project: its index, kept current. The import attributes everything once;
 * before each query, files changed on disk since (size or mtime) are analysed again.
 *
 * Threads: import runs once on its own thread; queries run concurrently under the index's read
 * lock; refreshes are serialised among themselves.
 */
final class Workspace {
  private final int batchChars = Integer.getInteger("analyzer.batchChars", 6_000_000);
  static final String SOURCES_CACHE = "sources.idx";

  final Project project;
  volatile Index index = new Index();
  final Dependencies deps;
  private final Stubs stubs = new Stubs();
  private final boolean compileStubs =
      Boolean.parseBoolean(System.getProperty("analyzer.compileStubs", "true"));
  private volatile boolean stubsBuilt;
  private final Log log;
  private final int threads;
  private final Path cacheDir; // null: nothing kept on disk
  private Indexer indexer;
  private volatile List<Path> classPath = List.of();
  private final Object refreshLock = new Object();
  private final Object saveLock = new Object();
  private volatile boolean dirty;
  /** File-system events for the project's directories; null: every file is checked instead. */
  private SourceWatch watch;
  private boolean watchTried;
  /** How many refreshes checked every file (for tests and logs). */
  final AtomicInteger everyFileChecks = new AtomicInteger();
  /** Whether the last import came from the saved index (for tests and logs). */
  volatile boolean fromCache;

  Workspace(Path root, Log log) {
    this(root, null, log);
  }

  /**
   * data: the workspace folder (-data); the index is kept below it, or nowhere when null. The
   * indexes of dependency archives are kept there too.
   */
  Workspace(Path root, Path data, Log log) {
    this(root, data, metadata(data) == null ? null : metadata(data).resolve("deps"), log);
  }

  /** archives: where the indexes of dependency archives are kept (null: memory only). */
  Workspace(Path root, Path data, Path archives, Log log) {
    this.project = new Project(root);
    this.log = log;
    this.cacheDir = metadata(data);
    this.deps = new Dependencies(archives, log);
    this.threads = Math.max(1, Math.min(Integer.getInteger("analyzer.threads",
        Runtime.getRuntime().availableProcessors()), 4));
  }

  /** The server's own folder in a workspace folder, or null without one. */
  static Path metadata(Path data) {
    return data == null ? null : data.resolve(".metadata").resolve("analyzer");
  }

  /** Whether the batches read the project's signatures from compiled stubs. */
  boolean stubsCompiled() {
    return stubs.compiled();
  }

  List<Path> classPath() {
    return classPath;
  }

  /** Imports the project; progress gets the percentage done. Never throws. */
  void importProject(Project.Settings settings, IntConsumer progress) {
    importFiles(settings, progress);
    // The change watch begins now, with every file checked once after it (what changed while
    // the import ran is analysed again), so that the first query already goes by events.
    try {
      refresh();
    } catch (RuntimeException e) {
      log.error("cannot check the project for changes made during the import", e);
    }
  }

  private void importFiles(Project.Settings settings, IntConsumer progress) {
    long t0 = System.nanoTime();
    project.scan(log);
    List<Path> files = project.sources;
    log.info("importing " + project.root + ": " + files.size() + " Java files");
    if (loadSaved(progress)) {
      log.info(String.format("import from the saved index done in %d ms: %d files, %d references",
          (System.nanoTime() - t0) / 1_000_000, index.files.size(), index.count));
      return;
    }
    ExecutorService pool = Executors.newFixedThreadPool(threads + 1, r -> {
      Thread t = new Thread(r, "import");
      t.setDaemon(true);
      return t;
    });
    try {
      Future<List<Path>> cp = pool.submit(() -> project.classPath(settings, log));
      buildStubs(files, pool);
      progress.accept(20);
      classPath = List.copyOf(cp.get());
      // Signatures compiled once; each batch then reads class files rather than re-entering
      // the stubs' sources (most of a batch's cost beyond its own files).
      if (compileStubs) stubs.compile(classPath, log);
      indexer = new Indexer(index, stubs, classPath, log);
      List<List<Path>> work = batches(files, batchChars);
      AtomicInteger done = new AtomicInteger();
      List<Future<?>> analysed = new ArrayList<>();
      // At most one batch per thread: each batch holds its trees and the signatures of every
      // class it reaches, so a batch more than there are threads is memory without speed.
      java.util.concurrent.Semaphore slots = new java.util.concurrent.Semaphore(threads);
      for (List<Path> b : work) {
        analysed.add(pool.submit(() -> {
          slots.acquireUninterruptibly();
          try {
            indexer.indexBatch(b, () -> false);
          } finally {
            slots.release();
          }
          progress.accept(20 + 80 * done.incrementAndGet() / Math.max(work.size(), 1));
        }));
      }
      for (Future<?> f : analysed) f.get();
      dirty = true;
    } catch (Exception e) {
      log.error("import failed; answering from what was indexed", e);
      if (indexer == null) indexer = new Indexer(index, stubs, List.of(), log);
    } finally {
      pool.shutdownNow();
    }
    index.trim();
    log.info(String.format("import done in %d ms: %d files, %d references",
        (System.nanoTime() - t0) / 1_000_000, index.files.size(), index.count));
  }

  private void buildStubs(List<Path> files, ExecutorService pool) throws Exception {
    List<Future<?>> parsed = new ArrayList<>();
    for (List<Path> b : batches(files, batchChars / 4)) parsed.add(pool.submit(() -> stubs.build(b, log)));
    for (Future<?> f : parsed) f.get();
    stubsBuilt = true;
  }

  /** Stubs are needed only to analyse files again; after a start from the saved index they are made then. */
  private void ensureStubs(List<Path> files) {
    if (stubsBuilt) return;
    ExecutorService pool = Executors.newFixedThreadPool(threads, r -> {
      Thread t = new Thread(r, "stubs");
      t.setDaemon(true);
      return t;
    });
    try {
      buildStubs(files, pool);
    } catch (Exception e) {
      log.error("cannot make the stubs of the project", e);
      stubsBuilt = true; // analyse with what there is rather than failing every refresh
    } finally {
      pool.shutdownNow();
    }
  }

  // ---- the saved index ----

  private Path savedFile() {
    return cacheDir == null ? null : cacheDir.resolve(SOURCES_CACHE);
  }

  /**
   * Saves the index and what it was built from, when something changed since the last save.
   * Failures are logged: the next start then imports again.
   */
  void save() {
    deps.awaitSaved();
    Path file = savedFile();
    if (file == null || !dirty) return;
    long t0 = System.nanoTime();
    // Not under the refresh lock: a save takes seconds on a large project and runs while
    // queries are answered. The index is written under its read lock (a consistent snapshot);
    // a change made meanwhile marks it dirty again, to be saved next time.
    synchronized (saveLock) {
      dirty = false;
      try {
        Index x = index;
        List<Path> cp = classPath;
        List<Path> build = new ArrayList<>(project.buildFiles);
        IndexFile.write(file, out -> {
          Index.writeString(out, project.root.toString());
          out.writeInt(cp.size());
          for (Path p : cp) Index.writeString(out, p.toString());
          writeStamps(out, build);
          writeStamps(out, cp);
          x.write(out, f -> f.path.toString());
        });
        log.info("index saved to " + file + " in " + (System.nanoTime() - t0) / 1_000_000 + " ms");
      } catch (IOException | RuntimeException e) {
        dirty = true;
        log.error("cannot save the index to " + file, e);
      }
    }
  }

  private static void writeStamps(java.io.DataOutputStream out, List<Path> files) throws IOException {
    out.writeInt(files.size());
    for (Path p : files) {
      Index.writeString(out, p.toString());
      long[] s = stamp(p);
      out.writeLong(s[0]);
      out.writeLong(s[1]);
    }
  }

  private static long[] stamp(Path p) {
    try {
      BasicFileAttributes a = Files.readAttributes(p, BasicFileAttributes.class);
      return new long[] {a.size(), a.lastModifiedTime().toMillis()};
    } catch (IOException e) {
      return new long[] {-1, -1};
    }
  }

  /** Whether the stamps read match the files now (same set, same size and mtime). */
  private static boolean stampsMatch(java.nio.ByteBuffer in, List<Path> now) throws IOException {
    int n = in.getInt();
    if (n < 0 || n > in.remaining()) throw new IOException("bad count");
    java.util.Set<Path> seen = new java.util.HashSet<>();
    boolean same = true;
    for (int k = 0; k < n; k++) {
      Path p = Path.of(Index.readString(in));
      long size = in.getLong(), mtime = in.getLong();
      long[] s = stamp(p);
      if (s[0] != size || s[1] != mtime || s[0] < 0) same = false;
      seen.add(p);
    }
    return same && seen.equals(new java.util.HashSet<>(now));
  }

  /**
   * Starts from the saved index when it is valid for this project: same root, same build files
   * and class-path archives. Files changed, added or removed since are analysed again (or
   * dropped). False when there is no usable saved index.
   */
  private boolean loadSaved(IntConsumer progress) {
    Path file = savedFile();
    if (file == null || !Files.isRegularFile(file)) return false;
    Index x;
    List<Path> cp = new ArrayList<>();
    try {
      java.nio.ByteBuffer in = IndexFile.read(file);
      if (!Index.readString(in).equals(project.root.toString())) {
        log.info("saved index is of another project; importing");
        return false;
      }
      int n = in.getInt();
      if (n < 0 || n > in.remaining()) throw new IOException("bad count");
      for (int k = 0; k < n; k++) cp.add(Path.of(Index.readString(in)));
      boolean buildSame = stampsMatch(in, project.buildFiles);
      boolean cpSame = stampsMatch(in, cp);
      if (!buildSame || !cpSame) {
        log.info("build files or class path changed since the index was saved; importing");
        return false;
      }
      x = Index.read(in, name -> new Index.FileInfo(Path.of(name)));
    } catch (IOException | RuntimeException e) {
      log.info("saved index " + file + " not usable (" + e + "); importing");
      return false;
    }
    index = x;
    classPath = List.copyOf(cp);
    indexer = new Indexer(index, stubs, classPath, log);
    progress.accept(50);
    // What changed while we were away.
    java.util.Set<Path> scanned = new java.util.HashSet<>(project.sources);
    List<Path> changed = new ArrayList<>();
    for (Index.FileInfo f : x.files) {
      if (!scanned.contains(f.path)) {
        x.remove(f.path);
        dirty = true;
        continue;
      }
      long[] s = stamp(f.path);
      if (s[0] != f.size || s[1] != f.mtime) changed.add(f.path);
    }
    for (Path p : project.sources) {
      Integer id = x.existingFileId(p);
      if (id == null) changed.add(p);
    }
    if (!changed.isEmpty()) {
      log.info("re-analysing " + changed.size() + " files changed since the index was saved");
      ensureStubs(project.sources);
      for (List<Path> b : batches(changed, batchChars)) indexer.indexBatch(b, () -> false);
      dirty = true;
    }
    fromCache = true;
    return true;
  }

  // Files grouped so that each group holds about maxChars characters of source.
  private static List<List<Path>> batches(List<Path> files, long maxChars) {
    List<List<Path>> out = new ArrayList<>();
    List<Path> cur = new ArrayList<>();
    long size = 0;
    for (Path f : files) {
      long s;
      try {
        s = Files.size(f);
      } catch (IOException e) {
        s = 0;
      }
      if (!cur.isEmpty() && size + s > maxChars) {
        out.add(cur);
        cur = new ArrayList<>();
        size = 0;
      }
      cur.add(f);
      size += s;
    }
    if (!cur.isEmpty()) out.add(cur);
    return out;
  }

  /** Re-analyses the files changed on disk since they were indexed, adds new ones, drops deleted ones. */
  void refresh() {
    synchronized (refreshLock) {
      List<Path> changed = new ArrayList<>();
      List<Path> gone = new ArrayList<>();
      List<Path> added = new ArrayList<>();
      Index x = index;
      if (!changesFromEvents(x, changed, gone, added)) checkEveryFile(x, changed, gone, added);
      for (Path p : gone) {
        x.remove(p);
        stubs.remove(p);
      }
      if (!gone.isEmpty()) dirty = true;
      changed.addAll(added);
      if (changed.isEmpty()) return;
      log.info("re-analysing " + changed.size() + " changed files (" + added.size() + " new)");
      if (!stubsBuilt) {
        List<Path> all = new ArrayList<>();
        x.lock.readLock().lock();
        try {
          for (Index.FileInfo f : x.files) if (f.live) all.add(f.path);
        } finally {
          x.lock.readLock().unlock();
        }
        all.addAll(added);
        ensureStubs(all);
      } else {
        stubs.build(changed, log);
        stubs.recompile(changed, classPath, log);
      }
      indexer.indexBatch(changed, () -> false);
      dirty = true;
    }
  }

  /**
   * Every indexed file's size and mtime against the disk, and every directory whose mtime
   * changed listed again: correct whatever the file system, one stat per file and directory.
   */
  private void checkEveryFile(Index x, List<Path> changed, List<Path> gone, List<Path> added) {
    everyFileChecks.incrementAndGet();
    List<Index.FileInfo> files;
    x.lock.readLock().lock();
    try {
      files = new ArrayList<>(x.files);
    } finally {
      x.lock.readLock().unlock();
    }
    // Spread over the cores (0: unchanged, 1: changed, 2: gone).
    byte[] state = new byte[files.size()];
    java.util.stream.IntStream.range(0, files.size()).parallel().forEach(k -> {
      Index.FileInfo f = files.get(k);
      if (!f.live) return;
      try {
        BasicFileAttributes a = Files.readAttributes(f.path, BasicFileAttributes.class);
        if (a.size() != f.size || a.lastModifiedTime().toMillis() != f.mtime) state[k] = 1;
      } catch (NoSuchFileException e) {
        state[k] = 2;
      } catch (IOException | RuntimeException e) {
        log.debug("cannot stat " + f.path + ": " + e);
      }
    });
    for (int k = 0; k < state.length; k++) {
      if (state[k] == 1) changed.add(files.get(k).path);
      else if (state[k] == 2) gone.add(files.get(k).path);
    }
    added.addAll(project.newSources(p -> isLive(x, p), log));
  }

  private static boolean isLive(Index x, Path p) {
    Integer id = x.existingFileId(p);
    return id != null && x.files.get(id).live;
  }

  /**
   * The changes named by file-system events since the last query, checked by stat. False when
   * events cannot tell (no watch, events lost, the first query since the watch began): the
   * caller then checks every file.
   */
  private boolean changesFromEvents(Index x, List<Path> changed, List<Path> gone, List<Path> added) {
    if (watch == null) {
      if (watchTried) return false;
      watchTried = true;
      // Watches first, then every file checked once: a change made before a directory was
      // watched is found by that check, one made after by its event.
      watch = SourceWatch.open(project.root, watchFolder(), log);
      if (watch == null) return false;
      project.onNewDir = watch::register;
      for (Path d : new ArrayList<>(project.dirs.keySet())) watch.register(d);
      if (!watch.usable()) stopWatching();
      return false;
    }
    java.util.Set<Path> touched = new java.util.LinkedHashSet<>();
    boolean complete = watch.changes(touched);
    if (!watch.usable()) {
      stopWatching();
      return false;
    }
    if (!complete) return false;
    if (touched.isEmpty()) return true;
    // Files an event named are analysed again when they exist: a write within the mtime's tick
    // that kept the size shows in no stat. Files below a directory that changed as a whole are
    // compared by stat.
    java.util.Set<Path> named = new java.util.LinkedHashSet<>();
    java.util.Set<Path> candidates = new java.util.LinkedHashSet<>();
    for (Path p : touched) {
      String n = p.getFileName() == null ? "" : p.getFileName().toString();
      boolean wasDir = project.dirs.containsKey(p);
      boolean isDir = Files.isDirectory(p, java.nio.file.LinkOption.NOFOLLOW_LINKS);
      if (wasDir || isDir) {
        // A directory made, removed, renamed or no longer watched: everything below it.
        watch.unregister(p);
        project.dirs.keySet().removeIf(d -> d.startsWith(p));
        x.lock.readLock().lock();
        try {
          for (Index.FileInfo f : x.files) if (f.live && f.path.startsWith(p)) candidates.add(f.path);
        } finally {
          x.lock.readLock().unlock();
        }
        if (isDir && !Project.skipped(n) && project.dirs.containsKey(p.getParent())) {
          List<Path> found = new ArrayList<>();
          project.walkNew(p, found, log);
          candidates.addAll(found);
        }
      } else if (Project.isSource(n)) {
        named.add(p);
      }
    }
    candidates.addAll(named);
    if (!watch.usable()) { // a new directory could not be watched
      stopWatching();
      return false;
    }
    for (Path p : candidates) {
      Integer id = x.existingFileId(p);
      Index.FileInfo f = id == null ? null : x.files.get(id);
      boolean live = f != null && f.live;
      BasicFileAttributes a;
      try {
        a = Files.readAttributes(p, BasicFileAttributes.class);
      } catch (NoSuchFileException e) {
        if (live) gone.add(p);
        continue;
      } catch (IOException | RuntimeException e) {
        log.debug("cannot stat " + p + ": " + e);
        continue;
      }
      if (live) {
        if (named.contains(p) || a.size() != f.size || a.lastModifiedTime().toMillis() != f.mtime) {
          changed.add(p);
        }
      } else if (a.isRegularFile() && project.dirs.containsKey(p.getParent())) {
        added.add(p);
      }
    }
    return true;
  }

  private Path watchFolder() {
    if (cacheDir != null) return cacheDir.resolve("watch");
    try {
      Path t = Files.createTempDirectory("analyzer-watch");
      t.toFile().deleteOnExit();
      return t;
    } catch (IOException e) {
      return Path.of(System.getProperty("java.io.tmpdir"), "analyzer-watch-" + ProcessHandle.current().pid());
    }
  }

  private void stopWatching() {
    if (watch != null) watch.close();
    watch = null;
    project.onNewDir = null;
  }

  /** Releases the change watch. */
  void close() {
    synchronized (refreshLock) {
      stopWatching();
    }
  }

  List<Object> query(Map<String, Object> args, BooleanSupplier cancelled) {
    Query q = new Query(args, project.root);
    refresh();
    List<Object> out;
    Index x = index;
    x.lock.readLock().lock();
    try {
      out = q.run(x, cancelled);
    } finally {
      x.lock.readLock().unlock();
    }
    List<Path> archives = deps.select(classPath, q.scope);
    if (archives.isEmpty()) return out;
    out.addAll(deps.search(archives, q, cancelled));
    return out;
  }
}
