package io.trelvane.decompiler;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.BeforeClass;
import org.junit.ClassRule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * Decompiles classes that javac compiles here, and checks the sources by compiling them again:
 * what javac accepts and declares the same members is a faithful decompilation.
 */
public class DecompilerTest {
  @ClassRule public static final TemporaryFolder TMP = new TemporaryFolder();

  /** Classes of two top-level packages; shop.Cart uses util.Money across them. */
  private static final Map<String, String> SOURCES = new TreeMap<>();

  static {
    SOURCES.put(
        "shop/Cart.java",
        "package shop;\n"
            + "import java.util.ArrayList;\n"
            + "import java.util.List;\n"
            + "import java.util.function.Function;\n"
            + "import util.Money;\n"
            + "public class Cart {\n"
            + "  public static final String CURRENCY = \"EUR\";\n"
            + "  private final List<Line> lines = new ArrayList<>();\n"
            + "  public static class Line {\n"
            + "    final String item; final Money price;\n"
            + "    Line(String item, Money price) { this.item = item; this.price = price; }\n"
            + "  }\n"
            + "  public void add(String item, long cents) { lines.add(new Line(item, new Money(cents))); }\n"
            + "  public long total() {\n"
            + "    long t = 0;\n"
            + "    for (Line l : lines) { t += l.price.cents(); }\n"
            + "    return t;\n"
            + "  }\n"
            + "  public Runnable printer() {\n"
            + "    return new Runnable() { public void run() { System.out.println(total()); } };\n"
            + "  }\n"
            + "  public Function<Long, String> formatter() { return c -> c / 100 + \" \" + CURRENCY; }\n"
            + "}\n");
    SOURCES.put(
        "shop/Kind.java",
        "package shop;\npublic enum Kind { FOOD, BOOK; public boolean taxed() { return this != BOOK; } }\n");
    SOURCES.put(
        "util/Money.java",
        "package util;\n"
            + "public final class Money implements Comparable<Money> {\n"
            + "  private final long cents;\n"
            + "  public Money(long cents) { this.cents = cents; }\n"
            + "  public long cents() { return cents; }\n"
            + "  @Override public int compareTo(Money o) { return Long.compare(cents, o.cents); }\n"
            + "}\n");
  }

  private static Path classes;

  @BeforeClass
  public static void compileFixtures() throws IOException {
    Path src = TMP.newFolder("src").toPath();
    List<Path> files = new ArrayList<>();
    for (Map.Entry<String, String> e : SOURCES.entrySet()) {
      Path f = src.resolve(e.getKey());
      Files.createDirectories(f.getParent());
      Files.writeString(f, e.getValue());
      files.add(f);
    }
    classes = TMP.newFolder("classes").toPath();
    javac(classes, files);
  }

  // ---- helpers ------------------------------------------------------------------------------

  private static void javac(Path out, List<Path> files) {
    JavaCompiler c = ToolProvider.getSystemJavaCompiler();
    List<String> args = new ArrayList<>(List.of("--release", "17", "-d", out.toString()));
    files.forEach(f -> args.add(f.toString()));
    ByteArrayOutputStream diag = new ByteArrayOutputStream();
    int rc = c.run(null, diag, diag, args.toArray(new String[0]));
    assertEquals("javac: " + diag.toString(StandardCharsets.UTF_8), 0, rc);
  }

  private static final class Run {
    int code;
    String out;
    String err;
  }

