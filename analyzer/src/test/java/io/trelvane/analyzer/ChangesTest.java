package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileTime;
import java.util.List;
import java.util.TreeSet;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Files edited, added, deleted and renamed after the import are seen by the very next query,
 * whether the change comes from file-system events or from checking every file.
 */
public class ChangesTest {
  private Path dir;
  private Path root;
  private Path data;

  @Before
  public void setUp() throws Exception {
    dir = Files.createTempDirectory("analyzer-changes");
    root = dir.resolve("p");
    data = dir.resolve("ws");
    Fixtures.writeCallers(root);
  }

  @After
  public void tearDown() throws Exception {
    System.clearProperty("analyzer.watch");
    Fixtures.delete(dir);
  }

  private Path write(String rel, String text) throws Exception {
    return Fixtures.write(root, rel, text);
  }

  private TreeSet<String> calls(Workspace ws) {
    return Fixtures.lines(ws, root, Fixtures.query("a.Util.m()", Indexer.METHOD_CALL));
  }

  private interface Change {
    void apply() throws Exception;
  }

  private record Step(String what, Change change, List<String> want) {}

  // Each step changes the project and names every call the next query must find.
  private List<Step> steps() {
    return List.of(
        new Step("edit: the call moves down a line", () -> write("src/b/Use.java",
            "package b;\nclass Use {\n  void f() {\n\n    a.Util.m();\n  }\n}\n"),
            List.of("src/b/Other.java:3", "src/b/Use.java:5")),
        new Step("file added beside others", () -> write("src/b/Added.java",
            "package b;\nclass Added {\n  void k() {\n    a.Util.m();\n  }\n}\n"),
            List.of("src/b/Added.java:4", "src/b/Other.java:3", "src/b/Use.java:5")),
        new Step("file added in new nested directories", () -> write("src/n/e/s/Deep.java",
            "package n.e.s;\nclass Deep {\n  { a.Util.m(); }\n}\n"),
            List.of("src/b/Added.java:4", "src/b/Other.java:3", "src/b/Use.java:5",
                "src/n/e/s/Deep.java:3")),
        new Step("file deleted", () -> Files.delete(root.resolve("src/b/Added.java")),
            List.of("src/b/Other.java:3", "src/b/Use.java:5", "src/n/e/s/Deep.java:3")),
        new Step("file renamed", () -> Files.move(root.resolve("src/b/Other.java"),
            root.resolve("src/b/Other2.java")),
            List.of("src/b/Other2.java:3", "src/b/Use.java:5", "src/n/e/s/Deep.java:3")),
        new Step("directory renamed", () -> Files.move(root.resolve("src/n"), root.resolve("src/m")),
            List.of("src/b/Other2.java:3", "src/b/Use.java:5", "src/m/e/s/Deep.java:3")),
        new Step("file added in the renamed directory", () -> write("src/m/e/s/Two.java",
            "package n.e.s;\nclass Two {\n\n  { a.Util.m(); }\n}\n"),
            List.of("src/b/Other2.java:3", "src/b/Use.java:5", "src/m/e/s/Deep.java:3",
                "src/m/e/s/Two.java:4")),
        new Step("directory tree deleted", () -> Fixtures.delete(root.resolve("src/m")),
            List.of("src/b/Other2.java:3", "src/b/Use.java:5")),
        new Step("directory made again under the old name", () -> write("src/m/Again.java",
            "class Again {\n  { a.Util.m(); }\n}\n"),
            List.of("src/b/Other2.java:3", "src/b/Use.java:5", "src/m/Again.java:2")),
        new Step("build output and hidden directories are not sources", () -> {
          write("target/gen/T.java", "class T {\n  { a.Util.m(); }\n}\n");
          write("src/.cache/H.java", "class H {\n  { a.Util.m(); }\n}\n");
        }, List.of("src/b/Other2.java:3", "src/b/Use.java:5", "src/m/Again.java:2")),
        new Step("file replaced by a rename over it (an editor's save)", () -> {
          Path tmp = write("src/b/.Use.java.swp",
              "package b;\nclass Use {\n  void f() {\n\n\n    a.Util.m();\n  }\n}\n");
          Files.move(tmp, root.resolve("src/b/Use.java"), StandardCopyOption.REPLACE_EXISTING,
              StandardCopyOption.ATOMIC_MOVE);
        }, List.of("src/b/Other2.java:3", "src/b/Use.java:6", "src/m/Again.java:2")));
  }

