package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.zip.ZipEntry;
import java.util.zip.ZipOutputStream;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * What the import keeps under the workspace folder: a second start of an unchanged project comes
 * from it, changes made meanwhile are analysed again, and a damaged, foreign or outdated file is
 * never trusted. Also: which dependency archives a query searches, and files added or deleted
 * after the import.
 */
public class SavedIndexTest {
  private Path dir;
  private Path root;
  private Path data;

  @Before
  public void setUp() throws Exception {
    dir = Files.createTempDirectory("analyzer-saved");
    root = dir.resolve("p");
    data = dir.resolve("ws");
    Fixtures.writeCallers(root);
    DependencyTest.buildJar(dir.resolve("libsrc"), Map.of("d/Lib.java",
        "package d;\npublic class Lib {\n  void h() {\n    System.gc();\n  }\n}\n"),
        root.resolve("lib/d.jar"));
  }

  @After
  public void tearDown() throws Exception {
    Fixtures.delete(dir);
  }

  private Path write(String rel, String text) throws Exception {
    return Fixtures.write(root, rel, text);
  }

  private Workspace start() {
    Workspace ws = new Workspace(root, data, Log.none());
    ws.importProject(new Project.Settings(), p -> {});
    return ws;
  }

  private TreeSet<String> calls(Workspace ws) {
    return Fixtures.lines(ws, root, Fixtures.query("a.Util.m()", Indexer.METHOD_CALL));
  }

  private static final TreeSet<String> FIRST =
      new TreeSet<>(List.of("src/b/Other.java:3", "src/b/Use.java:4"));

  @Test
  public void secondStartComesFromTheSavedIndexAndSeesWhatChangedMeanwhile() throws Exception {
    Workspace first = start();
    assertFalse(first.fromCache);
    assertEquals(FIRST, calls(first));
    first.save();

    Workspace same = start();
    assertTrue(same.fromCache);
    assertEquals(FIRST, calls(same));

    // Changed (same size, other mtime too), added and deleted while no server ran.
    Path use = write("src/b/Use.java", "package b;\nclass Use {\n  void f() {\n\n    a.Util.m();\n  }\n}\n");
    Files.setLastModifiedTime(use, FileTime.fromMillis(System.currentTimeMillis() + 5000));
    write("src/c/New.java", "package c;\nclass New {\n  { a.Util.m(); }\n}\n");
    Files.delete(root.resolve("src/b/Other.java"));
    Workspace changed = start();
    assertTrue(changed.fromCache);
    TreeSet<String> want = new TreeSet<>(List.of("src/b/Use.java:5", "src/c/New.java:3"));
    assertEquals(want, calls(changed));
    changed.save();
    assertEquals(want, calls(start()));
  }

  @Test
  public void aDamagedForeignOrOutdatedSavedIndexIsRebuilt() throws Exception {
    Path file = data.resolve(".metadata/analyzer/sources.idx");
    String[] cases = {"flipped byte", "truncated", "other version", "garbage", "build file changed"};
    for (String c : cases) {
      Workspace first = start();
      first.save();
      if (!first.fromCache) assertTrue(Files.isRegularFile(file));
      byte[] b = Files.readAllBytes(file);
      switch (c) {
        case "flipped byte" -> b[b.length / 2] ^= 0x40;
        case "truncated" -> b = java.util.Arrays.copyOf(b, b.length - 7);
        case "other version" -> ByteBuffer.wrap(b).putInt(8, IndexFile.VERSION + 1);
        case "garbage" -> b = "not an index at all, but long enough to have a header".getBytes();
        case "build file changed" -> write("build.gradle", "");
        default -> throw new AssertionError(c);
      }
      if (!c.equals("build file changed")) Files.write(file, b);
      Workspace again = start();
      assertFalse(c, again.fromCache);
      assertEquals(c, FIRST, calls(again));
      Files.deleteIfExists(root.resolve("build.gradle"));
      Files.deleteIfExists(file);
    }
  }

  private static Map<String, Object> full(String pattern) {
    Map<String, Object> q = Fixtures.query(pattern, Indexer.METHOD_CALL);
    q.put("analysisMode", "full");
    return q;
  }