  private static Run decompile(String... args) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    Run r = new Run();
    r.code =
        Main.run(
            args,
            new PrintStream(out, true, StandardCharsets.UTF_8),
            new PrintStream(err, true, StandardCharsets.UTF_8));
    r.out = out.toString(StandardCharsets.UTF_8);
    r.err = err.toString(StandardCharsets.UTF_8);
    return r;
  }

  private static List<Path> filesUnder(Path dir) throws IOException {
    try (Stream<Path> s = Files.walk(dir)) {
      return s.filter(Files::isRegularFile).sorted().collect(Collectors.toList());
    }
  }

  private static List<String> relNames(Path dir) throws IOException {
    return filesUnder(dir).stream()
        .map(p -> dir.relativize(p).toString())
        .collect(Collectors.toList());
  }

  private static Path jarOf(Path dir, String name, Map<String, byte[]> extra) throws IOException {
    Path jar = TMP.newFolder().toPath().resolve(name);
    try (ZipOutputStream z = new ZipOutputStream(Files.newOutputStream(jar))) {
      for (Path f : filesUnder(dir)) {
        z.putNextEntry(new ZipEntry(dir.relativize(f).toString()));
        z.write(Files.readAllBytes(f));
        z.closeEntry();
      }
      for (Map.Entry<String, byte[]> e : extra.entrySet()) {
        z.putNextEntry(new ZipEntry(e.getKey()));
        z.write(e.getValue());
        z.closeEntry();
      }
    }
    return jar;
  }

  private static Map<String, byte[]> entries(Path zip) throws IOException {
    Map<String, byte[]> m = new TreeMap<>();
    try (ZipFile z = new ZipFile(zip.toFile())) {
      for (Enumeration<? extends ZipEntry> en = z.entries(); en.hasMoreElements(); ) {
        ZipEntry e = en.nextElement();
        try (InputStream in = z.getInputStream(e)) {
          m.put(e.getName(), in.readAllBytes());
        }
      }
    }
    return m;
  }

  private static Path unzipTo(Map<String, byte[]> entries) throws IOException {
    Path dir = TMP.newFolder().toPath();
    for (Map.Entry<String, byte[]> e : entries.entrySet()) {
      Path f = dir.resolve(e.getKey());
      Files.createDirectories(f.getParent());
      Files.write(f, e.getValue());
    }
    return dir;
  }

  /** Compiles every .java file below dir (with extra class path) into a new folder. */
  private static void assertCompiles(Path dir) throws IOException {
    List<Path> java =
        filesUnder(dir).stream()
            .filter(p -> p.toString().endsWith(".java"))
            .collect(Collectors.toList());
    assertFalse("no sources under " + dir, java.isEmpty());
    javac(TMP.newFolder().toPath(), java);
  }

  private static void assertContains(String text, String... parts) {
    for (String p : parts) {
      assertTrue("missing " + p + " in:\n" + text, text.contains(p));
    }
  }

  /** A class file whose header names bad.Broken but whose body is cut off after this_class. */
  private static byte[] truncatedClass() throws IOException {
    Path src = TMP.newFolder().toPath();
    Path f = src.resolve("bad/Broken.java");
    Files.createDirectories(f.getParent());
    Files.writeString(f, "package bad;\npublic class Broken { int x() { return 1; } }\n");
    Path out = TMP.newFolder().toPath();
    javac(out, List.of(f));
    byte[] full = Files.readAllBytes(out.resolve("bad/Broken.class"));
    assertEquals("bad/Broken", ClassFiles.internalName(full));
    // Keep the header through this_class; drop super_class, interfaces, fields, methods.
    for (int cut = full.length - 1; cut > 10; cut--) {
      byte[] b = Arrays.copyOf(full, cut);
      if (ClassFiles.internalName(b) == null) {
        return Arrays.copyOf(full, cut + 1);
      }
    }
    throw new AssertionError("no cut point");
  }

  // ---- tests --------------------------------------------------------------------------------

  @Test
  public void directoryGivesOneCompilableSourcePerTopLevelClass() throws IOException {
    Path dest = TMP.newFolder().toPath();
    // As an explosion passes it: one top-level directory of the class tree, not its root.
    Run r = decompile("-mpm=30", classes.resolve("shop").toString(), dest.toString());
    assertEquals(r.err, 0, r.code);
    assertEquals(List.of("Cart.java", "Kind.java"), relNames(dest));

    String cart = Files.readString(dest.resolve("Cart.java"));
    assertContains(
        cart,
        "package shop;",
        "class Cart",
        "CURRENCY",
        "class Line",
        "void add(",
        "long total()",
        "Runnable printer()",
        "formatter()",
        "Money");
    String kind = Files.readString(dest.resolve("Kind.java"));
    assertContains(kind, "enum Kind", "FOOD", "BOOK", "taxed()");

    // util.Money was not given: compile the sources against the original class of it.
    Path lib = TMP.newFolder().toPath();
    Files.createDirectories(lib.resolve("util"));
    Files.copy(classes.resolve("util/Money.class"), lib.resolve("util/Money.class"));
    List<Path> java = filesUnder(dest);
    JavaCompiler c = ToolProvider.getSystemJavaCompiler();
    List<String> args = new ArrayList<>(List.of("--release", "17", "-cp", lib.toString(), "-d",
        TMP.newFolder().toString()));
    java.forEach(f -> args.add(f.toString()));
    ByteArrayOutputStream diag = new ByteArrayOutputStream();
    assertEquals(diag.toString(StandardCharsets.UTF_8), 0,
        c.run(null, diag, diag, args.toArray(new String[0])));
  }

  @Test
  public void jarGivesSameNamedArchiveOfSourcesAndResources() throws IOException {
    byte[] props = "greeting=hello\n".getBytes(StandardCharsets.UTF_8);
    Path jar = jarOf(classes, "shop-1.0.jar", Map.of("shop/messages.properties", props));
    Path dest = TMP.newFolder().toPath();
    Run r = decompile("-mpm=30", jar.toString(), dest.toString());
    assertEquals(r.err, 0, r.code);
    assertEquals(List.of("shop-1.0.jar"), relNames(dest)); // no partial file left beside it

    Map<String, byte[]> got = entries(dest.resolve("shop-1.0.jar"));
    assertEquals(
        List.of("shop/Cart.java", "shop/Kind.java", "shop/messages.properties", "util/Money.java"),
        new ArrayList<>(got.keySet()));
    assertArrayEquals(props, got.get("shop/messages.properties"));
    assertContains(new String(got.get("util/Money.java"), StandardCharsets.UTF_8),
        "package util;", "final class Money", "compareTo", "long cents()");
    assertCompiles(unzipTo(got));
  }

  @Test
  public void classFileGivesItsSourceInTheDestination() throws IOException {
    Path dest = TMP.newFolder().toPath();
    Run r = decompile(classes.resolve("util/Money.class").toString(), dest.toString());
    assertEquals(r.err, 0, r.code);
    assertEquals(List.of("Money.java"), relNames(dest));
    assertContains(Files.readString(dest.resolve("Money.java")), "class Money", "compareTo");
  }

  @Test
  public void rejectedClassesGetStubsAndTheRestIsDecompiled() throws IOException {
    Map<String, byte[]> extra = new TreeMap<>();
    extra.put("bad/Broken.class", truncatedClass());
    extra.put("bad/Junk.class", "not a class".getBytes(StandardCharsets.UTF_8));
    Path jar = jarOf(classes, "mixed.jar", extra);
    Path dest = TMP.newFolder().toPath();
    Run r = decompile(jar.toString(), dest.toString());
    assertEquals(r.err, 0, r.code);
    assertContains(r.err, "failed to decompile bad/Broken.class", "failed to decompile bad/Junk.class");
    assertContains(r.out, "2 stubs");

    Map<String, byte[]> got = entries(dest.resolve("mixed.jar"));
    String broken = new String(got.get("bad/Broken.java"), StandardCharsets.UTF_8);
    assertContains(broken, "could not be decompiled", "bad/Broken.class", "Reason: ", "package bad;");
    String junk = new String(got.get("bad/Junk.java"), StandardCharsets.UTF_8);
    assertContains(junk, "could not be decompiled", "Reason: ");
    assertContains(new String(got.get("shop/Cart.java"), StandardCharsets.UTF_8), "long total()");
    assertCompiles(unzipTo(got)); // stubs are valid compilation units

    // The same from a directory: the stubs sit at the class files' places.
    Path dir = unzipTo(entries(jar));
    Path out = TMP.newFolder().toPath();
    r = decompile(dir.resolve("bad").toString(), dir.resolve("shop").toString(), out.toString());
    assertEquals(r.err, 0, r.code);
    assertEquals(List.of("Broken.java", "Cart.java", "Junk.java", "Kind.java"), relNames(out));
    assertContains(Files.readString(out.resolve("Broken.java")), "could not be decompiled");
  }

  @Test
  public void parallelRunsWriteWhatOneThreadWrites() throws IOException {
    Path jar = jarOf(classes, "shop.jar", Map.of());
    Path one = TMP.newFolder().toPath();
    Path many = TMP.newFolder().toPath();
    assertEquals(0, decompile("-threads=1", jar.toString(), one.toString()).code);
    assertEquals(0, decompile("-threads=4", jar.toString(), many.toString()).code);
    Map<String, byte[]> a = entries(one.resolve("shop.jar"));
    Map<String, byte[]> b = entries(many.resolve("shop.jar"));
    assertEquals(a.keySet(), b.keySet());
    for (String k : a.keySet()) {
      assertArrayEquals(k, a.get(k), b.get(k));
    }
  }

  @Test
  public void badCommandLinesAndSources() throws IOException {
    Path dest = TMP.newFolder().toPath();
    String[][] usage = {{}, {dest.toString()}, {"-threads=0", classes.toString(), dest.toString()},
        {"-threads=x", classes.toString(), dest.toString()}};
    for (String[] args : usage) {
      assertEquals(Arrays.toString(args), Main.EXIT_USAGE, decompile(args).code);
    }
    // A destination that is not a directory.
    Run r = decompile(classes.toString(), dest.resolve("missing").toString());
    assertEquals(Main.EXIT_FAILED, r.code);
    assertContains(r.err, "destination is not a directory");

    // A missing source and a file that is no archive fail the run; the good source is still done.
    Path notZip = TMP.newFile("notzip.jar").toPath();
    Files.writeString(notZip, "plain text");
    r = decompile(dest.resolve("nope.jar").toString(), notZip.toString(),
        classes.resolve("util").toString(), dest.toString());
    assertEquals(Main.EXIT_FAILED, r.code);
    assertContains(r.err, "no such source", "unable to read " + notZip);
    assertEquals(List.of("Money.java"), relNames(dest));
  }

  @Test
  public void theJarRunsAsAProgram() throws Exception {
    String jar = System.getenv("BUILTIN_DECOMPILER_JAR");
    assertNotNull("BUILTIN_DECOMPILER_JAR is not set", jar);
    Path dest = TMP.newFolder().toPath();
    String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
    Process p =
        new ProcessBuilder(java, "-jar", jar, "-mpm=30", classes.resolve("util").toString(),
                dest.toString())
            .redirectErrorStream(true)
            .start();
    String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(120, TimeUnit.SECONDS));
    assertEquals(output, 0, p.exitValue());
    assertContains(Files.readString(dest.resolve("Money.java")), "class Money");

    p = new ProcessBuilder(java, "-jar", jar).redirectErrorStream(true).start();
    output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(120, TimeUnit.SECONDS));
    assertEquals(output, Main.EXIT_USAGE, p.exitValue());
    assertContains(output, "usage:");
  }

  @Test
  public void stubTextCannotEscapeItsComment() {
    // javac reads a backslash-u escape even inside a comment; a doubled backslash is none.
    String escape = "\\" + "u000a";
    assertEquals("a\\" + escape + " b", Decompilation.commentSafe("a" + escape + "\nb"));
    assertEquals("a.b", Decompilation.packageOf("a/b/C"));
    String[] noPackage = {"C", "a/class/C", "1a/C", "a//C", null};
    for (String n : noPackage) {
      assertEquals(n, null, Decompilation.packageOf(n));
    }
  }
}
