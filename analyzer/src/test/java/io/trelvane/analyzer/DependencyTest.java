package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.net.URI;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.regex.Matcher;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Dependency archives searched through their class files: every invoke instruction javap shows
 * (owner, name, line) is found at that line, the other location kinds answer from bytecode, and
 * the answer's URIs name the archive and class the way the provider reads them.
 */
public class DependencyTest {
  private static Path dir;
  private static Path project;
  private static Path jar;
  private static Workspace ws;

  static final Map<String, String> LIB = Map.of(
      "dep/api/Shape.java", """
          package dep.api;
          public interface Shape {
            double area();
            default String label() { return "shape"; }
          }
          """,
      "dep/api/Color.java", """
          package dep.api;
          public enum Color { RED, GREEN }
          """,
      "dep/api/Marker.java", """
          package dep.api;
          import java.lang.annotation.*;
          @Retention(RetentionPolicy.CLASS)
          public @interface Marker { String value() default ""; }
          """,
      "dep/impl/Base.java", """
          package dep.impl;
          public abstract class Base implements dep.api.Shape {
            protected int size;
            public String label() { return "base"; }
            static int twice(int x) { return x * 2; }
          }
          """,
      "dep/impl/Square.java", """
          package dep.impl;
          import dep.api.*;
          import java.util.*;
          @Marker("sq")
          public class Square extends Base {
            private final List<String> names = new ArrayList<>();
            public Square(int s) { super(); size = s; }
            @Override public double area() {
              int d = twice(size);
              return Math.sqrt(d) * size;
            }
            public List<Color> colors() {
              List<Color> out = new ArrayList<>();
              out.add(Color.RED);
              names.add(label());
              Runnable r = () -> names.clear();
              r.run();
              return out;
            }
            static class Inner {
              String go(Square s) {
                StringBuilder b = new StringBuilder();
                b.append(s.label()).append(s.area());
                Optional.of(s).map(Square::label);
                return b.toString();
              }
            }
          }
          """);

  @BeforeClass
  public static void setUp() throws Exception {
    dir = Files.createTempDirectory("analyzer-deps");
    project = dir.resolve("app");
    jar = buildJar(dir.resolve("libsrc"), LIB, project.resolve("lib/dep-1.0.jar"));
    Files.writeString(Files.createDirectories(project.resolve("src/app")).resolve("App.java"),
        "package app;\npublic class App {\n  double f(dep.impl.Square s) {\n    return s.area();\n  }\n}\n");
    ws = Fixtures.imported(project);
  }

  @AfterClass
  public static void tearDown() throws Exception {
    Fixtures.delete(dir);
  }

  /** Compiles the sources with debug tables and jars the classes at out. */
  static Path buildJar(Path src, Map<String, String> files, Path out) throws Exception {
    for (var e : files.entrySet()) {
      Path p = src.resolve(e.getKey());
      Files.createDirectories(p.getParent());
      Files.writeString(p, e.getValue());
    }
    Path classes = src.resolve("classes");
    List<String> cmd = new ArrayList<>(List.of("javac", "-g", "--release", "17", "-d", classes.toString()));
    for (String f : files.keySet()) cmd.add(src.resolve(f).toString());
    Fixtures.run(src, cmd.toArray(new String[0]));
    Files.createDirectories(out.getParent());
    Fixtures.run(src, "jar", "--create", "--file", out.toString(), "-C", classes.toString(), ".");
    return out;
  }

  static Map<String, Object> full(String pattern, int location) {
    Map<String, Object> q = Fixtures.query(pattern, location);
    q.put("analysisMode", "full");
    return q;
  }

  /** Answers inside archives as "binary.Name:line" (1-based). */
  @SuppressWarnings("unchecked")
  static TreeSet<String> depLines(Workspace w, Map<String, Object> args) {
    TreeSet<String> out = new TreeSet<>();
    for (Object o : w.query(args, () -> false)) {
      Map<String, Object> s = (Map<String, Object>) o;
      Map<String, Object> loc = (Map<String, Object>) s.get("location");
      String uri = (String) loc.get("uri");
      if (!uri.startsWith("trelvane-jdt:")) continue;
      long line = (Long) ((Map<String, Object>) ((Map<String, Object>) loc.get("range")).get("start")).get("line");
      out.add(query(uri).get("packageName").replaceFirst("\\.class$", "") + ":" + (line + 1));
    }
    return out;
  }

  static Map<String, String> query(String uri) {
    Map<String, String> out = new HashMap<>();
    String q = URI.create(uri).getRawQuery();
    for (String kv : q.split("&")) {
      int eq = kv.indexOf('=');
      out.put(URLDecoder.decode(kv.substring(0, eq), StandardCharsets.UTF_8),
          URLDecoder.decode(kv.substring(eq + 1), StandardCharsets.UTF_8));
    }
    return out;
  }

