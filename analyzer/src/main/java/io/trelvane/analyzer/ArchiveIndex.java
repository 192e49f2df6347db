package io.trelvane.analyzer;

import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.BitSet;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.BooleanSupplier;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * One dependency archive, searchable without parsing every method of it. Reading the archive
 * walks only the constant pool of each class and records the name tokens the class refers to
 * (the pieces of class, member and descriptor names between separators, plus the names of the
 * supertypes, within the archive, of every class it names). Every key an entry of that class can
 * bear is made of such tokens, so a query parses with ASM only the classes holding every literal
 * piece of its pattern, and keeps the entries it parsed for later queries.
 *
 * Threads: search() is synchronized; one query at a time per archive.
 */
final class ArchiveIndex {
  static final int FORMAT = 1;
  private static final String MAGIC = "archive-tokens";
  /** Names no constant pool spells: they come from descriptor letters. */
  private static final Set<String> PRIMITIVES =
      Set.of("void", "boolean", "byte", "char", "short", "int", "long", "float", "double");

  final String sha;
  /** Per class, in archive order: the zip entry (null: the name's path) and the internal name. */
  private String[] entries;
  private String[] names; // both null once every class is parsed and the token index released
  private final int classCount;
  /** The token index: null once every class is parsed (or being parsed), when it filters nothing. */
  private volatile Tokenized tokenized;

  /**
   * The sorted tokens and, per token, the classes holding it, in a few flat arrays: kept for
   * every archive searched, an object per token would weigh twice as much.
   */
  static final class Tokenized {
    final int count;
    private final byte[] latin; // the tokens' characters when all are below 256, else null
    private final char[] wide;
    private final int[] at; // token t: characters [at[t], at[t + 1])
    private final int[] classes;
    private final int[] classesAt; // token t: classes [classesAt[t], classesAt[t + 1])

    Tokenized(String[] tokens, int[][] postings) {
      count = tokens.length;
      at = new int[count + 1];
      classesAt = new int[count + 1];
      boolean narrow = true;
      int chars = 0, posts = 0;
      for (int t = 0; t < count; t++) {
        String s = tokens[t];
        for (int k = 0; k < s.length() && narrow; k++) narrow = s.charAt(k) < 256;
        at[t] = chars;
        chars += s.length();
        classesAt[t] = posts;
        posts += postings[t].length;
      }
      at[count] = chars;
      classesAt[count] = posts;
      latin = narrow ? new byte[chars] : null;
      wide = narrow ? null : new char[chars];
      classes = new int[posts];
      for (int t = 0; t < count; t++) {
        String s = tokens[t];
        if (narrow) {
          for (int k = 0; k < s.length(); k++) latin[at[t] + k] = (byte) s.charAt(k);
        } else {
          s.getChars(0, s.length(), wide, at[t]);
        }
        System.arraycopy(postings[t], 0, classes, classesAt[t], postings[t].length);
      }
    }

    private char charAt(int i) {
      return latin != null ? (char) (latin[i] & 0xff) : wide[i];
    }

    String text(int t) {
      if (latin != null) return new String(latin, at[t], at[t + 1] - at[t], StandardCharsets.ISO_8859_1);
      return new String(wide, at[t], at[t + 1] - at[t]);
    }

    /** Token t against s, in String.compareTo order. */
    private int compare(int t, String s) {
      int from = at[t], len = at[t + 1] - from, n = Math.min(len, s.length());
      for (int k = 0; k < n; k++) {
        int d = charAt(from + k) - s.charAt(k);
        if (d != 0) return d;
      }
      return len - s.length();
    }

    /** The token spelled s, or -1. */
    int find(String s) {
      int lo = 0, hi = count - 1;
      while (lo <= hi) {
        int mid = (lo + hi) >>> 1;
        int c = compare(mid, s);
        if (c < 0) lo = mid + 1;
        else if (c > 0) hi = mid - 1;
        else return mid;
      }
      return -1;
    }

    boolean contains(int t, String piece) {
      int from = at[t], len = at[t + 1] - from, m = piece.length();
      if (m == 0) return true;
      char first = piece.charAt(0);
      outer:
      for (int k = 0; k + m <= len; k++) {
        if (charAt(from + k) != first) continue;
        for (int j = 1; j < m; j++) if (charAt(from + k + j) != piece.charAt(j)) continue outer;
        return true;
      }
      return false;
    }

    /** Adds the classes holding token t to out. */
    void classesOf(int t, BitSet out) {
      for (int k = classesAt[t]; k < classesAt[t + 1]; k++) out.set(classes[k]);
    }

    int[] classesOf(int t) {
      return Arrays.copyOfRange(classes, classesAt[t], classesAt[t + 1]);
    }
  }