  private void runSteps(Workspace ws) throws Exception {
    assertEquals(new TreeSet<>(List.of("src/b/Other.java:3", "src/b/Use.java:4")), calls(ws));
    for (Step s : steps()) {
      s.change().apply();
      assertEquals(s.what(), new TreeSet<>(s.want()), calls(ws));
    }
  }

  private Workspace start() {
    Workspace ws = new Workspace(root, data, Log.none());
    ws.importProject(new Project.Settings(), p -> {});
    return ws;
  }

  @Test
  public void changesAreSeenFromEventsWithoutCheckingEveryFile() throws Exception {
    Workspace ws = start();
    try {
      runSteps(ws);
      // Once, at the end of the import (the watches were set up then); events did the rest.
      assertEquals(1, ws.everyFileChecks.get());
    } finally {
      ws.close();
    }
  }

  @Test
  public void changesAreSeenByCheckingEveryFileWithoutEvents() throws Exception {
    System.setProperty("analyzer.watch", "false");
    Workspace ws = start();
    int atStart = ws.everyFileChecks.get();
    runSteps(ws);
    assertEquals(steps().size() + 1, ws.everyFileChecks.get() - atStart);
  }

  @Test
  public void anEditThatKeepsSizeAndMtimeIsSeenThroughItsEvent() throws Exception {
    Workspace ws = start();
    try {
      assertEquals(new TreeSet<>(List.of("src/b/Other.java:3", "src/b/Use.java:4")), calls(ws));
      Path use = root.resolve("src/b/Use.java");
      FileTime before = Files.getLastModifiedTime(use);
      // Same length, the call moved a line down, mtime as it was (a coarse clock's same tick).
      Files.writeString(use, "package b;\nclass Use {\n  void f() {\n\n    a.Util.m();\n  }}\n");
      Files.setLastModifiedTime(use, before);
      assertEquals(new TreeSet<>(List.of("src/b/Other.java:3", "src/b/Use.java:5")), calls(ws));
    } finally {
      ws.close();
    }
  }

  @Test
  public void withoutItsWatchFolderTheWorkspaceChecksEveryFileAndMissesNothing() throws Exception {
    Workspace ws = start();
    try {
      calls(ws);
      calls(ws);
      assertEquals(1, ws.everyFileChecks.get());
      Fixtures.delete(data.resolve(".metadata/analyzer/watch"));
      write("src/b/Later.java", "package b;\nclass Later {\n  { a.Util.m(); }\n}\n");
      assertEquals(new TreeSet<>(List.of("src/b/Later.java:3", "src/b/Other.java:3",
          "src/b/Use.java:4")), calls(ws));
      Files.delete(root.resolve("src/b/Later.java"));
      assertEquals(new TreeSet<>(List.of("src/b/Other.java:3", "src/b/Use.java:4")), calls(ws));
      assertTrue(ws.everyFileChecks.get() >= 3);
    } finally {
      ws.close();
    }
  }

  @Test
  public void manyQuickEditsEachSeenByTheNextQuery() throws Exception {
    Workspace ws = start();
    try {
      calls(ws);
      for (int k = 0; k < 40; k++) {
        String blank = "\n".repeat(k % 5);
        write("src/b/Use.java", "package b;\nclass Use {\n  void f() {\n" + blank + "    a.Util.m();\n  }\n}\n");
        assertEquals("edit " + k, new TreeSet<>(List.of("src/b/Other.java:3",
            "src/b/Use.java:" + (4 + k % 5))), calls(ws));
      }
      assertEquals(1, ws.everyFileChecks.get());
    } finally {
      ws.close();
    }
  }
}