  /** javap's view: (qualified owner.name or owner for constructors, kind) -> "class:line". */
  static Map<String, TreeSet<String>> javapInvokes(Path classes, List<String> classNames) throws Exception {
    List<String> cmd = new ArrayList<>(List.of("javap", "-c", "-l", "-p", "-cp", classes.toString()));
    cmd.addAll(classNames);
    List<String> lines = Fixtures.run(classes, cmd.toArray(new String[0]));
    Map<String, TreeSet<String>> out = new TreeMap<>();
    java.util.regex.Pattern classHeader = java.util.regex.Pattern.compile(
        "^(?:public |final |abstract |static |private |protected )*(?:class|interface|enum) ([\\w.$]+).*\\{$");
    java.util.regex.Pattern invoke = java.util.regex.Pattern.compile(
        "^\\s*(\\d+): invoke(?:virtual|static|special|interface)\\s.*// (?:Interface)?Method (.+):\\((.*?)\\)");
    java.util.regex.Pattern lineEntry = java.util.regex.Pattern.compile("^\\s*line (\\d+): (\\d+)$");
    String cls = null;
    List<String[]> pending = new ArrayList<>(); // pc, target
    TreeMap<Integer, Integer> table = new TreeMap<>();
    for (String l : lines) {
      Matcher m;
      if ((m = classHeader.matcher(l)).find()) {
        cls = m.group(1);
        continue;
      }
      if ((m = invoke.matcher(l)).find()) {
        pending.add(new String[] {m.group(1), m.group(2), m.group(3)});
      } else if ((m = lineEntry.matcher(l)).find()) {
        table.put(Integer.parseInt(m.group(2)), Integer.parseInt(m.group(1)));
      } else if (l.trim().isEmpty() || l.equals("}") || l.startsWith("  ") && !l.startsWith("   ")) {
        // end of a method: resolve its invokes
        for (String[] p : pending) {
          var e = table.floorEntry(Integer.parseInt(p[0]));
          String target = p[1].replace("\"", "");
          if (!target.contains(".")) target = cls.replace('.', '/') + "." + target;
          int dot = target.lastIndexOf('.');
          String owner = target.substring(0, dot).replace('/', '.').replace('$', '.');
          String name = target.substring(dot + 1);
          if (owner.startsWith("[")) continue; // clone() of an array
          String params = "(" + sourceTypes(p[2]) + ")";
          String key = name.equals("<init>") ? owner + params + " new" : owner + "." + name + params;
          out.computeIfAbsent(key, k -> new TreeSet<>()).add(cls + ":" + e.getValue());
        }
        if (!pending.isEmpty() || l.trim().isEmpty()) {
          pending.clear();
          table.clear();
        }
      }
    }
    return out;
  }

  /** A descriptor's parameter types as source writes them: "I[Ljava/lang/String;" -> "int,java.lang.String[]". */
  static String sourceTypes(String desc) {
    List<String> out = new ArrayList<>();
    for (int k = 0; k < desc.length(); ) {
      int dims = 0;
      while (desc.charAt(k) == '[') {
        dims++;
        k++;
      }
      String t;
      char c = desc.charAt(k);
      if (c == 'L') {
        int end = desc.indexOf(';', k);
        t = desc.substring(k + 1, end).replace('/', '.').replace('$', '.');
        k = end + 1;
      } else {
        t = Map.of('B', "byte", 'C', "char", 'D', "double", 'F', "float", 'I', "int", 'J', "long",
            'S', "short", 'Z', "boolean").get(c);
        k++;
      }
      out.add(t + "[]".repeat(dims));
    }
    return String.join(",", out);
  }

  @Test
  public void everyInvokeInstructionIsFoundAtItsLine() throws Exception {
    List<String> names = List.of("dep.api.Shape", "dep.api.Color", "dep.impl.Base", "dep.impl.Square",
        "dep.impl.Square$Inner");
    Map<String, TreeSet<String>> expected = javapInvokes(dir.resolve("libsrc/classes"), names);
    assertTrue(expected.toString(), expected.size() > 10);
    for (var e : expected.entrySet()) {
      String key = e.getKey();
      // Owner, name and parameter types exactly as the instruction names them.
      TreeSet<String> actual = key.endsWith(" new")
          ? depLines(ws, full(key.substring(0, key.length() - 4), Indexer.CONSTRUCTOR_CALL))
          : depLines(ws, full(key, Indexer.METHOD_CALL));
      // Method references add their handles; every instruction must be there.
      assertTrue(key + ": javap " + e.getValue() + " answer " + actual, actual.containsAll(e.getValue()));
      if (!key.equals("dep.impl.Square.label()")) assertEquals(key, e.getValue(), actual);
    }
  }