  /** Set once the index is saved (or read from disk, or kept in memory only): then it may be released. */
  private volatile boolean onDisk;

  void saved() {
    onDisk = true;
  }

  // Filled by queries: the entries of the classes parsed so far, in the compact shape of the
  // project's index (what parsing every class would keep, at most), and which classes those are.
  private Index parsedIndex;
  private final BitSet done = new BitSet();
  /** Classes parsed with ASM (tests and logs). */
  int parsed;

  private ArchiveIndex(String sha, String[] entries, String[] names, String[] tokens,
      int[][] postings) {
    this.sha = sha;
    // Nearly every class sits at its name's path: only the others keep their entry name.
    for (int c = 0; c < names.length; c++) {
      String e = entries[c];
      if (e != null && e.length() == names[c].length() + 6 && e.startsWith(names[c]) && e.endsWith(".class")) {
        entries[c] = null;
      }
    }
    this.entries = entries;
    this.names = names;
    this.classCount = names.length;
    this.tokenized = new Tokenized(tokens, postings); // tokens sorted; postings: class ids, sorted
  }

  private String entry(int c) {
    return entries[c] != null ? entries[c] : names[c] + ".class";
  }

  int classCount() {
    return classCount;
  }

  /** The id of a class by internal name (tests); -1 when the archive has none of that name. */
  int classId(String internal) {
    String[] n = names;
    if (n == null) throw new IllegalStateException("class names released: every class is parsed");
    for (int c = 0; c < n.length; c++) if (n[c].equals(internal)) return c;
    return -1;
  }

  // ---- reading the archive ----

  /** Reads every class entry's constant pool; unreadable entries are skipped as ASM would. */
  static ArchiveIndex build(Path archive, String sha, Log log) throws IOException {
    Builder b = new Builder();
    try (ZipFile zip = new ZipFile(archive.toFile())) {
      var en = zip.entries();
      while (en.hasMoreElements()) {
        ZipEntry e = en.nextElement();
        String n = e.getName();
        if (!ClassIndexer.isIndexedClass(e)) continue;
        if (e.getSize() > ClassIndexer.MAX_CLASS) continue;
        try (InputStream in = zip.getInputStream(e)) {
          byte[] bytes = readClass(in, e.getSize());
          if (bytes == null) continue;
          b.add(n, bytes);
        } catch (IOException | RuntimeException ex) {
          log.debug("skipping class " + n + " of " + archive + ": " + ex);
        }
      }
    }
    return b.finish(sha);
  }

  /** As above, from the archive's bytes in memory. */
  static ArchiveIndex build(ArchiveBytes archive, Path path, String sha, Log log) {
    Builder b = new Builder();
    for (int k = 0; k < archive.count(); k++) {
      String n = archive.names[k];
      if (!ClassIndexer.isIndexedClass(n)) continue;
      if (archive.size(k) > ClassIndexer.MAX_CLASS) continue;
      try {
        b.add(n, archive.read(k));
      } catch (IOException | RuntimeException ex) {
        log.debug("skipping class " + n + " of " + path + ": " + ex);
      }
    }
    return b.finish(sha);
  }

  /**
   * A class entry's bytes, read straight into an array of the size the archive declares (one
   * copy fewer than growing buffers); null past the size limit. A declared size that lies only
   * truncates or fails the class, as a damaged entry would.
   */
  static byte[] readClass(InputStream in, long declared) throws IOException {
    if (declared < 0 || declared > ClassIndexer.MAX_CLASS) {
      byte[] bytes = in.readNBytes(ClassIndexer.MAX_CLASS + 1);
      return bytes.length > ClassIndexer.MAX_CLASS ? null : bytes;
    }
    byte[] bytes = new byte[(int) declared];
    int n = in.readNBytes(bytes, 0, bytes.length);
    return n == bytes.length ? bytes : Arrays.copyOf(bytes, n);
  }

  private static final boolean[] SEPARATOR = new boolean[256];
  private static final boolean[] DESCRIPTOR_LETTER = new boolean[256];

  static {
    for (char c : "./$;()<>[]:+-^*, ".toCharArray()) SEPARATOR[c] = true;
    for (char c : "BCDFIJSZV".toCharArray()) DESCRIPTOR_LETTER[c] = true;
  }

  /** Whether a character splits names into tokens. */
  private static boolean separator(int c) {
    return c < 128 && c >= 0 && SEPARATOR[c];
  }

