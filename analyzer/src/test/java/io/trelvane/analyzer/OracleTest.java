package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.regex.Matcher;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * method_call and constructor_call answers against an independent oracle: the class files that
 * javac -g writes for the same sources. Each invoke instruction (and each method handle of a
 * method reference) gives an owner, a name, a descriptor and a line; the declaring method and
 * the methods it overrides are found by reflection on the compiled classes. A pattern's expected
 * (file, line) set is computed from those alone.
 */
public class OracleTest {
  private static Path root;
  private static Path classes;
  private static Workspace ws;
  private static java.net.URLClassLoader loader;
  /** One call site: names it can be matched by, its parameter types, its kind and location. */
  record Site(Set<String> names, List<String> params, boolean constructor, String where) {}
  private static final List<Site> sites = new ArrayList<>();

  @BeforeClass
  public static void setUp() throws Exception {
    root = Fixtures.copy("calls");
    classes = Files.createTempDirectory("analyzer-oracle");
    List<String> cmd = new ArrayList<>(List.of("javac", "-g", "-d", classes.toString()));
    try (var s = Files.walk(root)) {
      s.filter(p -> p.toString().endsWith(".java")).forEach(p -> cmd.add(p.toString()));
    }
    Fixtures.run(root, cmd.toArray(new String[0]));
    loader = new java.net.URLClassLoader(new java.net.URL[] {classes.toUri().toURL()});
    try (var s = Files.walk(classes)) {
      for (Path c : (Iterable<Path>) s::iterator) {
        if (c.toString().endsWith(".class")) readClass(c);
      }
    }
    ws = Fixtures.imported(root);
  }

  @AfterClass
  public static void tearDown() throws Exception {
    Fixtures.delete(root);
    Fixtures.delete(classes);
  }

  private static final java.util.regex.Pattern INVOKE = java.util.regex.Pattern.compile(
      "^\\s*(\\d+): invoke(virtual|special|static|interface)\\s.*// (?:Interface)?Method (?:([^\\s.]+)\\.)?([^\\s.:]+):(\\S+)$");
  private static final java.util.regex.Pattern INDY = java.util.regex.Pattern.compile(
      "^\\s*(\\d+): invokedynamic\\s.*// InvokeDynamic #(\\d+):.*$");
  private static final java.util.regex.Pattern LINE =
      java.util.regex.Pattern.compile("^\\s*line (\\d+): (\\d+)$");
  private static final java.util.regex.Pattern HANDLE = java.util.regex.Pattern.compile(
      "^\\s*#\\d+ REF_(\\w+) (\\S+)\\.(\\S+):(\\S+)$");

  // Reads javap's listing of one class: invoke instructions with their lines, and the method
  // handles that method references compile to.
  private static void readClass(Path file) throws Exception {
    List<String> out = Fixtures.run(classes, "javap", "-v", "-p", "-c", file.toString());
    String source = null;
    String className = null;
    String thisClass = null;
    List<String[]> pending = new ArrayList<>(); // pc, owner, name, desc | indy index
    TreeMap<Integer, Integer> lines = new TreeMap<>();
    List<Object[]> calls = new ArrayList<>(); // owner, name, desc, line
    Map<Integer, List<Integer>> indyLines = new HashMap<>();
    Runnable flush = () -> {
      for (String[] p : pending) {
        var e = lines.floorEntry(Integer.parseInt(p[0]));
        int line = e == null ? -1 : e.getValue();
        if (p.length == 2) indyLines.computeIfAbsent(Integer.parseInt(p[1]), k -> new ArrayList<>()).add(line);
        else calls.add(new Object[] {p[1], p[2], p[3], line});
      }
      pending.clear();
      lines.clear();
    };
    int bootstrap = -1;
    List<String> handles = new ArrayList<>();
    Map<Integer, String> implHandle = new HashMap<>();
    boolean inBootstrap = false;
    for (String l : out) {
      if (l.startsWith("SourceFile: ")) source = l.substring(13, l.length() - 1);
      if (l.matches("^\\s*this_class: .*// \\S+$")) {
        thisClass = l.substring(l.lastIndexOf(' ') + 1);
        className = thisClass.replace('/', '.');
      }
      if (l.startsWith("BootstrapMethods:")) {
        flush.run();
        inBootstrap = true;
        continue;
      }
      if (inBootstrap) {
        Matcher b = java.util.regex.Pattern.compile("^\\s*(\\d+): #\\d+ (.*)$").matcher(l);
        if (b.matches()) {
          bootstrap = b.group(2).contains("LambdaMetafactory") ? Integer.parseInt(b.group(1)) : -1;
          continue;
        }
        Matcher h = HANDLE.matcher(l);
        if (bootstrap >= 0 && h.matches() && !implHandle.containsKey(bootstrap)) {
          implHandle.put(bootstrap, h.group(1) + " " + h.group(2) + " " + h.group(3) + " " + h.group(4));
        }
        continue;
      }
      if (l.matches("^  \\S.*\\);$") || l.matches("^  \\S.*\\(\\);$")) flush.run();
      Matcher m = INVOKE.matcher(l);
      if (m.matches()) {
        String owner = m.group(3) == null ? thisClass : m.group(3);
        pending.add(new String[] {m.group(1), owner, m.group(4).replace("\"", ""), m.group(5)});
        continue;
      }
      Matcher d = INDY.matcher(l);
      if (d.matches()) {
        pending.add(new String[] {d.group(1), d.group(2)});
        continue;
      }
      Matcher ln = LINE.matcher(l);
      if (ln.matches()) lines.put(Integer.parseInt(ln.group(2)), Integer.parseInt(ln.group(1)));
    }
    flush.run();
    String pkgDir = className.contains(".") ? className.substring(0, className.lastIndexOf('.')).replace('.', '/') + "/" : "";
    for (Object[] c : calls) addSite((String) c[0], (String) c[1], (String) c[2], pkgDir + source + ":" + c[3]);
    for (var e : indyLines.entrySet()) {
      String h = implHandle.get(e.getKey());
      if (h == null) continue;
      String[] p = h.split(" ");
      if (p[2].startsWith("lambda$")) continue; // the lambda's body is a method of its own
      for (int line : e.getValue()) {
        addSite(p[1], p[0].equals("newInvokeSpecial") ? "<init>" : p[2], p[3], pkgDir + source + ":" + line);
      }
    }
  }