  @Test
  public void locationKindsFromBytecode() {
    Object[][] table = {
        // pattern, location, expected answers inside the archive
        // A class sits at the first line of its code (the field initialiser of Square, line 6;
        // the implicit constructors at the declaration), a method at its first statement.
        {"dep.api.Shape", Indexer.INHERITANCE, List.of("dep.impl.Base:2", "dep.impl.Square:6")},
        {"dep.api.Shape", Indexer.IMPLEMENTS_TYPE, List.of("dep.impl.Base:2", "dep.impl.Square:6")},
        {"dep.api.Marker", Indexer.ANNOTATION, List.of("dep.impl.Square:6")},
        {"dep.api.Color.RED", Indexer.ENUM, List.of("dep.impl.Square:14")},
        {"java.util.List", Indexer.RETURN_TYPE, List.of("dep.impl.Square:13")},
        {"dep.api.Color", Indexer.RETURN_TYPE, List.of("dep.impl.Square:13")},
        {"java.util.List", Indexer.FIELD, List.of("dep.impl.Square:6")},
        {"dep.api.Shape.area", Indexer.METHOD, List.of("dep.api.Shape:4", "dep.impl.Square:9")},
        {"dep.impl.Square", Indexer.CLASS, List.of("dep.impl.Square:6")},
        {"java.lang.StringBuilder", Indexer.VARIABLE_DECLARATION, List.of("dep.impl.Square$Inner:22")},
        {"dep.impl", Indexer.PACKAGE, List.of("dep.impl.Base:2", "dep.impl.Square$Inner:20", "dep.impl.Square:6")},
        {"java.util.*", Indexer.IMPORT, List.of()},
    };
    for (Object[] row : table) {
      @SuppressWarnings("unchecked")
      List<String> want = (List<String>) row[2];
      assertEquals(row[0] + " @" + row[1], new TreeSet<>(want),
          depLines(ws, full((String) row[0], (Integer) row[1])));
    }
  }

  @Test
  public void annotationQueryReadsElementValuesFromBytecode() {
    Map<String, Object> q = full("dep.impl.Square", Indexer.CLASS);
    q.put("annotationQuery", Json.obj("pattern", "dep.api.Marker", "elements",
        List.of(Json.obj("name", "value", "value", "s."))));
    assertEquals(new TreeSet<>(List.of("dep.impl.Square:6")), depLines(ws, q));
    q.put("annotationQuery", Json.obj("pattern", "dep.api.Marker", "elements",
        List.of(Json.obj("name", "value", "value", "other"))));
    assertEquals(new TreeSet<>(), depLines(ws, q));
  }

  @Test
  @SuppressWarnings("unchecked")
  public void urisNameTheArchiveTheClassAndWhetherSourcesLieBeside() throws Exception {
    Map<String, Object> q = full("dep.impl.Base.twice(int)", Indexer.METHOD_CALL);
    List<Object> answer = ws.query(q, () -> false);
    assertEquals(1, answer.size());
    String uri = (String) ((Map<String, Object>) ((Map<String, Object>) answer.get(0)).get("location")).get("uri");
    assertTrue(uri, uri.startsWith("trelvane-jdt://"));
    assertEquals(jar.toString(), URI.create(uri).getPath());
    assertEquals("dep.impl.Square.class", query(uri).get("packageName"));
    assertEquals("false", query(uri).get("source-range"));
    // Sources beside the archive (seen by a workspace that binds the archive afresh).
    Files.copy(jar, jar.resolveSibling("dep-1.0-sources.jar"));
    try {
      Workspace w2 = Fixtures.imported(project);
      List<Object> a2 = w2.query(full("dep.impl.Square.Inner", Indexer.CLASS), () -> false);
      String u2 = (String) ((Map<String, Object>) ((Map<String, Object>) a2.get(0)).get("location")).get("uri");
      assertEquals("true", query(u2).get("source-range"));
      assertEquals("dep.impl.Square$Inner.class", query(u2).get("packageName"));
    } finally {
      Files.delete(jar.resolveSibling("dep-1.0-sources.jar"));
    }
  }

  @Test
  public void sourceOnlyModeAndProjectSourcesStayAsBefore() {
    Map<String, Object> q = Fixtures.query("dep.api.Shape.area(*)", Indexer.METHOD_CALL);
    assertEquals(new TreeSet<>(List.of("src/app/App.java:4")), Fixtures.lines(ws, project, q));
    assertEquals(new TreeSet<>(), depLines(ws, q));
    // In full mode the project's own reference comes first, then the archive's.
    q.put("analysisMode", "full");
    assertEquals(new TreeSet<>(List.of("dep.impl.Square$Inner:23")), depLines(ws, q));
    assertEquals(new TreeSet<>(List.of("src/app/App.java:4")), Fixtures.lines(ws, project,
        Fixtures.query("dep.api.Shape.area(*)", Indexer.METHOD_CALL)));
  }
}