  /** Collects the classes of one archive; not thread-safe. */
  private static final class Builder {
    private final Tokens tokens = new Tokens();
    private final List<String> entries = new ArrayList<>();
    private final List<String> names = new ArrayList<>();
    private final List<int[]> own = new ArrayList<>(); // per class: tokens of its pool
    private final List<int[]> refs = new ArrayList<>(); // per class: name ids of classes it names
    private final List<int[]> supers = new ArrayList<>(); // per class: name ids of its supertypes
    private int[] stamp = new int[1024];
    private int current;
    private final Index.IntList scratch = new Index.IntList();

    void add(String entry, byte[] b) {
      Cursor in = new Cursor(b);
      if (in.s4() != 0xCAFEBABE) throw new IllegalArgumentException("not a class file");
      in.skip(4); // versions
      int count = in.u2();
      int[] utf = new int[count]; // offset of each Utf8 entry's length, or 0
      int[] classNames = new int[count]; // Class entry -> its Utf8 index
      boolean[] used = new boolean[count]; // Utf8 entries that name something
      int classCount = 0;
      for (int i = 1; i < count; i++) {
        int tag = in.u1();
        switch (tag) {
          case 1 -> {
            utf[i] = in.p;
            in.skip(in.u2());
          }
          case 7 -> {
            classNames[i] = in.u2();
            mark(used, classNames[i]);
            classCount++;
          }
          case 12 -> { // NameAndType: member name and descriptor
            mark(used, in.u2());
            mark(used, in.u2());
          }
          case 16 -> mark(used, in.u2()); // MethodType: a descriptor
          case 8, 19, 20 -> in.skip(2); // string literals, modules, packages
          case 3, 4, 9, 10, 11, 17, 18 -> in.skip(4);
          case 15 -> in.skip(3);
          case 5, 6 -> {
            in.skip(8);
            i++;
          }
          default -> throw new IllegalArgumentException("constant pool tag " + tag);
        }
      }
      in.skip(2); // access
      int selfIndex = classUtf(utf, classNames, in.u2());
      if (selfIndex < 0) throw new IllegalArgumentException("class without a name");
      int superIndex = classUtf(utf, classNames, in.u2());
      int ni = in.u2();
      int[] supIndex = new int[ni + (superIndex < 0 ? 0 : 1)];
      int s = 0;
      if (superIndex >= 0) supIndex[s++] = superIndex;
      for (int k = 0; k < ni; k++) {
        int i = classUtf(utf, classNames, in.u2());
        if (i >= 0) supIndex[s++] = i;
      }
      // Names are known by the id of their bytes in the archive's Utf8 table: a class's
      // references and supertypes need no String each.
      int self = utfId(b, utf[selfIndex]);
      if (classOf(self) >= 0) return; // the first of a name wins
      // The names the class's members and attributes use; string literals and attribute names
      // hold no key. A layout this walk does not follow makes every Utf8 count.
      try {
        members(in, b, utf, used); // fields
        members(in, b, utf, used); // methods
        attributes(in, b, utf, used);
      } catch (RuntimeException e) {
        java.util.Arrays.fill(used, true);
      }
      current++;
      scratch.n = 0;
      for (int i = 1; i < count; i++) {
        if (used[i] && utf[i] != 0) for (int t : utfTokens(utfId(b, utf[i]))) note(t);
      }
      int[] named = new int[classCount];
      int r = 0;
      for (int i = 1; i < count; i++) {
        if (classNames[i] == 0) continue;
        if (classNames[i] >= count || utf[classNames[i]] == 0) throw new IllegalArgumentException("bad class entry " + i);
        named[r++] = utfId(b, utf[classNames[i]]);
      }
      int[] sup = new int[s];
      for (int k = 0; k < sup.length; k++) sup[k] = utfId(b, utf[supIndex[k]]);
      setClassOf(self, names.size());
      entries.add(entry);
      names.add(utf8(b, utf[selfIndex]));
      selfIds.add(self);
      own.add(Arrays.copyOf(scratch.a, scratch.n));
      refs.add(named);
      supers.add(sup);
    }

    private final Index.IntList selfIds = new Index.IntList(); // per class: the id of its name
    private int[] classOf = new int[1024]; // name id + 1 -> class + 1; 0: no class of the archive

    private int classOf(int nameId) {
      return nameId < classOf.length ? classOf[nameId] - 1 : -1;
    }

    private void setClassOf(int nameId, int c) {
      if (nameId >= classOf.length) classOf = Arrays.copyOf(classOf, Math.max(nameId + 1, classOf.length * 2));
      classOf[nameId] = c + 1;
    }

    /** The Utf8 entry a Class entry names, or -1 for index 0 (no class). */
    private static int classUtf(int[] utf, int[] classNames, int index) {
      if (index == 0) return -1;
      if (index >= classNames.length || classNames[index] == 0 || classNames[index] >= utf.length
          || utf[classNames[index]] == 0) {
        throw new IllegalArgumentException("bad class index " + index);
      }
      return classNames[index];
    }

