package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import org.junit.After;
import org.junit.Test;

/**
 * The project's signatures compiled once to class files: the same answers as reading the stubs'
 * sources in every batch, new signatures seen after a change, and sources again when they do not
 * compile.
 */
public class StubsTest {
  private final List<Path> dirs = new ArrayList<>();

  @After
  public void tearDown() throws Exception {
    System.clearProperty("analyzer.compileStubs");
    System.clearProperty("analyzer.batchChars");
    for (Path d : dirs) Fixtures.delete(d);
  }

  private Workspace imported(Path root, boolean compiled) {
    System.setProperty("analyzer.compileStubs", String.valueOf(compiled));
    Workspace ws = Fixtures.imported(root);
    assertEquals(compiled, ws.stubsCompiled());
    return ws;
  }

  /**
   * Every answer of every location for "*" (without the name: an entry bearing several keys is
   * named by the first in the order files finished, which varies between runs), then the
   * answers of each name found, asked exactly; each query's answers sorted.
   */
  private static List<String> everything(Workspace ws, TreeSet<String> names) {
    List<String> out = new ArrayList<>();
    for (int loc = 0; loc <= 14; loc++) {
      List<String> answers = new ArrayList<>();
      for (Object o : ws.query(Fixtures.query("*", loc), () -> false)) {
        Query.Symbol sym = (Query.Symbol) o;
        names.add(sym.name);
        StringBuilder b = new StringBuilder();
        sym.writeTo(b);
        answers.add(loc + " " + b.toString().replaceFirst("^\\{\"name\":\"[^\"]*\",", "{"));
      }
      java.util.Collections.sort(answers);
      out.addAll(answers);
    }
    for (String name : new ArrayList<>(names)) {
      if (name.contains("*")) continue; // an import on demand: a pattern, not a name
      List<String> answers = new ArrayList<>();
      for (Object o : ws.query(Fixtures.query(name, 0), () -> false)) {
        StringBuilder b = new StringBuilder(name).append(' ');
        ((Json.Writable) o).writeTo(b);
        answers.add(b.toString());
      }
      java.util.Collections.sort(answers);
      out.addAll(answers);
    }
    return out;
  }

  private Path project(String... files) throws Exception {
    Path root = Files.createTempDirectory("analyzer-stubs");
    dirs.add(root);
    for (int k = 0; k < files.length; k += 2) {
      Path p = root.resolve(files[k]);
      Files.createDirectories(p.getParent());
      Files.writeString(p, files[k + 1]);
    }
    return root;
  }

  @Test
  public void compiledStubsAnswerAsTheirSourcesDo() throws Exception {
    Path kinds = Fixtures.copy("kinds");
    Path calls = Fixtures.copy("calls");
    dirs.add(kinds);
    dirs.add(calls);
    // Besides the fixtures: a second top-level class in a file, nested and generic types,
    // constants in annotations, a record and an enum reached only through signatures.
    Path more = project(
        "src/a/Api.java", "package a;\npublic class Api<T extends Number> {\n"
            + "  public static final String NAME = \"api\";\n  public static class In { public void x() {} }\n"
            + "  public T get() { return null; }\n  public <U> U each(java.util.List<? super U> l) { return null; }\n}\n"
            + "interface Local { }\n",
        "src/a/Rec.java", "package a;\npublic record Rec(int x, String y) {}\n",
        "src/a/E.java", "package a;\npublic enum E { ONE, TWO; public int n() { return 1; } }\n",
        "src/a/Tag.java", "package a;\npublic @interface Tag { String value(); }\n",
        "src/b/Use.java", "package b;\nimport a.*;\nimport static a.E.ONE;\n"
            + "@Tag(Api.NAME)\nclass Use extends Api<Integer> implements Comparable<Use> {\n"
            + "  public int compareTo(Use o) { return 0; }\n"
            + "  void f(Rec r, Api.In in) {\n    Integer i = get();\n    in.x();\n    r.y();\n"
            + "    ONE.n();\n    switch (E.TWO) { case TWO: break; default: }\n"
            + "    String s = this.<String>each(new java.util.ArrayList<Object>());\n  }\n}\n");
    for (Path root : List.of(kinds, calls, more)) {
      // Small batches: most files are read through the signatures of the others.
      System.setProperty("analyzer.batchChars", "200");
      Workspace fromSources = imported(root, false);
      Workspace fromClasses = imported(root, true);
      // The names either reports, asked of both.
      TreeSet<String> names = new TreeSet<>();
      everything(fromSources, names);
      everything(fromClasses, names);
      List<String> sources = everything(fromSources, new TreeSet<>(names));
      List<String> compiled = everything(fromClasses, new TreeSet<>(names));
      assertTrue(root.toString(), sources.size() > 20);
      List<String> missing = new ArrayList<>(sources);
      missing.removeAll(compiled);
      List<String> extra = new ArrayList<>(compiled);
      extra.removeAll(sources);
      assertEquals(root + ": missing " + missing + ", extra " + extra, sources, compiled);
    }
  }