  private static void addSite(String owner, String name, String desc, String where) throws Exception {
    List<String> params = paramTypes(desc);
    Set<String> names = new LinkedHashSet<>();
    if (name.equals("<init>")) {
      names.add(javaName(owner));
      sites.add(new Site(names, params, true, where));
      return;
    }
    names.add(javaName(owner) + "." + name);
    Class<?> o = Class.forName(owner.replace('/', '.'), false, loader);
    // The declaring method: the first type up the hierarchy that declares it.
    java.lang.reflect.Method decl = null;
    for (Class<?> t : hierarchy(o)) {
      for (java.lang.reflect.Method m : t.getDeclaredMethods()) {
        if (m.getName().equals(name) && descriptor(m).equals(desc)) {
          decl = m;
          break;
        }
      }
      if (decl != null) break;
    }
    if (decl != null) {
      names.add(decl.getDeclaringClass().getName().replace('$', '.') + "." + name);
      if (!java.lang.reflect.Modifier.isStatic(decl.getModifiers())) {
        String ps = desc.substring(0, desc.indexOf(')') + 1);
        for (Class<?> t : hierarchy(decl.getDeclaringClass())) {
          for (java.lang.reflect.Method m : t.getDeclaredMethods()) {
            if (m.getName().equals(name) && descriptor(m).startsWith(ps)
                && !java.lang.reflect.Modifier.isPrivate(m.getModifiers())
                && !java.lang.reflect.Modifier.isStatic(m.getModifiers())) {
              names.add(t.getName().replace('$', '.') + "." + name);
            }
          }
        }
      }
    }
    sites.add(new Site(names, params, false, where));
  }

  private static List<Class<?>> hierarchy(Class<?> c) {
    LinkedHashSet<Class<?>> out = new LinkedHashSet<>();
    List<Class<?>> work = new ArrayList<>(List.of(c));
    while (!work.isEmpty()) {
      Class<?> t = work.remove(0);
      if (t == null || !out.add(t)) continue;
      work.add(t.getSuperclass());
      work.addAll(List.of(t.getInterfaces()));
    }
    if (c.isInterface()) out.add(Object.class);
    return new ArrayList<>(out);
  }

  private static String descriptor(java.lang.reflect.Method m) {
    StringBuilder b = new StringBuilder("(");
    for (Class<?> p : m.getParameterTypes()) b.append(p.descriptorString());
    return b.append(')').append(m.getReturnType().descriptorString()).toString();
  }

  private static String javaName(String internal) {
    return internal.replace('/', '.').replace('$', '.');
  }

