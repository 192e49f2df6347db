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
  static final int BATCH_CHARS = Integer.getInteger("analyzer.batchChars", 6_000_000);

  final Project project;
  final Index index = new Index();
  private final Stubs stubs = new Stubs();
  private final Log log;
  private final int threads;
  private Indexer indexer;
  private final Object refreshLock = new Object();

  Workspace(Path root, Log log) {
    this.project = new Project(root);
    this.log = log;
    this.threads = Math.max(1, Math.min(Integer.getInteger("analyzer.threads",
        Runtime.getRuntime().availableProcessors()), 4));
  }

  /** Imports the project; progress gets the percentage done. Never throws. */
  void importProject(Project.Settings settings, IntConsumer progress) {
    long t0 = System.nanoTime();
    project.scan(log);
    List<Path> files = project.sources;
    log.info("importing " + project.root + ": " + files.size() + " Java files");
    ExecutorService pool = Executors.newFixedThreadPool(threads + 1, r -> {
      Thread t = new Thread(r, "import");
      t.setDaemon(true);
      return t;
    });
    try {
      Future<List<Path>> cp = pool.submit(() -> project.classPath(settings, log));
      List<List<Path>> batches = batches(files, BATCH_CHARS / 4);
      List<Future<?>> parsed = new ArrayList<>();
      for (List<Path> b : batches) parsed.add(pool.submit(() -> stubs.build(b, log)));
      for (Future<?> f : parsed) f.get();
      progress.accept(20);
      indexer = new Indexer(index, stubs, cp.get(), log);
      List<List<Path>> work = batches(files, BATCH_CHARS);
      AtomicInteger done = new AtomicInteger();
      List<Future<?>> analysed = new ArrayList<>();
      for (List<Path> b : work) {
        analysed.add(pool.submit(() -> {
          indexer.indexBatch(b, () -> false);
          progress.accept(20 + 80 * done.incrementAndGet() / Math.max(work.size(), 1));
        }));
      }
      for (Future<?> f : analysed) f.get();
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

  /** Re-analyses the files that changed on disk since they were indexed. */
  void refresh() {
    synchronized (refreshLock) {
      List<Path> changed = new ArrayList<>();
      List<Path> gone = new ArrayList<>();
      List<Index.FileInfo> files;
      index.lock.readLock().lock();
      try {
        files = new ArrayList<>(index.files);
      } finally {
        index.lock.readLock().unlock();
      }
      for (Index.FileInfo f : files) {
        if (!f.live) continue;
        try {
          BasicFileAttributes a = Files.readAttributes(f.path, BasicFileAttributes.class);
          if (a.size() != f.size || a.lastModifiedTime().toMillis() != f.mtime) changed.add(f.path);
        } catch (NoSuchFileException e) {
          gone.add(f.path);
        } catch (IOException e) {
          log.debug("cannot stat " + f.path + ": " + e);
        }
      }
      for (Path p : gone) {
        index.remove(p);
        stubs.remove(p);
      }
      if (changed.isEmpty()) return;
      log.info("re-analysing " + changed.size() + " changed files");
      stubs.build(changed, log);
      indexer.indexBatch(changed, () -> false);
    }
  }

  List<Object> query(Map<String, Object> args, BooleanSupplier cancelled) {
    Query q = new Query(args, project.root);
    refresh();
    index.lock.readLock().lock();
    try {
      return q.run(index, cancelled);
    } finally {
      index.lock.readLock().unlock();
    }
  }
}