  @Test
  public void anArchiveIsReadOnceAndAgainOnlyWhenItOrItsIndexChanges() throws Exception {
    Workspace first = start();
    TreeSet<String> want = new TreeSet<>(List.of("d.Lib:4"));
    assertEquals(want, DependencyTest.depLines(first, full("java.lang.System.gc()")));
    assertEquals(want, DependencyTest.depLines(first, full("java.lang.System.gc()")));
    assertEquals(1, first.deps.archivesRead.get());
    first.save();

    Workspace second = start();
    assertEquals(want, DependencyTest.depLines(second, full("java.lang.System.gc()")));
    assertEquals(0, second.deps.archivesRead.get());
    assertEquals(1, second.deps.archivesFromDisk.get());

    // A damaged index of the archive is not trusted.
    Path depDir = data.resolve(".metadata/analyzer/deps");
    Path idx;
    try (var s = Files.list(depDir)) {
      idx = s.filter(p -> p.toString().endsWith(".idx")).findFirst().orElseThrow();
    }
    byte[] b = Files.readAllBytes(idx);
    b[b.length - 3] ^= 1;
    Files.write(idx, b);
    Workspace third = start();
    assertEquals(want, DependencyTest.depLines(third, full("java.lang.System.gc()")));
    assertEquals(1, third.deps.archivesRead.get());

    // A changed archive is read again (the class path's stamps changed: a full import).
    DependencyTest.buildJar(dir.resolve("libsrc2"), Map.of("d/Lib.java",
        "package d;\npublic class Lib {\n  void h() {\n\n    System.gc();\n  }\n}\n"),
        root.resolve("lib/d.jar"));
    Workspace fourth = start();
    assertEquals(new TreeSet<>(List.of("d.Lib:5")),
        DependencyTest.depLines(fourth, full("java.lang.System.gc()")));
    assertEquals(1, fourth.deps.archivesRead.get());
  }

  @Test
  public void filesAddedOrDeletedAfterTheImportAreSeenByTheNextQuery() throws Exception {
    Workspace ws = Fixtures.imported(root);
    assertEquals(FIRST, calls(ws));
    write("src/b/Added.java", "package b;\nclass Added {\n  void k() {\n    a.Util.m();\n  }\n}\n");
    write("src/deep/er/Nested.java", "package deep.er;\nclass Nested {\n  { a.Util.m(); }\n}\n");
    assertEquals(new TreeSet<>(List.of("src/b/Added.java:4", "src/b/Other.java:3",
        "src/b/Use.java:4", "src/deep/er/Nested.java:3")), calls(ws));
    Files.delete(root.resolve("src/b/Added.java"));
    Files.delete(root.resolve("src/b/Other.java"));
    assertEquals(new TreeSet<>(List.of("src/b/Use.java:4", "src/deep/er/Nested.java:3")), calls(ws));
    // A new file that uses a class added with it resolves against it.
    write("src/e/Api.java", "package e;\npublic class Api {\n  public static void n() {}\n}\n");
    write("src/e/Client.java", "package e;\nclass Client {\n  void c() {\n    Api.n();\n  }\n}\n");
    assertEquals(new TreeSet<>(List.of("src/e/Client.java:4")),
        Fixtures.lines(ws, root, Fixtures.query("e.Api.n()", Indexer.METHOD_CALL)));
  }

  private static void zip(Path out, String pomGroup, String pomArtifact) throws Exception {
    Files.createDirectories(out.getParent());
    try (OutputStream o = Files.newOutputStream(out); ZipOutputStream z = new ZipOutputStream(o)) {
      z.putNextEntry(new ZipEntry("x/Y.class"));
      z.write(new byte[] {1, 2});
      z.closeEntry();
      if (pomGroup != null) {
        z.putNextEntry(new ZipEntry("META-INF/maven/" + pomGroup + "/" + pomArtifact + "/pom.properties"));
        z.write(("groupId=" + pomGroup + "\nartifactId=" + pomArtifact + "\nversion=1\n").getBytes());
        z.closeEntry();
      }
    }
  }

  @Test
  public void whichArchivesAQuerySearches() throws Exception {
    Path repo = dir.resolve("repo");
    Path inRepoOss = repo.resolve("org/apache/commons/commons-x/1.0/commons-x-1.0.jar");
    Path inRepoOwn = repo.resolve("com/acme/core/2.0/core-2.0.jar");
    Path pomOss = dir.resolve("jars/oss.jar");
    Path pomOwn = dir.resolve("jars/internal.jar");
    Path plain = dir.resolve("jars/plain.jar");
    zip(inRepoOss, null, null);
    zip(inRepoOwn, "org.apache.fake", "misleading"); // the repository path wins
    zip(pomOss, "org.apache.thing", "thing");
    zip(pomOwn, "com.acme", "internal");
    zip(plain, null, null);
    List<Path> cp = List.of(inRepoOss, inRepoOwn, pomOss, pomOwn, plain);
    Path list = Files.writeString(dir.resolve("oss.txt"), "^org\\.apache\\.\n^junit\\.\n");
    Path blankLine = Files.writeString(dir.resolve("all.txt"), "^x\\.\n\n");
    Object[][] table = {
        // mode, include open source, list file, expected
        {"full", true, list.toString(), cp},
        {"full", false, list.toString(), List.of(inRepoOwn, pomOwn, plain)},
        {"full", false, "", List.of()},
        {"full", false, dir.resolve("missing.txt").toString(), List.of()},
        {"full", false, blankLine.toString(), List.of()},
        {"source-only", true, list.toString(), List.of()},
        {"source-only", false, list.toString(), List.of()},
    };
    Dependencies deps = new Dependencies(null, Log.none());
    for (Object[] row : table) {
      Dependencies.Scope s = new Dependencies.Scope((String) row[0], (Boolean) row[1],
          repo.toString(), (String) row[2]);
      assertEquals(java.util.Arrays.toString(row), row[3], deps.select(cp, s));
    }
  }

