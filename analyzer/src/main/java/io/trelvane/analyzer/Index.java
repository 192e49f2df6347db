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
    /** Where answers from this file sort among files: its id, or the class's place in its archive. */
    int order = -1;

    FileInfo(Path path) {
      this(path, path.toUri().toString());
    }

    FileInfo(Path path, String uri) {
      this.path = path;
      this.uri = uri;
    }
  }

  /** The entries of one file, collected while it is scanned and committed in one step. */
  static final class Batch {
    final List<Annotation[]> holders = new ArrayList<>();
    final List<String[]> keys = new ArrayList<>();
    final List<String> containers = new ArrayList<>();
    int n;
    int[] ints = new int[64]; // per row: kind, symbolKind, holder, sLine, sCol, eLine, eCol

    /** Returns the holder number of a set of annotations, or -1 for none. */
    int holder(Annotation[] annotations) {
      if (annotations == null || annotations.length == 0) return -1;
      holders.add(annotations);
      return holders.size() - 1;
    }

    void add(int kind, int symbolKind, String[] keys, String container, int holder, int sLine,
        int sCol, int eLine, int eCol) {
      if (keys.length == 0) return;
      if ((n + 1) * 7 > ints.length) ints = Arrays.copyOf(ints, ints.length * 2);
      int o = n * 7;
      ints[o] = kind;
      ints[o + 1] = symbolKind;
      ints[o + 2] = holder;
      ints[o + 3] = sLine;
      ints[o + 4] = sCol;
      ints[o + 5] = eLine;
      ints[o + 6] = eCol;
      this.keys.add(keys);
      containers.add(container);
      n++;
    }
  }

  final ReadWriteLock lock = new ReentrantReadWriteLock();

  // Made on the first intern after a read: an index read from disk is mostly only queried.
  private Map<String, Integer> stringIds = new HashMap<>();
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
  // Indexed by string id; null for strings that are no key.
  private final List<IntList> postings = new ArrayList<>();
  private final Map<String, IntList> keysByName = new HashMap<>();
  private final Map<String, IntList> keysBySimpleName = new HashMap<>();
  private final List<Integer> keyIds = new ArrayList<>();
  /** String id -> its place in keyIds (the order keys first got an entry); -1: no key. */
  private int[] keyRank = new int[0];
  /**
   * Set for an index whose files are committed out of order (an archive's classes, parsed as
   * queries need them): keys rank by where they first occur in file order (file, entry, place
   * among the entry's keys), as if the files had been committed in that order.
   */
  private final boolean byFileOrder;
  private long[] firstAt = new long[0]; // string id -> (order << 40 | row << 16 | key), byFileOrder

  Index() {
    this(false);
  }

  Index(boolean byFileOrder) {
    this.byFileOrder = byFileOrder;
  }

  boolean byFileOrder() {
    return byFileOrder;
  }

  private void ranked(int id) {
    if (id >= keyRank.length) {
      int old = keyRank.length;
      keyRank = Arrays.copyOf(keyRank, Math.max(id + 1, old * 2));
      Arrays.fill(keyRank, old, keyRank.length, -1);
    }
    keyRank[id] = keyIds.size();
    keyIds.add(id);
  }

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

    boolean contains(int v) {
      for (int k = 0; k < n; k++) if (a[k] == v) return true;
      return false;
    }
  }

  String string(int id) {
    return id < 0 ? "" : strings.get(id);
  }

  private int intern(String s) {
    if (stringIds == null) {
      stringIds = new HashMap<>(strings.size() * 2);
      for (int k = 0; k < strings.size(); k++) stringIds.putIfAbsent(strings.get(k), k);
    }
    Integer id = stringIds.get(s);
    if (id != null) return id;
    strings.add(s);
    stringIds.put(s, strings.size() - 1);
    return strings.size() - 1;
  }

  /** The id of a file, registering it when new. Caller holds the write lock. */
  int fileId(Path path) {
    return fileId(path, null);
  }

  private int fileId(Path path, String uri) {
    Integer id = fileIds.get(path);
    if (id != null) return id;
    FileInfo info = uri == null ? new FileInfo(path) : new FileInfo(path, uri);
    info.order = files.size();
    files.add(info);
    fileIds.put(path, files.size() - 1);
    return files.size() - 1;
  }

  Integer existingFileId(Path path) {
    return fileIds.get(path);
  }

  /** Replaces the entries of a file by the batch. */
  void commit(Path path, long size, long mtime, Batch b) {
    commit(path, null, size, mtime, b);
  }

  /** As above, for an entry whose URI is not its path's (a class inside an archive). */
  void commit(Path path, String uri, long size, long mtime, Batch b) {
    commit(path, uri, -1, size, mtime, b);
  }

  /** As above; order (when not negative) is where the file's answers sort among the files. */
  void commit(Path path, String uri, int order, long size, long mtime, Batch b) {
    lock.writeLock().lock();
    try {
      int f = fileId(path, uri);
      FileInfo info = files.get(f);
      if (order >= 0) info.order = order;
      for (int e = info.first; e < info.end; e++) this.file[e] = -1;
      info.size = size;
      info.mtime = mtime;
      info.live = true;
      int holderBase = holders.size();
      holders.addAll(b.holders);
      info.first = count;
      String lastContainer = null;
      int lastContainerId = -1;
      for (int r = 0; r < b.n; r++) {
        ensure(count + 1);
        int e = count++;
        int o = r * 7;
        kind[e] = (byte) b.ints[o];
        symbolKind[e] = (byte) b.ints[o + 1];
        file[e] = f;
        String c = b.containers.get(r);
        if (c != lastContainer) {
          lastContainer = c;
          lastContainerId = intern(c);
        }
        container[e] = lastContainerId;
        int h = b.ints[o + 2];
        holder[e] = h < 0 ? -1 : holderBase + h;
        startLine[e] = b.ints[o + 3];
        startCol[e] = b.ints[o + 4];
        endLine[e] = b.ints[o + 5];
        endCol[e] = b.ints[o + 6];
        String[] ks = b.keys.get(r);
        for (int j = 0; j < ks.length; j++) {
          int id = addPosting(ks[j], e);
          if (byFileOrder) firstAt(id, ((long) info.order << 40) | ((long) r << 16) | Math.min(j, 0xffff));
        }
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

  private void firstAt(int id, long at) {
    if (id >= firstAt.length) {
      int old = firstAt.length;
      firstAt = Arrays.copyOf(firstAt, Math.max(id + 1, old * 2));
      Arrays.fill(firstAt, old, firstAt.length, Long.MAX_VALUE);
    }
    if (at < firstAt[id]) firstAt[id] = at;
  }

  private int addPosting(String key, int entry) {
    int id = intern(key);
    while (postings.size() <= id) postings.add(null);
    IntList p = postings.get(id);
    if (p == null) {
      p = new IntList();
      postings.set(id, p);
      ranked(id);
      String name = nameOf(key);
      keysByName.computeIfAbsent(name, k -> new IntList()).add(id);
      keysBySimpleName.computeIfAbsent(simpleOf(name), k -> new IntList()).add(id);
    }
    if (p.n > 0 && p.a[p.n - 1] == entry) return id;
    p.add(entry);
    return id;
  }

  /** Shrinks the growable arrays after the import. Caller holds no lock. */
  void trim() {
    lock.writeLock().lock();
    try {
      for (IntList p : postings) if (p != null) p.trim();
      for (IntList p : keysByName.values()) p.trim();
      for (IntList p : keysBySimpleName.values()) p.trim();
      int ids = postings.size(); // every key id is below it
      if (firstAt.length > ids) firstAt = Arrays.copyOf(firstAt, ids);
      if (keyRank.length > ids) keyRank = Arrays.copyOf(keyRank, ids);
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

  /**
   * The keys in the order they first got an entry: the order of the files and of the entries
   * within them, so any index holding the same entries in the same order ranks them alike.
   */
  void sortByFirstEntry(IntList keys) {
    if (byFileOrder) {
      // No two keys share a first place.
      long[] at = new long[keys.n];
      for (int k = 0; k < keys.n; k++) at[k] = firstAt[keys.a[k]];
      Integer[] idx = new Integer[keys.n];
      for (int k = 0; k < keys.n; k++) idx[k] = k;
      Arrays.sort(idx, (x, y) -> Long.compare(at[x], at[y]));
      int[] sorted = new int[keys.n];
      for (int k = 0; k < keys.n; k++) sorted[k] = keys.a[idx[k]];
      System.arraycopy(sorted, 0, keys.a, 0, keys.n);
      return;
    }
    int[] r = new int[keys.n];
    for (int k = 0; k < keys.n; k++) r[k] = keyRank[keys.a[k]];
    Arrays.sort(r);
    for (int k = 0; k < keys.n; k++) keys.a[k] = keyIds.get(r[k]);
  }

  int keyId(int k) {
    return keyIds.get(k);
  }

  /** Each distinct key name with the keys that bear it. */
  Iterable<Map.Entry<String, IntList>> names() {
    return keysByName.entrySet();
  }

  IntList keysNamed(String name) {
    return keysByName.get(name);
  }

  IntList keysWithSimpleName(String simple) {
    return keysBySimpleName.get(simple);
  }

  IntList postings(int keyId) {
    return keyId < postings.size() ? postings.get(keyId) : null;
  }

  // ---- persistence ----

  /**
   * Writes the live entries (dead ones are dropped, entries renumbered). Each file is written by
   * the name nameOf gives it; read() binds the names back to files. Caller holds no lock.
   */
  void write(java.io.DataOutput out, java.util.function.Function<FileInfo, String> nameOf)
      throws java.io.IOException {
    lock.readLock().lock();
    try {
      int[] remap = new int[count];
      Arrays.fill(remap, -1);
      int live = 0;
      List<FileInfo> kept = new ArrayList<>();
      for (FileInfo f : files) {
        if (!f.live) continue;
        kept.add(f);
        for (int e = f.first; e < f.end; e++) if (file[e] >= 0) remap[e] = live++;
      }
      out.writeInt(strings.size());
      for (String str : strings) writeString(out, str);
      out.writeInt(kept.size());
      for (FileInfo f : kept) {
        writeString(out, nameOf.apply(f));
        out.writeLong(f.size);
        out.writeLong(f.mtime);
      }
      out.writeInt(holders.size());
      for (Annotation[] h : holders) {
        out.writeInt(h.length);
        for (Annotation a : h) {
          writeString(out, a.type());
          out.writeInt(a.names().length);
          for (int k = 0; k < a.names().length; k++) {
            writeString(out, a.names()[k]);
            out.writeInt(a.values()[k].length);
            for (String v : a.values()[k]) writeString(out, v);
          }
        }
      }
      out.writeInt(live);
      int fileNo = 0;
      for (FileInfo f : kept) {
        for (int e = f.first; e < f.end; e++) {
          if (remap[e] < 0) continue;
          out.writeByte(kind[e]);
          out.writeByte(symbolKind[e]);
          out.writeInt(fileNo);
          out.writeInt(startLine[e]);
          out.writeInt(startCol[e]);
          out.writeInt(endLine[e]);
          out.writeInt(endCol[e]);
          out.writeInt(container[e]);
          out.writeInt(holder[e]);
        }
        fileNo++;
      }
      out.writeInt(keyIds.size());
      for (int id : keyIds) {
        IntList p = postings.get(id);
        int n = 0;
        for (int k = 0; k < p.n; k++) if (p.a[k] < count && remap[p.a[k]] >= 0) n++;
        out.writeInt(id);
        out.writeInt(n);
        for (int k = 0; k < p.n; k++) {
          if (p.a[k] < count && remap[p.a[k]] >= 0) out.writeInt(remap[p.a[k]]);
        }
      }
    } finally {
      lock.readLock().unlock();
    }
  }

  /** Binds a written file name to the file it stands for. */
  interface Binder {
    FileInfo bind(String name);
  }

  /**
   * Reads what write() wrote. Malformed input gives an IOException or a RuntimeException; every
   * count is checked against what is left, so a corrupt file cannot make it allocate wildly.
   */
  static Index read(java.nio.ByteBuffer in, Binder binder) throws java.io.IOException {
    Index x = new Index();
    x.stringIds = null;
    int ns = count(in, 4);
    for (int k = 0; k < ns; k++) x.strings.add(readString(in));
    int nf = count(in, 20);
    for (int k = 0; k < nf; k++) {
      FileInfo f = binder.bind(readString(in));
      f.order = k;
      f.size = in.getLong();
      f.mtime = in.getLong();
      if (x.fileIds.put(f.path, x.files.size()) != null) throw new java.io.IOException("duplicate file");
      x.files.add(f);
    }
    int nh = count(in, 4);
    for (int k = 0; k < nh; k++) {
      Annotation[] h = new Annotation[count(in, 8)];
      for (int j = 0; j < h.length; j++) {
        String type = readString(in);
        int nn = count(in, 8);
        String[] names = new String[nn];
        String[][] values = new String[nn][];
        for (int m = 0; m < nn; m++) {
          names[m] = readString(in);
          values[m] = new String[count(in, 4)];
          for (int v = 0; v < values[m].length; v++) values[m][v] = readString(in);
        }
        h[j] = new Annotation(type, names, values);
      }
      x.holders.add(h);
    }
    int n = count(in, 30);
    x.count = n;
    x.kind = new byte[Math.max(n, 1)];
    x.symbolKind = new byte[Math.max(n, 1)];
    x.file = new int[Math.max(n, 1)];
    x.startLine = new int[Math.max(n, 1)];
    x.startCol = new int[Math.max(n, 1)];
    x.endLine = new int[Math.max(n, 1)];
    x.endCol = new int[Math.max(n, 1)];
    x.container = new int[Math.max(n, 1)];
    x.holder = new int[Math.max(n, 1)];
    int prevFile = 0;
    for (int e = 0; e < n; e++) {
      x.kind[e] = in.get();
      x.symbolKind[e] = in.get();
      int f = in.getInt();
      if (f < prevFile || f >= nf) throw new java.io.IOException("bad file number");
      prevFile = f;
      x.file[e] = f;
      x.startLine[e] = in.getInt();
      x.startCol[e] = in.getInt();
      x.endLine[e] = in.getInt();
      x.endCol[e] = in.getInt();
      x.container[e] = checked(in.getInt(), ns);
      int h = in.getInt();
      x.holder[e] = h < 0 ? -1 : checked(h, nh);
    }
    // Entry ranges: each file's entries are contiguous, in file order.
    int e = 0;
    for (int k = 0; k < nf; k++) {
      FileInfo f = x.files.get(k);
      f.first = e;
      while (e < n && x.file[e] == k) e++;
      f.end = e;
    }
    int nk = count(in, 8);
    for (int k = 0; k < nk; k++) {
      int id = checked(in.getInt(), ns);
      IntList p = new IntList();
      int np = count(in, 4);
      p.a = new int[Math.max(np, 1)];
      for (int j = 0; j < np; j++) p.a[j] = checked(in.getInt(), n);
      p.n = np;
      while (x.postings.size() <= id) x.postings.add(null);
      if (x.postings.set(id, p) != null) throw new java.io.IOException("duplicate key");
      x.ranked(id);
      String key = x.strings.get(id);
      String name = nameOf(key);
      x.keysByName.computeIfAbsent(name, q -> new IntList()).add(id);
      x.keysBySimpleName.computeIfAbsent(simpleOf(name), q -> new IntList()).add(id);
    }
    if (in.hasRemaining()) throw new java.io.IOException("trailing bytes");
    return x;
  }

  private static int count(java.nio.ByteBuffer in, int minBytesEach) throws java.io.IOException {
    int n = in.getInt();
    if (n < 0 || (long) n * minBytesEach > in.remaining()) throw new java.io.IOException("bad count");
    return n;
  }

  private static int checked(int v, int limit) throws java.io.IOException {
    if (v < 0 || v >= limit) throw new java.io.IOException("bad reference");
    return v;
  }

  static void writeString(java.io.DataOutput out, String s) throws java.io.IOException {
    byte[] b = s.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    out.writeInt(b.length);
    out.write(b);
  }

  static String readString(java.nio.ByteBuffer in) throws java.io.IOException {
    int n = count(in, 1);
    String s = new String(in.array(), in.arrayOffset() + in.position(), n,
        java.nio.charset.StandardCharsets.UTF_8);
    in.position(in.position() + n);
    return s;
  }
}