    /** The id of the Utf8 constant whose length is at off. */
    private int utfId(byte[] b, int off) {
      return utfs.id(b, off + 2, ((b[off] & 0xff) << 8) | (b[off + 1] & 0xff));
    }

    // Each distinct Utf8 of the archive is split once: names recur across its classes.
    private final Tokens utfs = new Tokens();
    private int[][] utfTokens = new int[1024][];
    private final Index.IntList split = new Index.IntList();

    /** The tokens of the Utf8 of id u (repeats included), split on first use. */
    private int[] utfTokens(int u) {
      if (u >= utfTokens.length) utfTokens = Arrays.copyOf(utfTokens, Math.max(u + 1, utfTokens.length * 2));
      int[] t = utfTokens[u];
      if (t == null) {
        split.n = 0;
        tokenize(utfs.arena, utfs.off[u], utfs.len[u], split);
        t = Arrays.copyOf(split.a, split.n);
        utfTokens[u] = t;
      }
      return t;
    }

    private static void mark(boolean[] used, int index) {
      if (index > 0 && index < used.length) used[index] = true;
    }

    /** Fields or methods: name, descriptor and the attributes of each. */
    private static void members(Cursor in, byte[] b, int[] utf, boolean[] used) {
      int n = in.u2();
      for (int k = 0; k < n; k++) {
        in.skip(2); // access
        mark(used, in.u2());
        mark(used, in.u2());
        attributes(in, b, utf, used);
      }
    }

    private static final byte[] SIGNATURE = bytes("Signature");
    private static final byte[] CODE = bytes("Code");
    private static final byte[] LOCALS = bytes("LocalVariableTable");
    private static final byte[] VISIBLE = bytes("RuntimeVisibleAnnotations");
    private static final byte[] INVISIBLE = bytes("RuntimeInvisibleAnnotations");
    private static final byte[] VISIBLE_PARAMETER = bytes("RuntimeVisibleParameterAnnotations");
    private static final byte[] INVISIBLE_PARAMETER = bytes("RuntimeInvisibleParameterAnnotations");

    private static byte[] bytes(String s) {
      return s.getBytes(StandardCharsets.US_ASCII);
    }

    /** Marks what the attributes that bear keys name: signatures, local types, annotation types. */
    private static void attributes(Cursor in, byte[] b, int[] utf, boolean[] used) {
      int n = in.u2();
      for (int k = 0; k < n; k++) {
        int name = in.u2();
        int len = in.s4();
        if (len < 0 || len > b.length - in.p) throw new IllegalArgumentException("attribute length");
        int end = in.p + len;
        if (is(b, utf, name, SIGNATURE)) {
          mark(used, in.u2());
        } else if (is(b, utf, name, CODE)) {
          in.skip(4); // max stack and locals
          int code = in.s4();
          if (code < 0 || code > end - in.p) throw new IllegalArgumentException("code length");
          in.skip(code);
          in.skip(8 * in.u2()); // exception table
          attributes(in, b, utf, used);
        } else if (is(b, utf, name, LOCALS)) {
          int locals = in.u2();
          for (int l = 0; l < locals; l++) {
            in.skip(6); // start, length, name
            mark(used, in.u2());
            in.skip(2); // slot
          }
        } else if (is(b, utf, name, VISIBLE) || is(b, utf, name, INVISIBLE)) {
          annotations(in, used);
        } else if (is(b, utf, name, VISIBLE_PARAMETER) || is(b, utf, name, INVISIBLE_PARAMETER)) {
          int params = in.u1();
          for (int p = 0; p < params; p++) annotations(in, used);
        }
        if (in.p > end) throw new IllegalArgumentException("attribute overrun");
        in.p = end;
      }
    }

    private static void annotations(Cursor in, boolean[] used) {
      int n = in.u2();
      for (int k = 0; k < n; k++) {
        mark(used, in.u2()); // the annotation's type
        skipPairs(in);
      }
    }

    private static void skipPairs(Cursor in) {
      int pairs = in.u2();
      for (int p = 0; p < pairs; p++) {
        in.skip(2); // element name
        skipValue(in);
      }
    }

    /** Element values are no keys (annotation queries match them as text). */
    private static void skipValue(Cursor in) {
      int tag = in.u1();
      switch (tag) {
        case 'B', 'C', 'D', 'F', 'I', 'J', 'S', 'Z', 's', 'c' -> in.skip(2);
        case 'e' -> in.skip(4);
        case '@' -> {
          in.skip(2);
          skipPairs(in);
        }
        case '[' -> {
          int n = in.u2();
          for (int k = 0; k < n; k++) skipValue(in);
        }
        default -> throw new IllegalArgumentException("element value tag " + tag);
      }
    }

