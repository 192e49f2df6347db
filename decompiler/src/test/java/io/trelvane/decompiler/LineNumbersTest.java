package io.trelvane.decompiler;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.strobel.assembler.metadata.DeobfuscationUtilities;
import com.strobel.assembler.metadata.MetadataSystem;
import com.strobel.assembler.metadata.TypeDefinition;
import com.strobel.decompiler.DecompilationOptions;
import com.strobel.decompiler.DecompilerSettings;
import com.strobel.decompiler.PlainTextOutput;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.tools.ToolProvider;
import org.junit.ClassRule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * The decompiled file puts code on the lines of the class files' line tables: compiled here from
 * sources with a known layout, every call (and every read of an enum constant) that has a line
 * is found on that line of the decompiled file, by its name.
 */
public class LineNumbersTest {
  @ClassRule public static final TemporaryFolder TMP = new TemporaryFolder();

  /** Lines are numbered in the comments; the layout is what the test checks against. */
  private static final String SHOP =
      String.join("\n",
          "package lines;", //                                             1
          "", //                                                           2
          "import java.util.ArrayList;", //                                3
          "import java.util.List;", //                                     4
          "import java.util.function.Supplier;", //                        5
          "", //                                                           6
          "public class Shop {", //                                        7
          "  static final List<String> NAMES = new ArrayList<>();", //     8
          "  static {", //                                                 9
          "    NAMES.add(\"first\");", //                                  10
          "  }", //                                                        11
          "", //                                                           12
          "  private final StringBuilder log = new StringBuilder();", //   13
          "", //                                                           14
          "  enum Kind { FOOD, BOOK }", //                                 15
          "", //                                                           16
          "  interface Priced {", //                                       17
          "    long cents();", //                                          18
          "    default String label() {", //                               19
          "      return String.valueOf(cents());", //                      20
          "    }", //                                                      21
          "  }", //                                                        22
          "", //                                                           23
          "  public int count(List<String> items) {", //                   24
          "    int n = items.size();", //                                  25
          "    if (items.isEmpty()) {", //                                 26
          "      System.out.println(\"empty\");", //                       27
          "    }", //                                                      28
          "    return n + items.indexOf(\"b\");", //                       29
          "  }", //                                                        30
          "", //                                                           31
          "  static class Line {", //                                      32
          "    final Kind kind;", //                                       33
          "    Line(Kind kind) {", //                                      34
          "      this.kind = kind;", //                                    35
          "    }", //                                                      36
          "    boolean taxed() {", //                                      37
          "      return kind != Kind.BOOK && kind.ordinal() >= 0;", //     38
          "    }", //                                                      39
          "  }", //                                                        40
          "", //                                                           41
          "  public String chain() {", //                                  42
          "    return log.append(\"x\")", //                               43
          "        .append(NAMES.size())", //                              44
          "        .toString();", //                                       45
          "  }", //                                                        46
          "", //                                                           47
          "  public void guarded() {", //                                  48
          "    try {", //                                                  49
          "      System.out.println(\"try\");", //                         50
          "    } finally {", //                                            51
          "      System.out.println(\"finally\");", //                     52
          "    }", //                                                      53
          "  }", //                                                        54
          "", //                                                           55
          "  public Supplier<String> later() {", //                        56
          "    return () -> {", //                                         57
          "      String t = NAMES.get(0).trim();", //                      58
          "      return t.toUpperCase();", //                              59
          "    };", //                                                     60
          "  }", //                                                        61
          "", //                                                           62
          "  public Object make() {", //                                   63
          "    return new Line(Kind.FOOD);", //                            64
          "  }", //                                                        65
          "", //                                                           66
          "  public Runnable printer() {", //                              67
          "    return new Runnable() {", //                                68
          "      @Override", //                                            69
          "      public void run() {", //                                  70
          "        System.out.println(count(NAMES));", //                  71
          "      }", //                                                    72
          "    };", //                                                     73
          "  }", //                                                        74
          "  public int size() { return log.length(); }", //               75
          "}",
          "");

  /** A compact class: code of several lines has to share the decompiler's longer layout. */
  private static final String DENSE =
      String.join("\n",
          "package lines;",
          "public class Dense { int a() { return b() + c(); } int b() { return 1; }",
          "  int c() { return Math.max(b(),",
          "      a()); } static int d() { return new Dense().a(); } }",
          "");

