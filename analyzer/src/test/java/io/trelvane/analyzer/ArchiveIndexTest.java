package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Archives searched through their constant pools answer exactly what parsing every class gives
 * (real Debian jars and the test's own jar, every location kind); their indexes are kept per
 * user, shared by workspaces, and rebuilt when damaged, foreign or unwritable.
 */
public class ArchiveIndexTest {
  private static Path dir;
  private static Path fixtureJar;

  @BeforeClass
  public static void setUp() throws Exception {
    dir = Files.createTempDirectory("analyzer-archives");
    fixtureJar = DependencyTest.buildJar(dir.resolve("libsrc"), DependencyTest.LIB,
        dir.resolve("lib/dep.jar"));
  }

  @AfterClass
  public static void tearDown() throws Exception {
    Fixtures.delete(dir);
  }

  /** (pattern, location): every kind, wildcards, simple names, primitives, arrays, nested types. */
  static final Object[][] PATTERNS = {
      {"org.objectweb.asm.ClassVisitor.visitMethod(*)", 2}, {"org.objectweb.asm.*", 2},
      {"visit*", 2}, {"*.accept(*)", 13}, {"org.objectweb.asm.ClassVisitor", 1},
      {"org.objectweb.asm.Opcodes", 5}, {"java.lang.Deprecated", 4}, {"*", 14},
      {"org.objectweb.asm.Label", 9}, {"int", 9}, {"*nt", 9}, {"long", 7}, {"boolean", 12},
      {"java.lang.String[]", 9}, {"byte[]", 9}, {"java.util.List", 10}, {"java.util.*", 12},
      {"org.objectweb.asm", 11}, {"org.objectweb.asm.Attribute(*)", 3}, {"java.lang.Object()", 3},
      {"org.junit.*", 0}, {"junit.framework.TestCase.assert*", 2}, {"org.junit.Test", 4},
      {"org.apache.commons.lang3.StringUtils.isBlank(java.lang.CharSequence)", 2},
      {"dep.api.Color.RED", 6}, {"dep.api.Shape.area", 2}, {"dep.api.Shape", 5},
      {"dep.api.Shape.area", 13}, {"dep.impl.*", 0}, {"dep.api.Marker", 4}, {"Color", 10},
      {"java.io.PrintStream.println(*)", 2}, {"dep.impl.Base.label()", 2}, {"?ep.*", 0},
      {"java.lang.Runnable", 3}, {"toString", 0}, {"org.objectweb.asm.Attribute.Set", 10},
  };

  /** The symbols as written on the wire, in the answer's order. */
  static List<String> json(List<Object> symbols) {
    List<String> out = new ArrayList<>();
    for (Object o : symbols) {
      StringBuilder b = new StringBuilder();
      ((Query.Symbol) o).writeTo(b);
      out.add(b.toString());
    }
    return out;
  }

  static Query query(String pattern, int location) {
    Map<String, Object> args = Fixtures.query(pattern, location);
    args.put("analysisMode", "full");
    return new Query(args, dir);
  }

  @Test
  public void answersAreThoseOfParsingEveryClass() throws Exception {
    List<Path> jars = new ArrayList<>(List.of(fixtureJar));
    for (String j : List.of("asm.jar", "junit4.jar", "commons-lang3.jar")) {
      Path p = Path.of("/usr/share/java", j);
      if (Files.isRegularFile(p)) jars.add(p);
    }
    int nonEmpty = 0;
    for (Path jar : jars) {
      Index.Binder binder = Dependencies.binder(jar);
      Index eager = ClassIndexer.indexArchive(jar, binder, Log.none());
      ArchiveIndex lazy = ArchiveIndex.build(jar, "sha", Log.none());
      // The saved form answers the same as the one just read.
      ArchiveIndex reread = ArchiveIndex.read(bytes(lazy), "sha");
      // Saved: a query that parses every class ("*" @14) releases its token index; the queries
      // after it answer from the parsed classes alone.
      lazy.saved();
      // The two run the table in opposite orders, so their classes are parsed in other orders:
      // answers (order and the key each names included) must not depend on it.
      int rows = PATTERNS.length;
      for (int k = 0; k < rows; k++) {
        Object[] row = PATTERNS[k];
        Query q = query((String) row[0], (Integer) row[1]);
        List<String> want = json(q.run(eager, () -> false));
        String what = jar.getFileName() + " " + row[0] + " @" + row[1];
        same(what, want, json(lazy.search(jar, binder, q, () -> false, Log.none())));
        Object[] back = PATTERNS[rows - 1 - k];
        Query qb = query((String) back[0], (Integer) back[1]);
        same(jar.getFileName() + " " + back[0] + " @" + back[1] + " (saved, reversed)",
            json(qb.run(eager, () -> false)),
            json(reread.search(jar, binder, qb, () -> false, Log.none())));
        if (!want.isEmpty()) nonEmpty++;
      }
      assertNull(jar + ": token index released", lazy.candidates(query("dep.api.Shape", 5).pattern));
      try {
        lazy.write(new DataOutputStream(new ByteArrayOutputStream()));
        fail("a released index is not written");
      } catch (IOException expected) {
        // the copy on disk stays the one written before
      }
      // An exact query parses only the few classes whose constant pool can match.
      ArchiveIndex fresh = ArchiveIndex.build(jar, "sha", Log.none());
      fresh.search(jar, binder, query("java.lang.Thread.sleep(*)", 2), () -> false, Log.none());
      assertTrue(jar + ": " + fresh.parsed + " of " + fresh.classCount(),
          fresh.parsed * 10 < fresh.classCount() || fresh.classCount() < 10);
    }
    assertTrue("the table finds something: " + nonEmpty, nonEmpty > PATTERNS.length);
  }

  /**
   * Names a class uses only in its signatures, local variable table or annotations make it a
   * candidate (and answer as parsing gives); a name only in a string literal makes none.
   */
  @Test
  public void onlyTheNamesAClassUsesMakeItACandidate() throws Exception {
    Path jar = DependencyTest.buildJar(dir.resolve("usesrc"), Map.of(
        "u/OnlyLocal.java", """
            package u;
            class OnlyLocal { void f() { java.util.concurrent.atomic.LongAdder a = null; } }
            """,
        "u/OnlySignature.java", """
            package u;
            abstract class OnlySignature {
              java.util.List<java.util.concurrent.Semaphore> held;
              abstract java.util.Set<java.util.concurrent.Phaser> phasers();
            }
            """,
        "u/OnlyAnnotation.java", """
            package u;
            class OnlyAnnotation { @Deprecated void g(@Tag int p) {} }
            """,
        "u/Tag.java", """
            package u;
            @java.lang.annotation.Retention(java.lang.annotation.RetentionPolicy.CLASS)
            @interface Tag {}
            """,
        "u/OnlyLiteral.java", """
            package u;
            class OnlyLiteral { String s = "zq.Unheard.name(zq.Other)"; }
            """), dir.resolve("uses/uses.jar"));
    Index.Binder binder = Dependencies.binder(jar);
    Index eager = ClassIndexer.indexArchive(jar, binder, Log.none());
    ArchiveIndex lazy = ArchiveIndex.build(jar, "sha", Log.none());
    Object[][] rows = {
        {"java.util.concurrent.atomic.LongAdder", 9, "u/OnlyLocal"},
        {"java.util.concurrent.Semaphore", 12, "u/OnlySignature"},
        {"java.util.concurrent.Phaser", 7, "u/OnlySignature"},
        {"java.lang.Deprecated", 4, "u/OnlyAnnotation"}, {"u.Tag", 4, "u/OnlyAnnotation"},
        {"zq.Unheard.name(*)", 0, null}, {"Unheard", 0, null}, {"zq.*", 0, null},
    };
    for (Object[] row : rows) {
      Query q = query((String) row[0], (Integer) row[1]);
      java.util.BitSet c = lazy.candidates(q.pattern);
      int want = lazy.classId((String) row[2]);
      String what = row[0] + " @" + row[1] + ": candidates " + c;
      if (row[2] == null) assertTrue(what, c != null && c.isEmpty());
      else assertTrue(what, c == null || c.get(want));
      List<String> answers = json(lazy.search(jar, binder, q, () -> false, Log.none()));
      same(what, json(q.run(eager, () -> false)), answers);
      assertEquals(what, row[2] == null, answers.isEmpty());
    }
  }

  /** Equal lists, or a failure naming a few symbols missing and extra. */
  private static void same(String what, List<String> want, List<String> got) {
    if (want.equals(got)) return;
    if (new TreeSet<>(want).equals(new TreeSet<>(got)) && want.size() == got.size()) {
      fail(what + ": the same symbols in another order; first difference at "
          + firstDifference(want, got));
    }
    List<String> missing = new ArrayList<>(want);
    for (String g : got) missing.remove(g);
    List<String> extra = new ArrayList<>(got);
    for (String w : want) extra.remove(w);
    fail(what + ": " + want.size() + " symbols wanted, " + got.size() + " got; missing "
        + missing.subList(0, Math.min(3, missing.size())) + "; extra "
        + extra.subList(0, Math.min(3, extra.size())));
  }

  private static String firstDifference(List<String> want, List<String> got) {
    for (int k = 0; k < want.size(); k++) {
      if (!want.get(k).equals(got.get(k))) return k + ": wanted " + want.get(k) + ", got " + got.get(k);
    }
    return "none";
  }

  private static ByteBuffer bytes(ArchiveIndex x) throws IOException {
    ByteArrayOutputStream b = new ByteArrayOutputStream();
    try (DataOutputStream out = new DataOutputStream(b)) {
      x.write(out);
    }
    return ByteBuffer.wrap(b.toByteArray());
  }

  @Test
  public void aSavedIndexOfAnotherArchiveOrFormatOrTruncatedIsRefused() throws Exception {
    ArchiveIndex x = ArchiveIndex.build(fixtureJar, "aaaa", Log.none());
    byte[] good = bytes(x).array();
    ArchiveIndex.read(ByteBuffer.wrap(good), "aaaa");
    List<byte[]> bad = new ArrayList<>();
    bad.add(java.util.Arrays.copyOf(good, good.length - 1));
    bad.add(java.util.Arrays.copyOf(good, good.length / 2));
    bad.add(java.util.Arrays.copyOf(good, good.length + 1));
    byte[] format = good.clone();
    format[4 + "archive-tokens".length() + 3] ^= 7; // the format number
    bad.add(format);
    for (byte[] b : bad) {
      try {
        ArchiveIndex.read(ByteBuffer.wrap(b), "aaaa");
        fail("accepted " + b.length + " bytes of " + good.length);
      } catch (IOException expected) {
        // refused
      }
    }
    try {
      ArchiveIndex.read(ByteBuffer.wrap(good), "bbbb");
      fail("accepted the index of another archive");
    } catch (IOException expected) {
      // refused
    }
  }

  @Test
  public void theCacheDirectoryFollowsXdgCacheHome() {
    Path home = Path.of("/home/u");
    Object[][] table = {
        // XDG_CACHE_HOME, HOME, user.home, expected base
        {"/var/cache/u", "/home/u", "/x", Path.of("/var/cache/u")},
        {"relative/dir", "/home/u", "/x", home.resolve(".cache")},
        {"", "/home/u", "/x", home.resolve(".cache")},
        {null, null, "/home/u", home.resolve(".cache")},
        {null, null, null, null},
    };
    for (Object[] row : table) {
      Map<String, String> env = new java.util.HashMap<>();
      if (row[0] != null) env.put("XDG_CACHE_HOME", (String) row[0]);
      if (row[1] != null) env.put("HOME", (String) row[1]);
      Path got = Dependencies.machineCache(env, (String) row[2]);
      Path want = row[3] == null ? null
          : ((Path) row[3]).resolve("java-provider/analyzer/archives");
      assertEquals(java.util.Arrays.toString(row), want, got);
    }
  }

  @Test
  public void twoWorkspacesShareOneEntryAndBadEntriesAreRebuilt() throws Exception {
    Path root = dir.resolve("shared");
    Files.createDirectories(root.resolve("src/a"));
    Files.writeString(root.resolve("src/a/A.java"), "package a;\nclass A {}\n");
    DependencyTest.buildJar(dir.resolve("libsrc-shared"), Map.of("d/Lib.java",
        "package d;\npublic class Lib {\n  void h() {\n    System.gc();\n  }\n}\n"),
        root.resolve("lib/d.jar"));
    Path cache = dir.resolve("cache/java-provider/analyzer/archives");
    TreeSet<String> want = new TreeSet<>(List.of("d.Lib:4"));
    Map<String, Object> gc = Fixtures.query("java.lang.System.gc()", Indexer.METHOD_CALL);
    gc.put("analysisMode", "full");

    Workspace first = start(root, dir.resolve("ws1"), cache);
    assertEquals(want, DependencyTest.depLines(first, gc));
    assertEquals(1, first.deps.archivesRead.get());
    first.save();
    Path entry = cache.resolve(Dependencies.sha1(root.resolve("lib/d.jar")) + ".idx");
    assertTrue(Files.isRegularFile(entry));
    assertFalse("nothing under the workspace folder",
        Files.exists(dir.resolve("ws1/.metadata/analyzer/deps")));

    // Another workspace folder: the entry is read, the archive is not.
    Workspace second = start(root, dir.resolve("ws2"), cache);
    assertEquals(want, DependencyTest.depLines(second, gc));
    assertEquals(0, second.deps.archivesRead.get());
    assertEquals(1, second.deps.archivesFromDisk.get());

    // Damaged, truncated, foreign (another archive's entry under this name) or unreadable:
    // rebuilt, and the rebuilt entry is good for the next workspace.
    Path other = DependencyTest.buildJar(dir.resolve("libsrc-other"),
        Map.of("o/O.java", "package o;\nclass O {}\n"), dir.resolve("other.jar"));
    Dependencies otherDeps = new Dependencies(cache, Log.none());
    otherDeps.index(other);
    otherDeps.awaitSaved();
    byte[] good = Files.readAllBytes(entry);
    List<byte[]> bad = new ArrayList<>();
    byte[] flipped = good.clone();
    flipped[flipped.length - 3] ^= 1;
    bad.add(flipped);
    bad.add(java.util.Arrays.copyOf(good, good.length - 10));
    bad.add(new byte[0]);
    bad.add(Files.readAllBytes(cache.resolve(Dependencies.sha1(other) + ".idx")));
    int k = 0;
    for (byte[] b : bad) {
      Files.write(entry, b);
      Workspace ws = start(root, dir.resolve("ws-bad" + k++), cache);
      assertEquals(want, DependencyTest.depLines(ws, gc));
      assertEquals(1, ws.deps.archivesRead.get());
      ws.save();
      Workspace next = start(root, dir.resolve("ws-next" + k), cache);
      assertEquals(want, DependencyTest.depLines(next, gc));
      assertEquals(0, next.deps.archivesRead.get());
    }
  }

  @Test
  public void anUnwritableCacheFallsBackToTheWorkspaceFolder() throws Exception {
    Path file = Files.writeString(dir.resolve("not-a-dir"), "x");
    Path fallback = dir.resolve("ws-fallback/.metadata/analyzer/deps");
    assertEquals(fallback, Dependencies.usableCache(file.resolve("archives"), fallback, Log.none()));
    Path ok = dir.resolve("writable/archives");
    assertEquals(ok, Dependencies.usableCache(ok, fallback, Log.none()));
    assertTrue(Files.isDirectory(ok));
    assertEquals(fallback, Dependencies.usableCache(null, fallback, Log.none()));
    assertNull(Dependencies.usableCache(file.resolve("archives"), null, Log.none()));
  }

  private static Workspace start(Path root, Path data, Path cache) {
    Workspace ws = new Workspace(root, data, cache, Log.none());
    ws.importProject(new Project.Settings(), p -> {});
    return ws;
  }
}