    /** Whether Utf8 entry index spells want. */
    private static boolean is(byte[] b, int[] utf, int index, byte[] want) {
      if (index <= 0 || index >= utf.length || utf[index] == 0) return false;
      int off = utf[index];
      int len = ((b[off] & 0xff) << 8) | (b[off + 1] & 0xff);
      return len == want.length && Arrays.equals(b, off + 2, off + 2 + len, want, 0, len);
    }

    /** Adds the tokens of a name to out (repeats included). */
    private void tokenize(byte[] b, int off, int len, Index.IntList out) {
      int end = off + len;
      int k = off;
      boolean[] sep = SEPARATOR;
      while (k < end) {
        while (k < end && sep[b[k] & 0xff]) k++;
        int start = k;
        while (k < end && !sep[b[k] & 0xff]) k++;
        if (k > start) {
          out.add(tokens.id(b, start, k - start));
          // A type in a descriptor follows its letters: "(ILjava" also holds "java".
          int p = start;
          while (p < k && DESCRIPTOR_LETTER[b[p] & 0xff]) p++;
          if (p < k - 1 && b[p] == 'L') out.add(tokens.id(b, p + 1, k - p - 1));
        }
      }
    }

    private void note(int id) {
      if (id >= stamp.length) stamp = Arrays.copyOf(stamp, Math.max(id + 1, stamp.length * 2));
      if (stamp[id] == current) return;
      stamp[id] = current;
      scratch.add(id);
    }

    private int[][] nameTokens = new int[1024][];

    /** The distinct tokens of the name of id u. */
    private int[] nameTokens(int u) {
      if (u >= nameTokens.length) nameTokens = Arrays.copyOf(nameTokens, Math.max(u + 1, nameTokens.length * 2));
      int[] t = nameTokens[u];
      if (t == null) {
        current++;
        scratch.n = 0;
        for (int id : utfTokens(u)) note(id);
        t = Arrays.copyOf(scratch.a, scratch.n);
        nameTokens[u] = t;
      }
      return t;
    }

    // Tokens of a class's name and of all its supertypes' names (the chain ends outside the archive).
    private final Map<Integer, int[]> closures = new HashMap<>();
    private int[] seen = new int[1024]; // token id -> the closure being made, to drop repeats
    private int making;

    private int[] closure(int c) {
      int[] done = closures.get(c);
      if (done != null) return done;
      closures.put(c, new int[0]); // a cycle ends here
      int[] sup = supers.get(c);
      int[][] parts = new int[1 + 2 * sup.length][];
      int p = 0;
      parts[p++] = nameTokens(selfIds.a[c]);
      for (int s : sup) {
        parts[p++] = nameTokens(s);
        int sc = classOf(s);
        if (sc >= 0) parts[p++] = closure(sc); // before the marks below: it makes its own
      }
      Index.IntList out = new Index.IntList();
      making++;
      for (int k = 0; k < p; k++) {
        for (int t : parts[k]) {
          if (t >= seen.length) seen = Arrays.copyOf(seen, Math.max(t + 1, seen.length * 2));
          if (seen[t] == making) continue;
          seen[t] = making;
          out.add(t);
        }
      }
      int[] r = Arrays.copyOf(out.a, out.n);
      closures.put(c, r);
      return r;
    }

    // finish() runs once per archive over long loops: each loop is a method of its own, so the
    // compiler makes each once and small, not the whole of finish() again at every loop.
    ArchiveIndex finish(String sha) {
      int n = names.size();
      // Closures first: they add names to the token table.
      int[][] closed = new int[n][];
      for (int c = 0; c < n; c++) closed[c] = closure(c);
      int tokenCount = tokens.size();
      Index.IntList[] post = new Index.IntList[tokenCount];
      int[] last = new int[tokenCount];
      Arrays.fill(last, -1);
      for (int c = 0; c < n; c++) {
        post(c, own.get(c), last, post);
        post(c, external(c, closed), last, post);
      }
      // Tokens in sorted order: a lookup is a binary search, with no table to build after a read.
      String[] texts = tokens.texts();
      int[] order = sortedOrder(texts);
      String[] sorted = new String[tokenCount];
      int[][] postings = new int[tokenCount][];
      for (int r = 0; r < tokenCount; r++) {
        int t = order[r];
        sorted[r] = texts[t];
        postings[r] = post[t] == null ? new int[0] : Arrays.copyOf(post[t].a, post[t].n);
      }
      return new ArchiveIndex(sha, entries.toArray(new String[0]), names.toArray(new String[0]),
          sorted, postings);
    }