  private static Path compile(String name, String source, String... options) throws IOException {
    Path src = TMP.newFolder().toPath().resolve("lines/" + name + ".java");
    Files.createDirectories(src.getParent());
    Files.writeString(src, source);
    Path out = TMP.newFolder().toPath();
    List<String> args = new ArrayList<>(List.of("--release", "17", "-d", out.toString()));
    args.addAll(List.of(options));
    args.add(src.toString());
    ByteArrayOutputStream diag = new ByteArrayOutputStream();
    int rc = ToolProvider.getSystemJavaCompiler().run(null, diag, diag, args.toArray(new String[0]));
    assertEquals(diag.toString(StandardCharsets.UTF_8), 0, rc);
    return out;
  }

  private static Path decompile(Path classes) throws IOException {
    Path dest = TMP.newFolder().toPath();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int rc = Main.run(new String[] {classes.resolve("lines").toString(), dest.toString()},
        new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8),
        new PrintStream(err, true, StandardCharsets.UTF_8));
    assertEquals(err.toString(StandardCharsets.UTF_8), 0, rc);
    return dest;
  }

  /** What the source shows at a line: a call's method name, or an enum constant read. */
  private record Use(String owner, int line, String name) {}

  private static List<Use> uses(Path classFile) throws IOException {
    List<Use> uses = new ArrayList<>();
    ClassReader r = new ClassReader(Files.readAllBytes(classFile));
    String self = r.getClassName();
    String superName = r.getSuperName();
    boolean isEnum = (r.getAccess() & Opcodes.ACC_ENUM) != 0;
    r.accept(new ClassVisitor(Opcodes.ASM9) {
      @Override
      public MethodVisitor visitMethod(int access, String method, String d, String s, String[] e) {
        boolean synthetic = (access & Opcodes.ACC_SYNTHETIC) != 0;
        if ((synthetic && !method.startsWith("lambda$")) || (isEnum && !method.equals("<init>"))) {
          return null; // not in the source: accessors, bridges, an enum's generated members
        }
        boolean ctor = method.equals("<init>");
        return new MethodVisitor(Opcodes.ASM9) {
          int line = -1;

          @Override
          public void visitLineNumber(int l, Label start) {
            line = l;
          }

          @Override
          public void visitMethodInsn(int op, String owner, String name, String desc, boolean i) {
            if (name.equals("<init>")) {
              if (ctor && (owner.equals(self) || owner.equals(superName))) {
                return; // super() and this(): not always written
              }
              name = owner.substring(Math.max(owner.lastIndexOf('/'), owner.lastIndexOf('$')) + 1);
              if (Character.isDigit(name.charAt(0))) {
                return; // an anonymous class is written by its base's name
              }
            }
            uses.add(new Use(self, line, name));
          }

          @Override
          public void visitFieldInsn(int op, String owner, String name, String desc) {
            if (op == Opcodes.GETSTATIC && owner.endsWith("$Kind") && !isEnum) {
              uses.add(new Use(self, line, name));
            }
          }
        };
      }
    }, 0);
    return uses;
  }

  /** Every use in every class file of the compiled package, against the decompiled file. */
  private static void assertUsesOnTheirLines(Path classes, Path decompiled, String file)
      throws IOException {
    String[] lines = Files.readString(decompiled.resolve(file + ".java")).split("\n", -1);
    List<Path> classFiles;
    try (Stream<Path> s = Files.list(classes.resolve("lines"))) {
      classFiles = s.sorted().collect(Collectors.toList());
    }
    List<String> misses = new ArrayList<>();
    int checked = 0;
    for (Path c : classFiles) {
      for (Use u : uses(c)) {
        assertTrue(u + " has no line", u.line() > 0);
        checked++;
        if (u.line() > lines.length || !lines[u.line() - 1].contains(u.name())) {
          misses.add(u.owner() + ": " + u.name() + " not on line " + u.line());
        }
      }
    }
    assertTrue("too few calls checked: " + checked, checked >= 5);
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < lines.length; i++) {
      text.append(String.format("%3d %s%n", i + 1, lines[i]));
    }
    assertTrue(String.join("\n", misses) + "\nin:\n" + text, misses.isEmpty());
  }

  private static void assertCompiles(Path dir) throws IOException {
    List<String> args = new ArrayList<>(List.of("--release", "17", "-d",
        TMP.newFolder().toString()));
    try (Stream<Path> s = Files.walk(dir)) {
      s.filter(p -> p.toString().endsWith(".java")).forEach(p -> args.add(p.toString()));
    }
    ByteArrayOutputStream diag = new ByteArrayOutputStream();
    int rc = ToolProvider.getSystemJavaCompiler().run(null, diag, diag, args.toArray(new String[0]));
    assertEquals(diag.toString(StandardCharsets.UTF_8), 0, rc);
  }

  @Test
  public void callsLandOnTheirLines() throws IOException {
    String[][] cases = {{"Shop", SHOP}, {"Dense", DENSE}};
    for (String[] c : cases) {
      Path classes = compile(c[0], c[1]);
      Path out = decompile(classes);
      assertUsesOnTheirLines(classes, out, c[0]);
      assertCompiles(out); // joined, broken and stretched lines are still Java
    }
  }

  @Test
  public void classesWithoutLineTablesKeepTheDecompilersLayout() throws IOException {
    Path classes = compile("Shop", SHOP, "-g:none");
    Path out = decompile(classes);
    String got = Files.readString(out.resolve("Shop.java"));

    DecompilerSettings settings = DecompilerSettings.javaDefaults();
    byte[] shop = Files.readAllBytes(classes.resolve("lines/Shop.class"));
    settings.setTypeLoader(new RunTypeLoader(Map.of("lines/Shop", () -> shop), List.of(classes)));
    DecompilationOptions options = new DecompilationOptions();
    options.setSettings(settings);
    options.setFullDecompilation(true);
    TypeDefinition def = new MetadataSystem(settings.getTypeLoader()).lookupType("lines/Shop").resolve();
    DeobfuscationUtilities.processType(def);
    StringWriter w = new StringWriter();
    settings.getLanguage().decompileType(def, new PlainTextOutput(w), options);
    assertEquals(w.toString(), got);
    assertCompiles(out);
  }

  private static LineLayout.Anchor at(int row, int column, int line) {
    return new LineLayout.Anchor(row, column, line);
  }

  @Test
  public void layoutRules() {
    Object[][] cases = {
      // stretched: blank lines go after the closing brace, before what leads to the code
      {"}\nvoid f() {\n  a();", List.of(at(3, 3, 5)), "}\n\n\nvoid f() {\n  a();"},
      // shortened: never joined after a line comment; blank lines go first
      {"// c\nx();\n\ny();", List.of(at(2, 1, 2), at(4, 1, 3)), "// c\nx();\ny();"},
      {"// c\nx();", List.of(at(2, 1, 1)), "// c\nx();"},
      // two lines' code on one line is broken before the later one
      {"a(b(),c());", List.of(at(1, 1, 1), at(1, 7, 2)), "a(b(),\n        c());"},
      // a break never falls inside a string or a comment
      {"a(\"x,y\"); /* z */", List.of(at(1, 1, 1), at(1, 6, 2), at(1, 14, 3)),
          "a(\"x,y\"); /* z */"},
      // backwards: the most that fit in order land, the rest follow their neighbours
      {"p();\nq();\nr();", List.of(at(1, 1, 9), at(2, 1, 3), at(3, 1, 4)), "\np();\nq();\nr();"},
      // a text block's lines stay together, unjoined and unstretched
      {"s = \"\"\"\n  x\n  \"\"\";\nt();", List.of(at(1, 1, 1), at(4, 1, 2)),
          "s = \"\"\"\n  x\n  \"\"\";\nt();"},
      {"s = \"\"\"\n  x\n  \"\"\";\nt();", List.of(at(1, 1, 2), at(4, 1, 7)),
          "\ns = \"\"\"\n  x\n  \"\"\";\n\n\nt();"},
      // no line tables: unchanged
      {"a();\n\nb();", List.of(), "a();\n\nb();"},
    };
    for (Object[] c : cases) {
      @SuppressWarnings("unchecked")
      List<LineLayout.Anchor> anchors = (List<LineLayout.Anchor>) c[1];
      assertEquals(c[0].toString(), c[2], LineLayout.apply((String) c[0], anchors));
    }
  }
}