  /** A jar holding x/Y.class and, when given, these META-INF files (name, then text). */
  private static Path jar(Path out, String... meta) throws Exception {
    Files.createDirectories(out.getParent());
    try (OutputStream o = Files.newOutputStream(out); ZipOutputStream z = new ZipOutputStream(o)) {
      z.putNextEntry(new ZipEntry("x/Y.class"));
      z.write(new byte[] {1, 2});
      z.closeEntry();
      for (int k = 0; k + 1 < meta.length; k += 2) {
        z.putNextEntry(new ZipEntry(meta[k]));
        z.write(meta[k + 1].getBytes(java.nio.charset.StandardCharsets.UTF_8));
        z.closeEntry();
      }
    }
    return out;
  }

  @Test
  public void coordinatesOfArchivesWithoutPomProperties() throws Exception {
    Path repo = dir.resolve("repo");
    Path lib = dir.resolve("lib");
    String mf = "META-INF/MANIFEST.MF";
    Path inRepo = jar(repo.resolve("org/example/core/1.0/core-1.0.jar"));
    Path link = Files.createSymbolicLink(Files.createDirectories(lib).resolve("linked.jar"), inRepo);
    Path garbage = Files.writeString(lib.resolve("broken-2.0.jar"), "not a zip");
    Object[][] table = {
        // archive, names it is known by
        {link, List.of("org.example.core")},
        {jar(lib.resolve("both-1.0.jar"), mf, "Manifest-Version: 1.0\nBundle-SymbolicName: org.other\n",
            "META-INF/maven/org.pom/both/pom.properties", "groupId=org.pom\nartifactId=both\n"),
            List.of("org.pom.both")},
        {jar(lib.resolve("commons-lang-2.6.jar"), mf, "Manifest-Version: 1.0\n"
            + "Bundle-SymbolicName: org.apache.commons.lang;singleton:=true\n"
            + "Implementation-Vendor-Id: org.apache\nImplementation-Vendor: The Apache Software Foundation\n"),
            List.of("org.apache.commons.lang", "org.apache.commons-lang")},
        {jar(lib.resolve("bcprov-1.72.jar"), mf, "Manifest-Version: 1.0\n"
            + "Automatic-Module-Name: org.bouncycastle.provider\n"),
            List.of("org.bouncycastle.provider")},
        {jar(lib.resolve("commons-digester-1.8.1.jar"), mf, "Manifest-Version: 1.0\n"
            + "Implementation-Vendor-Id: org.apache\n"), List.of("org.apache.commons-digester")},
        // a name continued on the next line, as manifests wrap at 72 bytes
        {jar(lib.resolve("wrapped.jar"), mf, "Manifest-Version: 1.0\n"
            + "Bundle-SymbolicName: org.example.a.rather.long.bundle.name.that.goes.beyond.the.l\n ine\n"),
            List.of("org.example.a.rather.long.bundle.name.that.goes.beyond.the.line")},
        // free text is no name: the file name decides
        {jar(lib.resolve("fop.jar"), mf, "Manifest-Version: 1.0\nImplementation-Title: Apache FOP\n"
            + "Bundle-SymbolicName: Apache FOP All In One\n"), List.of("fop")},
        {jar(lib.resolve("ant-1.10.13.jar")), List.of("ant")},
        {jar(lib.resolve("log4j-1.2-api-2.19.0.jar")), List.of("log4j-1.2-api")},
        {jar(lib.resolve("guava-31.1-jre.jar")), List.of("guava")},
        {jar(lib.resolve("app-1.0-20230101.123456-1.jar")), List.of("app")},
        {jar(lib.resolve("commons-collections3-3.2.2.jar")), List.of("commons-collections3")},
        {jar(lib.resolve("Lib.JAR")), List.of("Lib.JAR")},
        {jar(lib.resolve("damaged-manifest-1.0.jar"), mf, "\u0000\u0001 no manifest\n: :"),
            List.of("damaged-manifest")},
        {garbage, List.of("broken")},
    };
    for (Object[] row : table) {
      assertEquals(row[0].toString(), row[1], Dependencies.coordinates((Path) row[0], repo));
    }
    // What a query searches with open-source libraries excluded follows those names.
    List<Path> cp = new java.util.ArrayList<>();
    for (Object[] row : table) cp.add((Path) row[0]);
    Path list = Files.writeString(dir.resolve("oss.txt"), "^org\\.apache\\.\n^org\\.bouncycastle\\.\n^ant$\n");
    Dependencies.Scope s = new Dependencies.Scope("full", false, repo.toString(), list.toString());
    List<Path> open = List.of(lib.resolve("commons-lang-2.6.jar"), lib.resolve("bcprov-1.72.jar"),
        lib.resolve("commons-digester-1.8.1.jar"), lib.resolve("ant-1.10.13.jar"));
    List<Path> internal = new java.util.ArrayList<>(cp);
    internal.removeAll(open);
    assertEquals(internal, new Dependencies(null, Log.none()).select(cp, s));
  }
}