    /** The tokens class c holds through the classes it names (their names and supertypes). */
    private int[] external(int c, int[][] closed) {
      current++;
      scratch.n = 0;
      for (int r : refs.get(c)) {
        int d = classOf(r);
        if (d >= 0) for (int t : closed[d]) note(t);
      }
      return Arrays.copyOf(scratch.a, scratch.n);
    }

    private static void post(int c, int[] ts, int[] last, Index.IntList[] post) {
      for (int t : ts) {
        if (last[t] == c) continue;
        last[t] = c;
        if (post[t] == null) post[t] = new Index.IntList();
        post[t].add(c);
      }
    }

    /** Token ids in the order of their texts (String order; ties keep their id order). */
    private static int[] sortedOrder(String[] texts) {
      int n = texts.length;
      Integer[] boxed = new Integer[n];
      for (int t = 0; t < n; t++) boxed[t] = t;
      Arrays.sort(boxed, (x, y) -> texts[x].compareTo(texts[y]));
      int[] order = new int[n];
      for (int r = 0; r < n; r++) order[r] = boxed[r];
      return order;
    }
  }

  /** Big-endian reads over a class file; reading past its end throws. */
  private static final class Cursor {
    final byte[] b;
    int p;

    Cursor(byte[] b) {
      this.b = b;
    }

    int u1() {
      return b[p++] & 0xff;
    }

    int u2() {
      int v = ((b[p] & 0xff) << 8) | (b[p + 1] & 0xff);
      p += 2;
      return v;
    }

    int s4() {
      int v = ((b[p] & 0xff) << 24) | ((b[p + 1] & 0xff) << 16) | ((b[p + 2] & 0xff) << 8) | (b[p + 3] & 0xff);
      p += 4;
      return v;
    }

    void skip(int n) {
      if (n < 0 || n > b.length - p) throw new IllegalArgumentException("past the end");
      p += n;
    }
  }

  /** Decodes the (modified UTF-8) Utf8 constant whose length is at off. */
  static String utf8(byte[] b, int off) {
    int len = ((b[off] & 0xff) << 8) | (b[off + 1] & 0xff);
    return decode(b, off + 2, len);
  }

  static String decode(byte[] b, int off, int len) {
    boolean ascii = true;
    for (int k = off; k < off + len && ascii; k++) ascii = b[k] >= 0;
    if (ascii) return new String(b, off, len, StandardCharsets.ISO_8859_1);
    char[] out = new char[len];
    int n = 0;
    for (int k = off; k < off + len; ) {
      int c = b[k++] & 0xff;
      if (c < 0x80) {
        out[n++] = (char) c;
      } else if ((c & 0xe0) == 0xc0 && k < off + len) {
        out[n++] = (char) (((c & 0x1f) << 6) | (b[k++] & 0x3f));
      } else if ((c & 0xf0) == 0xe0 && k + 1 < off + len) {
        out[n++] = (char) (((c & 0x0f) << 12) | ((b[k] & 0x3f) << 6) | (b[k + 1] & 0x3f));
        k += 2;
      } else {
        out[n++] = '\uFFFD';
      }
    }
    return new String(out, 0, n);
  }

  /** Distinct byte strings with dense ids, without a String per occurrence. */
  private static final class Tokens {
    private byte[] arena = new byte[1 << 16];
    private int used;
    private int[] off = new int[1024];
    private int[] len = new int[1024];
    private int[] table = new int[1 << 12]; // id + 1, open addressing
    private int size;

    int size() {
      return size;
    }

    int id(byte[] b, int o, int l) {
      int h = 1;
      for (int k = o; k < o + l; k++) h = 31 * h + b[k];
      h ^= h >>> 16;
      int mask = table.length - 1;
      for (int slot = h & mask; ; slot = (slot + 1) & mask) {
        int t = table[slot];
        if (t == 0) break;
        int id = t - 1;
        if (len[id] == l && same(arena, off[id], b, o, l)) return id;
      }
      if (used + l > arena.length) arena = Arrays.copyOf(arena, Math.max(used + l, arena.length * 2));
      System.arraycopy(b, o, arena, used, l);
      if (size == off.length) {
        off = Arrays.copyOf(off, size * 2);
        len = Arrays.copyOf(len, size * 2);
      }
      off[size] = used;
      len[size] = l;
      used += l;
      int id = size++;
      if (size * 2 > table.length) {
        rehash();
      } else {
        for (int slot = h & mask; ; slot = (slot + 1) & mask) {
          if (table[slot] == 0) {
            table[slot] = id + 1;
            break;
          }
        }
      }
      return id;
    }

