package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.TreeSet;
import org.junit.Test;

/** Files that do not compile still yield what resolves; other files are not disturbed. */
public class BrokenSourcesTest {
  @Test
  public void unresolvedNamesAndTypeErrorsLeaveTheRestResolved() throws Exception {
    Path root = Files.createTempDirectory("analyzer-broken");
    try {
      Files.createDirectories(root.resolve("b"));
      Files.writeString(root.resolve("b/Broken.java"), String.join("\n",
          "package b;",
          "",
          "public class Broken {",
          "  void f() {",
          "    Missing m = new Missing();",
          "    int x = \"not an int\";",
          "    String s = String.valueOf(3);",
          "    m.go();",
          "  }",
          "}",
          ""));
      Files.writeString(root.resolve("b/Fine.java"), String.join("\n",
          "package b;",
          "",
          "public class Fine {",
          "  String g() {",
          "    return String.valueOf(4);",
          "  }",
          "}",
          ""));
      Workspace ws = Fixtures.imported(root);
      assertEquals(new TreeSet<>(List.of("b/Broken.java:7", "b/Fine.java:5")),
          Fixtures.lines(ws, root, Fixtures.query("java.lang.String.valueOf(int)", 2)));
      assertEquals(new TreeSet<>(List.of("b/Broken.java:3", "b/Fine.java:3")),
          Fixtures.lines(ws, root, Fixtures.query("b.*", 14)));
    } finally {
      Fixtures.delete(root);
    }
  }
}
