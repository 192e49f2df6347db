package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Every location kind and annotationQuery, as tables of (location, pattern) -> the file:line set
 * read off the fixture by hand.
 */
public class KindsTest {
  private static final String W = "src/main/java/k/impl/Worker.java:";
  private static final String B = "src/main/java/k/impl/Base.java:";
  private static final String S = "src/main/java/k/api/Service.java:";
  private static final String C = "src/main/java/k/api/Color.java:";
  private static final String M = "src/main/java/k/api/Marker.java:";

  private static Path root;
  private static Workspace ws;

  @BeforeClass
  public static void setUp() throws Exception {
    root = Fixtures.copy("kinds");
    ws = Fixtures.imported(root);
  }

  @AfterClass
  public static void tearDown() throws Exception {
    Fixtures.delete(root);
  }

  private static final Object[][] TABLE = {
    {1, "k.api.Service", B + 5, W + 12},
    {1, "k.impl.Base", W + 12},
    {1, "java.lang.Enum", C + 3},
    {2, "java.lang.String.length", W + 26},
    {3, "java.util.ArrayList", W + 18},
    {3, "java.io.StringReader(java.lang.String)", W + 34},
    {4, "k.api.Marker", W + 11, W + 16},
    {4, "java.lang.Override", W + 22},
    {4, "java.lang.annotation.Retention", M + 6},
    {5, "k.api.Service", B + 5, W + 12},
    {5, "java.lang.Comparable", C + 3},
    {5, "java.lang.annotation.Annotation"},
    {6, "k.api.Color.GREEN", W + 3, W + 11, W + 14},
    {6, "k.api.Color.RED", M + 10, W + 29, W + 42},
    {6, "k.api.Color.*", M + 10, W + 3, W + 11, W + 14, W + 29, W + 42},
    {7, "java.util.List", S + 6, W + 17},
    {7, "java.lang.String", M + 8, S + 6, W + 17},
    {7, "k.api.Color", M + 10, W + 41},
    {8, "java.util.List", S + 3, W + 7},
    {8, "k.api.*", B + 3, W + 3, W + 9},
    {8, "java.lang.annotation.*", M + 3, M + 4},
    {9, "java.lang.String", S + 8, W + 23, W + 25},
    {9, "java.util.List", W + 18},
    {9, "java.io.StringReader", W + 34},
    {9, "java.io.IOException", W + 36},
    {9, "java.lang.Object", W + 24},
    {10, "k.api.Color", C + 3, M + 10, W + 3, W + 11, W + 13, W + 14, W + 41, W + 42},
    {10, "java.io.IOException", S + 8, W + 5, W + 23, W + 36},
    {11, "k.api", C + 1, M + 1, S + 1, B + 3, W + 3, W + 9},
    {11, "java.util", S + 3, W + 6, W + 7, W + 8},
    {12, "java.util.Map", W + 13},
    {12, "k.api.Color", W + 13, W + 14},
    {12, "int", B + 6},
    {13, "k.api.Service.names", S + 6, W + 17},
    {13, "k.api.Service.run(java.lang.String)", S + 8, W + 23},
    {13, "k.api.Service.run(int)"},
    {13, "k.impl.*.run", W + 23},
    {13, "k.impl.Worker.pick", W + 41},
    {14, "k.api.*", C + 3, M + 7, S + 5},
    {14, "Worker", W + 12},
    {14, "k.impl.Ba?e", B + 5},
    {0, "k.api.Color.GREEN", W + 3, W + 11, W + 14},
  };

  @Test
  public void everyLocationKind() {
    for (Object[] row : TABLE) {
      TreeSet<String> want = new TreeSet<>();
      for (int k = 2; k < row.length; k++) want.add((String) row[k]);
      assertEquals("location " + row[0] + " " + row[1], want,
          Fixtures.lines(ws, root, Fixtures.query((String) row[1], (Integer) row[0])));
    }
  }

  private static Map<String, Object> annotated(int location, String pattern, String annotation,
      String... nameValues) {
    Map<String, Object> q = Fixtures.query(pattern, location);
    List<Object> elements = new java.util.ArrayList<>();
    for (int k = 0; k + 1 < nameValues.length; k += 2) {
      elements.add(Json.obj("name", nameValues[k], "value", nameValues[k + 1]));
    }
    q.put("annotationQuery", elements.isEmpty() ? Json.obj("pattern", annotation)
        : Json.obj("pattern", annotation, "elements", elements));
    return q;
  }

  private static final Object[][] ANNOTATED = {
    // The annotation itself carries the elements: strings without quotes, enum constant names,
    // class literals' qualified names, any member of an array; values are whole-text regexes.
    {annotated(4, "k.api.Marker", "k.api.Marker", "value", "worker-.*"), W + 11},
    {annotated(4, "k.api.Marker", "k.api.Marker", "value", "worker"), },
    {annotated(4, "k.api.Marker", "k.api.Marker", "color", "GREEN"), W + 11},
    {annotated(4, "k.api.Marker", "k.api.Marker", "types", "java.lang.Integer"), W + 11},
    {annotated(4, "k.api.Marker", "k.api.Marker", "types", "Integer")},
    {annotated(4, "k.api.Marker", "k.api.Marker", "value", "names"), W + 16},
    {annotated(4, "k.api.Marker", "k.api.Marker", "value", "worker-main", "color", "RED")},
    // Other kinds: the declaration holding the match carries the annotation.
    {annotated(13, "k.api.Service.names", "k.api.Marker", "value", "names"), W + 17},
    {annotated(7, "java.util.List", "k.api.Marker"), W + 17},
    {annotated(2, "java.lang.String.length", "java.lang.Override"), W + 26},
    {annotated(2, "java.lang.String.length", "Override"), W + 26},
    {annotated(10, "k.api.Color", "k.api.Marker", "color", "GREEN"), W + 11},
    {annotated(14, "k.impl.*", "k.api.Marker", "types", "java.lang.String"), W + 12},
    {annotated(9, "java.util.List", "k.api.Marker")},
  };

  @Test
  public void annotationQuery() {
    for (Object[] row : ANNOTATED) {
      TreeSet<String> want = new TreeSet<>();
      for (int k = 1; k < row.length; k++) want.add((String) row[k]);
      @SuppressWarnings("unchecked")
      Map<String, Object> q = (Map<String, Object>) row[0];
      assertEquals(Json.write(q), want, Fixtures.lines(ws, root, q));
    }
  }

  @Test
  public void includedPathsRestrictTheFiles() {
    Map<String, Object> q = Fixtures.query("k.*", 14);
    q.put("includedPaths", List.of("src/main/java/k/api"));
    assertEquals(new TreeSet<>(List.of(C + 3, M + 7, S + 5)), Fixtures.lines(ws, root, q));
    q.put("includedPaths", List.of(root.resolve("src/main/java/k/impl/Base.java").toString()));
    assertEquals(new TreeSet<>(List.of(B + 5)), Fixtures.lines(ws, root, q));
  }

  @Test
  public void anonymousClassOfAnInterfaceIsAConstructorCallOfIt() throws Exception {
    Path calls = Fixtures.copy("calls");
    try {
      Workspace w = Fixtures.imported(calls);
      assertEquals(new TreeSet<>(List.of("fix/app/Main.java:44")),
          Fixtures.lines(w, calls, Fixtures.query("fix.base.Named", 3)));
    } finally {
      Fixtures.delete(calls);
    }
  }
}