  @Test
  public void aSecondTopLevelClassOfAFileResolvesAsWhenEveryFileIsCompiled() throws Exception {
    // Read as a source, Helper was found only when Api.java happened to be parsed first.
    Path root = project(
        "src/a/Api.java", "package a;\npublic class Api {}\nclass Helper { static void h() {} }\n",
        "src/a/Helped.java", "package a;\nclass Helped {\n  void g() {\n    Helper.h();\n  }\n}\n");
    System.setProperty("analyzer.batchChars", "40");
    Workspace ws = imported(root, true);
    assertEquals(new TreeSet<>(List.of("src/a/Helped.java:4")),
        Fixtures.lines(ws, root, Fixtures.query("a.Helper.h()", Indexer.METHOD_CALL)));
  }

  @Test
  public void aChangedSignatureIsSeenByFilesAnalysedAfterIt() throws Exception {
    Path root = project(
        "src/a/Util.java", "package a;\npublic class Util {\n  public static void m() {}\n}\n",
        "src/b/Use.java", "package b;\nclass Use {\n  void f() {\n    a.Util.m();\n  }\n}\n");
    Workspace ws = imported(root, true);
    try {
      assertEquals(new TreeSet<>(List.of("src/b/Use.java:4")),
          Fixtures.lines(ws, root, Fixtures.query("a.Util.m()", Indexer.METHOD_CALL)));
      Files.writeString(root.resolve("src/a/Util.java"),
          "package a;\npublic class Util {\n  public static void m(int x) {}\n  public static class N {}\n}\n");
      assertEquals(new TreeSet<>(List.of("src/a/Util.java:3")),
          Fixtures.lines(ws, root, Fixtures.query("a.Util.m(int)", Indexer.METHOD)));
      // Analysed after the change: resolves against the new signatures only.
      Files.writeString(root.resolve("src/b/Use.java"),
          "package b;\nclass Use {\n  void f() {\n\n    a.Util.m(1);\n    new a.Util.N();\n  }\n}\n");
      assertEquals(new TreeSet<>(List.of("src/b/Use.java:5")),
          Fixtures.lines(ws, root, Fixtures.query("a.Util.m(int)", Indexer.METHOD_CALL)));
      assertEquals(new TreeSet<>(List.of("src/b/Use.java:6")),
          Fixtures.lines(ws, root, Fixtures.query("a.Util.N()", Indexer.CONSTRUCTOR_CALL)));
      assertTrue(ws.stubsCompiled());
      // A deleted class is gone for files analysed later too.
      Files.delete(root.resolve("src/a/Util.java"));
      Files.writeString(root.resolve("src/b/Use.java"),
          "package b;\nclass Use {\n  void f() {\n    a.Util.m(1);\n  }\n}\n");
      assertEquals(new TreeSet<>(),
          Fixtures.lines(ws, root, Fixtures.query("a.Util.m(int)", Indexer.METHOD_CALL)));
    } finally {
      ws.close();
    }
  }

  @Test
  public void signaturesThatDoNotCompileAreReadAsSources() throws Exception {
    Path root = project(
        "src/a/Util.java", "package a;\npublic class Util {\n  Missing field;\n"
            + "  public static void m() {}\n}\n",
        "src/b/Use.java", "package b;\nclass Use {\n  void f() {\n    a.Util.m();\n  }\n}\n");
    Workspace ws = Fixtures.imported(root);
    assertFalse(ws.stubsCompiled());
    assertEquals(new TreeSet<>(List.of("src/b/Use.java:4")),
        Fixtures.lines(ws, root, Fixtures.query("a.Util.m()", Indexer.METHOD_CALL)));
    // A change that breaks the signatures after a clean import: sources again, answers right.
    Files.writeString(root.resolve("src/a/Util.java"),
        "package a;\npublic class Util {\n  public static void m() {}\n}\n");
    Workspace clean = imported(root, true);
    try {
      Files.writeString(root.resolve("src/a/Util.java"),
          "package a;\npublic class Util {\n  Missing field;\n  public static void m(long x) {}\n}\n");
      Files.writeString(root.resolve("src/b/Use.java"),
          "package b;\nclass Use {\n  void f() {\n    a.Util.m(2);\n  }\n}\n");
      assertEquals(new TreeSet<>(List.of("src/b/Use.java:4")),
          Fixtures.lines(clean, root, Fixtures.query("a.Util.m(long)", Indexer.METHOD_CALL)));
      assertFalse(clean.stubsCompiled());
    } finally {
      clean.close();
    }
  }
}
