package io.trelvane.analyzer;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.locks.ReadWriteLock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * The references of the whole project, kept compactly in memory: entries as parallel primitive
 * columns, names interned once, and postings from each searchable name (a "key") to the entries
 * it belongs to. Trees are never kept. The entries of one file are contiguous, so a changed file
 * is dropped by marking its range dead.
 *
 * Threads: writers hold the write lock (commit of a file), readers the read lock (queries).
 */
final class Index {
  /** One declared annotation with the values written in source for each element. */
  record Annotation(String type, String[] names, String[][] values) {}

  /** Where a file's entries lie, and what the file was like when it was read. */
  static final class FileInfo {
    final Path path;
    final String uri;
    long size;
    long mtime;
    int first;
    int end; // entries [first, end)
    boolean live = true;

    FileInfo(Path path) {
      this.path = path;
      this.uri = path.toUri().toString();
    }
  }

  /** The entries of one file, collected while it is scanned and committed in one step. */
  static final class Batch {
    final List<Object[]> rows = new ArrayList<>();
    final List<Annotation[]> holders = new ArrayList<>();

    /** Returns the holder number of a set of annotations, or -1 for none. */
    int holder(Annotation[] annotations) {
      if (annotations == null || annotations.length == 0) return -1;
      holders.add(annotations);
      return holders.size() - 1;
    }

    void add(int kind, int symbolKind, String[] keys, String container, int holder, int sLine,
        int sCol, int eLine, int eCol) {
      if (keys.length == 0) return;
      rows.add(new Object[] {kind, symbolKind, keys, container, holder, sLine, sCol, eLine, eCol});
    }
  }

  final ReadWriteLock lock = new ReentrantReadWriteLock();

  private final Map<String, Integer> stringIds = new HashMap<>();
  private final List<String> strings = new ArrayList<>();
  final List<FileInfo> files = new ArrayList<>();
  private final Map<Path, Integer> fileIds = new HashMap<>();
  final List<Annotation[]> holders = new ArrayList<>();

  // Entry columns.
  int count;
  byte[] kind = new byte[1024];
  byte[] symbolKind = new byte[1024];
  int[] file = new int[1024];
  int[] startLine = new int[1024];
  int[] startCol = new int[1024];
  int[] endLine = new int[1024];
  int[] endCol = new int[1024];
  int[] container = new int[1024];
  int[] holder = new int[1024];

  // key string id -> entry ids; a key id also maps to its name part (without parameters).
  private final Map<Integer, IntList> postings = new HashMap<>();
  private final Map<String, IntList> keysByName = new HashMap<>();
  private final Map<String, IntList> keysBySimpleName = new HashMap<>();
  private final List<Integer> keyIds = new ArrayList<>();

  static final class IntList {
    int[] a = new int[2];
    int n;

    void add(int v) {
      if (n == a.length) a = Arrays.copyOf(a, n * 2);
      a[n++] = v;
    }

    void trim() {
      if (a.length > n) a = Arrays.copyOf(a, Math.max(n, 1));
    }
  }

  String string(int id) {
    return id < 0 ? "" : strings.get(id);
  }

  private int intern(String s) {
    Integer id = stringIds.get(s);
    if (id != null) return id;
    strings.add(s);
    stringIds.put(s, strings.size() - 1);
    return strings.size() - 1;
  }

  /** The id of a file, registering it when new. Caller holds the write lock. */
  int fileId(Path path) {
    Integer id = fileIds.get(path);
    if (id != null) return id;
    files.add(new FileInfo(path));
    fileIds.put(path, files.size() - 1);
    return files.size() - 1;
  }

  Integer existingFileId(Path path) {
    return fileIds.get(path);
  }