    private static boolean same(byte[] x, int xo, byte[] y, int yo, int l) {
      if (l > 32) return Arrays.equals(x, xo, xo + l, y, yo, yo + l);
      for (int k = 0; k < l; k++) if (x[xo + k] != y[yo + k]) return false;
      return true;
    }

    private void rehash() {
      table = new int[table.length * 2];
      int mask = table.length - 1;
      for (int id = 0; id < size; id++) {
        int h = 1;
        for (int k = off[id]; k < off[id] + len[id]; k++) h = 31 * h + arena[k];
        h ^= h >>> 16;
        int slot = h & mask;
        while (table[slot] != 0) slot = (slot + 1) & mask;
        table[slot] = id + 1;
      }
    }

    String[] texts() {
      String[] out = new String[size];
      for (int id = 0; id < size; id++) out[id] = decode(arena, off[id], len[id]);
      return out;
    }
  }

  // ---- which classes a pattern can match ----

  /**
   * The classes whose entries may bear a key matching the pattern's name: those holding every
   * literal piece of it. A piece between separators (not next to a wildcard) must be a whole
   * token; one next to a wildcard only part of one. Null: every class.
   */
  BitSet candidates(Pattern p) {
    Tokenized tk = tokenized;
    if (tk == null) return null;
    String name = p.name;
    BitSet out = null;
    int n = name.length();
    for (int i = 0; i < n; ) {
      char c = name.charAt(i);
      if (c == '*' || c == '?' || separator(c)) {
        i++;
        continue;
      }
      int j = i;
      while (j < n && name.charAt(j) != '*' && name.charAt(j) != '?' && !separator(name.charAt(j))) j++;
      String piece = name.substring(i, j);
      boolean whole = (i == 0 || !wildcard(name.charAt(i - 1))) && (j == n || !wildcard(name.charAt(j)));
      BitSet s = classesWith(tk, piece, whole);
      if (s != null) {
        if (out == null) out = s;
        else out.and(s);
      }
      i = j;
    }
    return out;
  }

  private static boolean wildcard(char c) {
    return c == '*' || c == '?';
  }

  private BitSet classesWith(Tokenized tk, String piece, boolean whole) {
    BitSet s = new BitSet(classCount);
    if (whole) {
      if (PRIMITIVES.contains(piece)) return null;
      int t = tk.find(piece);
      if (t >= 0) tk.classesOf(t, s);
      return s;
    }
    for (String prim : PRIMITIVES) if (prim.contains(piece)) return null;
    for (int t = 0; t < tk.count; t++) {
      if (tk.contains(t, piece)) tk.classesOf(t, s);
    }
    return s;
  }

  // ---- answering ----

  /**
   * Answers a query from the classes that can match it, parsing with ASM those not parsed by an
   * earlier query. The answer is the one the index of every class of the archive would give:
   * classes that cannot match add nothing, and answers and keys rank by the classes' order in the
   * archive whatever order they were parsed in.
   */
  synchronized List<Object> search(Path archive, Index.Binder binder, Query q,
      BooleanSupplier cancelled, Log log) throws IOException {
    BitSet want = candidates(q.pattern);
    if (want != null && want.isEmpty()) return new ArrayList<>();
    if (want == null) {
      want = new BitSet(classCount);
      want.set(0, classCount);
    }
    want.andNot(done);
    if (onDisk && want.cardinality() + done.cardinality() == classCount) {
      // Every class will have been parsed: the token index filters nothing any more, and
      // releasing it first leaves this query the memory parsing every class takes (no more).
      tokenized = null;
    }
    if (parsedIndex == null) parsedIndex = new Index(true);
    if (!want.isEmpty()) parse(archive, binder, want, cancelled, log);
    if (tokenized == null && done.cardinality() == classCount) {
      // Nothing is left to parse (and the index is saved): the names served only that.
      names = null;
      entries = null;
    }
    if (parsedIndex.count == 0) return new ArrayList<>();
    parsedIndex.lock.readLock().lock();
    try {
      return q.run(parsedIndex, cancelled);
    } finally {
      parsedIndex.lock.readLock().unlock();
    }
  }