  private static List<String> paramTypes(String desc) {
    List<String> out = new ArrayList<>();
    int i = 1;
    while (desc.charAt(i) != ')') {
      int dims = 0;
      while (desc.charAt(i) == '[') {
        dims++;
        i++;
      }
      String t;
      char c = desc.charAt(i);
      if (c == 'L') {
        int e = desc.indexOf(';', i);
        t = javaName(desc.substring(i + 1, e));
        i = e + 1;
      } else {
        t = switch (c) {
          case 'I' -> "int"; case 'J' -> "long"; case 'D' -> "double"; case 'F' -> "float";
          case 'Z' -> "boolean"; case 'B' -> "byte"; case 'C' -> "char"; default -> "short";
        };
        i++;
      }
      out.add(t + "[]".repeat(dims));
    }
    return out;
  }

  // The pattern semantics, written out independently of the analyzer.
  private static boolean glob(String g, String s) {
    StringBuilder re = new StringBuilder();
    for (char c : g.toCharArray()) {
      re.append(c == '*' ? ".*" : c == '?' ? "." : java.util.regex.Pattern.quote(String.valueOf(c)));
    }
    return s.matches(re.toString());
  }

  private static boolean matches(String pattern, Site site) {
    String name = pattern;
    List<String> params = null;
    int open = pattern.indexOf('(');
    if (open >= 0) {
      name = pattern.substring(0, open);
      String inner = pattern.substring(open + 1, pattern.length() - 1).replace(" ", "");
      if (!inner.equals("*")) params = inner.isEmpty() ? List.of() : List.of(inner.split(","));
    }
    if (params != null) {
      if (params.size() != site.params().size()) return false;
      for (int k = 0; k < params.size(); k++) {
        String want = params.get(k), have = site.params().get(k);
        if (!glob(want, have) && !(want.indexOf('.') < 0 && glob(want, have.substring(have.lastIndexOf('.') + 1)))) {
          return false;
        }
      }
    }
    for (String n : site.names()) {
      if (glob(name, n)) return true;
      if (name.indexOf('.') < 0 && glob(name, n.substring(n.lastIndexOf('.') + 1))) return true;
    }
    return false;
  }

  private static TreeSet<String> expected(String pattern, boolean constructor) {
    TreeSet<String> out = new TreeSet<>();
    for (Site s : sites) {
      if (s.constructor() == constructor && matches(pattern, s)) out.add(s.where());
    }
    return out;
  }

  private static final String[] METHOD_PATTERNS = {
    "fix.base.Shape.area", "fix.base.Shape.area()", "fix.base.Square.area",
    "fix.base.Shape.scale(int)", "fix.base.Shape.scale(double)", "fix.base.Shape.scale(*)",
    "fix.app.Main.Circle.scale", "fix.base.Util.twice", "twice",
    "fix.base.Named.*", "*.label", "fix.*.describe", "fix.base.Shape.unit",
    "java.util.Collection.add(*)", "java.util.List.*", "java.lang.Iterable.forEach",
    "java.io.PrintStream.println(java.lang.Object)", "java.lang.String.length",
    "fix.base.Util.listOf(java.lang.Object)", "java.util.stream.Stream.map", "java.lang.Runnable.run",
    "fix.base.Sh?pe.*",
    // Patterns the oracle and the analyzer both must find nowhere (marked with '!').
    "!fix.base.Shape.scale(Double)", "!fix.base.Shape.scale(long)", "!fix.base.Shape.area(int)",
    "!fix.base.Square.unit", "!Shape",
  };

  private static final String[] CONSTRUCTOR_PATTERNS = {
    "fix.base.Square", "fix.base.Square(int)", "fix.base.Square(fix.base.Square)",
    "fix.base.Shape", "fix.base.Shape(java.lang.String)", "fix.base.Shape(String)",
    "fix.app.Main.Circle", "java.util.ArrayList", "fix.base.S?uare", "*Square", "Square",
    "!fix.base.Square(long)", "!fix.base.Util",
  };

  @Test
  public void methodCallsMatchTheClassFiles() {
    check(METHOD_PATTERNS, false, 2);
  }

  @Test
  public void constructorCallsMatchTheClassFiles() {
    check(CONSTRUCTOR_PATTERNS, true, 3);
  }

  private static void check(String[] patterns, boolean constructor, int location) {
    for (String p : patterns) {
      TreeSet<String> want = expected(p, constructor);
      assertFalse("the oracle finds nothing for " + p + "; the table is wrong",
          want.isEmpty() && !p.startsWith("!"));
      p = p.replace("!", "");
      assertEquals("pattern " + p, want, Fixtures.lines(ws, root, Fixtures.query(p, location)));
    }
  }
}