  /** Replaces the entries of a file by the batch. */
  void commit(Path path, long size, long mtime, Batch b) {
    lock.writeLock().lock();
    try {
      int f = fileId(path);
      FileInfo info = files.get(f);
      for (int e = info.first; e < info.end; e++) this.file[e] = -1;
      info.size = size;
      info.mtime = mtime;
      info.live = true;
      int holderBase = holders.size();
      holders.addAll(b.holders);
      info.first = count;
      for (Object[] r : b.rows) {
        ensure(count + 1);
        int e = count++;
        kind[e] = (byte) (int) (Integer) r[0];
        symbolKind[e] = (byte) (int) (Integer) r[1];
        file[e] = f;
        container[e] = intern((String) r[3]);
        int h = (Integer) r[4];
        holder[e] = h < 0 ? -1 : holderBase + h;
        startLine[e] = (Integer) r[5];
        startCol[e] = (Integer) r[6];
        endLine[e] = (Integer) r[7];
        endCol[e] = (Integer) r[8];
        for (String k : (String[]) r[2]) addPosting(k, e);
      }
      info.end = count;
    } finally {
      lock.writeLock().unlock();
    }
  }

  /** Drops the entries of a file that no longer exists. */
  void remove(Path path) {
    lock.writeLock().lock();
    try {
      Integer f = fileIds.get(path);
      if (f == null) return;
      FileInfo info = files.get(f);
      for (int e = info.first; e < info.end; e++) this.file[e] = -1;
      info.live = false;
    } finally {
      lock.writeLock().unlock();
    }
  }

  private void addPosting(String key, int entry) {
    int id = intern(key);
    IntList p = postings.get(id);
    if (p == null) {
      p = new IntList();
      postings.put(id, p);
      keyIds.add(id);
      String name = nameOf(key);
      keysByName.computeIfAbsent(name, k -> new IntList()).add(id);
      keysBySimpleName.computeIfAbsent(simpleOf(name), k -> new IntList()).add(id);
    }
    if (p.n > 0 && p.a[p.n - 1] == entry) return;
    p.add(entry);
  }

  /** Shrinks the growable arrays after the import. Caller holds no lock. */
  void trim() {
    lock.writeLock().lock();
    try {
      for (IntList p : postings.values()) p.trim();
      for (IntList p : keysByName.values()) p.trim();
      for (IntList p : keysBySimpleName.values()) p.trim();
      int n = Math.max(count, 1);
      kind = Arrays.copyOf(kind, n);
      symbolKind = Arrays.copyOf(symbolKind, n);
      file = Arrays.copyOf(file, n);
      startLine = Arrays.copyOf(startLine, n);
      startCol = Arrays.copyOf(startCol, n);
      endLine = Arrays.copyOf(endLine, n);
      endCol = Arrays.copyOf(endCol, n);
      container = Arrays.copyOf(container, n);
      holder = Arrays.copyOf(holder, n);
    } finally {
      lock.writeLock().unlock();
    }
  }

  private void ensure(int n) {
    if (n <= kind.length) return;
    int c = Math.max(n, kind.length * 2);
    kind = Arrays.copyOf(kind, c);
    symbolKind = Arrays.copyOf(symbolKind, c);
    file = Arrays.copyOf(file, c);
    startLine = Arrays.copyOf(startLine, c);
    startCol = Arrays.copyOf(startCol, c);
    endLine = Arrays.copyOf(endLine, c);
    endCol = Arrays.copyOf(endCol, c);
    container = Arrays.copyOf(container, c);
    holder = Arrays.copyOf(holder, c);
  }

  /** The name part of a key: without its parameter list. */
  static String nameOf(String key) {
    int p = key.indexOf('(');
    return p < 0 ? key : key.substring(0, p);
  }

  static String simpleOf(String name) {
    int d = name.lastIndexOf('.');
    return d < 0 ? name : name.substring(d + 1);
  }

  // ---- reading (caller holds the read lock) ----

  int keyCount() {
    return keyIds.size();
  }

  int keyId(int k) {
    return keyIds.get(k);
  }

  IntList keysNamed(String name) {
    return keysByName.get(name);
  }

  IntList keysWithSimpleName(String simple) {
    return keysBySimpleName.get(simple);
  }

  IntList postings(int keyId) {
    return postings.get(keyId);
  }
}
