package io.trelvane.analyzer;

import java.io.IOException;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchEvent;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.HashMap;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * What changed below the project's directories since the last look, from the file system's
 * change events, so that a query need not stat every file.
 *
 * An event reaches us through the JDK's watch thread some time after the write it reports. So
 * that a query sees every write made before it arrived, each look first creates a file of its
 * own in a directory watched by the same service and waits for that file's event: the kernel
 * queues a watch's events in the order the writes happened, and the watch thread hands them on
 * in that order, so every earlier write's event is then in hand. Whenever that cannot be
 * trusted (events lost to an overflow, the barrier not seen in time, a directory that cannot be
 * watched, a file system whose events do not cover every writer) the look reports false and the
 * caller checks every file instead.
 *
 * Not thread-safe: the workspace calls it under its refresh lock.
 */
final class SourceWatch implements AutoCloseable {
  private static final long BARRIER_WAIT_MS = Long.getLong("analyzer.watchBarrierMs", 2000);
  // Local file systems whose events report every write made on this machine. Network and
  // user-space file systems miss writes made elsewhere: those projects are checked file by file.
  private static final Set<String> LOCAL_TYPES = Set.of("ext2", "ext3", "ext4", "xfs", "btrfs",
      "tmpfs", "overlay", "zfs", "f2fs", "jfs", "reiserfs", "bcachefs", "ramfs");
  private static final WatchEvent.Kind<?>[] KINDS = {StandardWatchEventKinds.ENTRY_CREATE,
      StandardWatchEventKinds.ENTRY_DELETE, StandardWatchEventKinds.ENTRY_MODIFY};

  private final WatchService service;
  private final Path barrierDir;
  private final WatchKey barrierKey;
  private final Map<WatchKey, Path> keys = new HashMap<>();
  private final Map<Path, WatchKey> byDir = new HashMap<>();
  private final Object rootDevice;
  private final Log log;
  private long sequence;
  /** A directory could not be watched: events no longer cover the project. */
  private boolean broken;

  private SourceWatch(WatchService service, Path barrierDir, WatchKey barrierKey,
      Object rootDevice, Log log) {
    this.service = service;
    this.barrierDir = barrierDir;
    this.barrierKey = barrierKey;
    this.rootDevice = rootDevice;
    this.log = log;
  }

  /**
   * A watch for a project at root, its barrier files in barrierDir (outside the project: nothing
   * is written into it); null when the platform or the file system cannot give one.
   */
  static SourceWatch open(Path root, Path barrierDir, Log log) {
    if (!Boolean.parseBoolean(System.getProperty("analyzer.watch", "true"))) return null;
    WatchService service = null;
    try {
      String type = Files.getFileStore(root).type();
      if (!LOCAL_TYPES.contains(type)) {
        log.info("project on a " + type + " file system: every file is checked before a query");
        return null;
      }
      Files.createDirectories(barrierDir);
      service = FileSystems.getDefault().newWatchService();
      WatchKey b = barrierDir.register(service, StandardWatchEventKinds.ENTRY_CREATE);
      return new SourceWatch(service, barrierDir, b, device(root), log);
    } catch (IOException | RuntimeException e) {
      log.info("no change events for " + root + " (" + e + "): every file is checked before a query");
      if (service != null) {
        try {
          service.close();
        } catch (IOException ignored) {
          // nothing more to release
        }
      }
      return null;
    }
  }

  private static Object device(Path p) throws IOException {
    try {
      return Files.getAttribute(p, "unix:dev", LinkOption.NOFOLLOW_LINKS);
    } catch (UnsupportedOperationException | IllegalArgumentException e) {
      return null;
    }
  }

  /** Whether events still cover every directory registered. */
  boolean usable() {
    return !broken;
  }

  /** Watches dir (before it is listed, so no file created meanwhile goes unseen). */
  void register(Path dir) {
    if (broken) return;
    try {
      WatchKey old = byDir.get(dir);
      if (old != null && old.isValid()) return;
      Object dev = device(dir);
      if (dev != null && !dev.equals(rootDevice)) {
        String type = Files.getFileStore(dir).type();
        if (!LOCAL_TYPES.contains(type)) throw new IOException(dir + " is on a " + type + " file system");
      }
      WatchKey k = dir.register(service, KINDS);
      keys.put(k, dir);
      byDir.put(dir, k);
    } catch (IOException | RuntimeException e) {
      // Typically the kernel's limit of watches: the caller goes back to checking every file.
      log.info("cannot watch " + dir + " (" + e + "): every file is checked before a query");
      broken = true;
    }
  }

  /** Stops watching dir and every directory below it. */
  void unregister(Path dir) {
    for (var it = byDir.entrySet().iterator(); it.hasNext(); ) {
      var e = it.next();
      if (!e.getKey().startsWith(dir)) continue;
      e.getValue().cancel();
      keys.remove(e.getValue());
      it.remove();
    }
  }

  /**
   * Adds to touched every path named by an event since the last call (files and directories;
   * a directory that can no longer be watched is named itself). False when events may have been
   * missed: the caller must then check every file.
   */
  boolean changes(Set<Path> touched) {
    if (broken) return false;
    String name = "sync-" + ++sequence;
    Path barrier = barrierDir.resolve(name);
    boolean complete = true;
    try {
      Files.deleteIfExists(barrier);
      Files.createFile(barrier);
      long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(BARRIER_WAIT_MS);
      boolean seen = false;
      while (!seen) {
        long left = deadline - System.nanoTime();
        WatchKey k = left <= 0 ? null : service.poll(left, TimeUnit.NANOSECONDS);
        if (k == null) {
          log.info("change events late by more than " + BARRIER_WAIT_MS + " ms: checking every file");
          return false;
        }
        Path dir = keys.get(k);
        for (WatchEvent<?> ev : k.pollEvents()) {
          if (ev.kind() == StandardWatchEventKinds.OVERFLOW) {
            complete = false;
          } else if (k == barrierKey) {
            if (ev.context() instanceof Path p && p.toString().equals(name)) seen = true;
          } else if (dir != null && ev.context() instanceof Path p) {
            touched.add(dir.resolve(p));
          }
        }
        if (!k.reset()) {
          if (k == barrierKey) {
            log.info("the watch's own folder " + barrierDir + " went away: checking every file");
            broken = true;
            return false;
          }
          if (dir != null) {
            keys.remove(k);
            byDir.remove(dir, k);
            touched.add(dir);
          }
        }
      }
      return complete;
    } catch (IOException | ClosedWatchServiceException e) {
      log.info("change events unavailable (" + e + "): checking every file");
      broken = true;
      return false;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return false;
    } finally {
      try {
        Files.deleteIfExists(barrier);
      } catch (IOException e) {
        log.debug("cannot remove " + barrier + ": " + e);
      }
    }
  }

  @Override
  public void close() {
    try {
      service.close();
    } catch (IOException e) {
      log.debug("closing the watch: " + e);
    }
  }
}