  /**
   * Parses the classes wanted into the kept index. The resolution state (the classes read for
   * supertypes and overrides) lives for this call only, so memory follows what was kept.
   */
  private void parse(Path archive, Index.Binder binder, BitSet want, BooleanSupplier cancelled,
      Log log) throws IOException {
    // Made for this call only: kept, it would weigh as much as a small archive's entries.
    Map<String, Integer> classIds = new HashMap<>(names.length * 2);
    for (int c = 0; c < names.length; c++) classIds.putIfAbsent(names[c], c);
    ClassIndexer indexer = ClassIndexer.lazy();
    int before = parsedIndex.count;
    try (ZipFile zip = new ZipFile(archive.toFile())) {
      indexer.source(internal -> bytesOf(zip, classIds, internal));
      int k = 0;
      for (int c = want.nextSetBit(0); c >= 0; c = want.nextSetBit(c + 1)) {
        if ((++k & 255) == 0 && cancelled.getAsBoolean()) throw new Query.Cancelled();
        byte[] bytes = read(zip, entry(c));
        Index.Batch b;
        try {
          b = bytes == null ? null : indexer.emitOne(bytes);
        } catch (RuntimeException | StackOverflowError e) {
          log.debug("skipping class " + entry(c) + " of " + archive + ": " + e);
          b = null;
        }
        parsed++;
        done.set(c);
        if (b == null || b.n == 0) continue;
        Index.FileInfo f = binder.bind(names[c]);
        parsedIndex.commit(f.path, f.uri, c, 0, 0, b);
      }
    } finally {
      // Kept for later queries: without the room its columns grew into (up to half of them).
      if (parsedIndex.count != before) parsedIndex.trim();
    }
  }

  private byte[] bytesOf(ZipFile zip, Map<String, Integer> classIds, String internal) {
    Integer c = classIds.get(internal);
    return c == null ? null : read(zip, entry(c));
  }

  private static byte[] read(ZipFile zip, String entry) {
    try {
      ZipEntry e = zip.getEntry(entry);
      if (e == null) return null;
      try (InputStream in = zip.getInputStream(e)) {
        return readClass(in, e.getSize());
      }
    } catch (IOException | RuntimeException e) {
      return null;
    }
  }

  // ---- on disk ----

  void write(DataOutputStream out) throws IOException {
    Tokenized tk = tokenized;
    if (tk == null) throw new IOException("token index already released: every class is parsed");
    Index.writeString(out, MAGIC);
    out.writeInt(FORMAT);
    Index.writeString(out, sha);
    out.writeInt(names.length);
    for (int c = 0; c < names.length; c++) {
      Index.writeString(out, entry(c));
      Index.writeString(out, names[c]);
    }
    out.writeInt(tk.count);
    for (int t = 0; t < tk.count; t++) {
      Index.writeString(out, tk.text(t));
      int[] p = tk.classesOf(t);
      writeVarint(out, p.length);
      int prev = -1;
      for (int c : p) {
        writeVarint(out, c - prev);
        prev = c;
      }
    }
  }

  /** Reads a saved archive index; IOException when it is not one of this format for this SHA-1. */
  static ArchiveIndex read(ByteBuffer in, String sha) throws IOException {
    try {
      if (!MAGIC.equals(Index.readString(in))) throw new IOException("not an archive index");
      int format = in.getInt();
      if (format != FORMAT) throw new IOException("archive index format " + format + ", not " + FORMAT);
      String saved = Index.readString(in);
      if (!saved.equals(sha)) throw new IOException("index of another archive (" + saved + ")");
      int n = in.getInt();
      if (n < 0 || n > in.remaining()) throw new IOException("bad class count");
      String[] entries = new String[n], names = new String[n];
      for (int c = 0; c < n; c++) {
        entries[c] = Index.readString(in);
        names[c] = Index.readString(in);
      }
      int tc = in.getInt();
      if (tc < 0 || tc > in.remaining()) throw new IOException("bad token count");
      String[] tokens = new String[tc];
      int[][] postings = new int[tc][];
      for (int t = 0; t < tc; t++) {
        tokens[t] = Index.readString(in);
        int len = readVarint(in);
        if (len < 0 || len > n) throw new IOException("bad postings");
        int[] p = new int[len];
        int prev = -1;
        for (int k = 0; k < len; k++) {
          prev += readVarint(in);
          if (prev < 0 || prev >= n) throw new IOException("bad posting");
          p[k] = prev;
        }
        postings[t] = p;
      }
      if (in.hasRemaining()) throw new IOException("trailing bytes in archive index");
      for (int t = 1; t < tc; t++) {
        if (tokens[t - 1].compareTo(tokens[t]) >= 0) throw new IOException("tokens out of order");
      }
      return new ArchiveIndex(sha, entries, names, tokens, postings);
    } catch (java.nio.BufferUnderflowException | IllegalArgumentException e) {
      throw new IOException("truncated archive index", e);
    }
  }

  private static void writeVarint(DataOutputStream out, int v) throws IOException {
    while ((v & ~0x7f) != 0) {
      out.writeByte((v & 0x7f) | 0x80);
      v >>>= 7;
    }
    out.writeByte(v);
  }

  private static int readVarint(ByteBuffer in) throws IOException {
    int v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      int b = in.get();
      v |= (b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw new IOException("bad varint");
  }
}
