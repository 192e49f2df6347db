package io.trelvane.decompiler;

import com.strobel.assembler.metadata.DeobfuscationUtilities;
import com.strobel.assembler.metadata.MetadataSystem;
import com.strobel.assembler.metadata.TypeDefinition;
import com.strobel.assembler.metadata.TypeReference;
import com.strobel.decompiler.DecompilationOptions;
import com.strobel.decompiler.DecompilerSettings;
import com.strobel.decompiler.PlainTextOutput;
import com.strobel.decompiler.languages.java.JavaLanguage;
import com.strobel.decompiler.languages.java.JavaOutputVisitor;
import com.strobel.decompiler.languages.java.ast.CompilationUnit;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.security.SecureRandom;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Deque;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Level;
import java.util.logging.Logger;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * One run over its sources. Every class of every source is indexed first; then one type loader
 * and one metadata system serve the whole run, so each type (the JDK's included) is read once.
 * Classes are decompiled on a fixed pool of threads; the results are written in input order by
 * the calling thread, with only a bounded window of classes in flight.
 */
final class Decompilation {
  /** Procyon recurses deeply on long expressions; the default thread stack is too small. */
  private static final long WORKER_STACK_BYTES = 64L << 20;

  /** The root logger: procyon's loggers go by class names of their own, some without package. */
  private static final Logger PROCYON_LOG = Logger.getLogger("");

  private int threads;
  private final PrintStream out;
  private final PrintStream err;
  private int decompiled;
  private int stubs;

  Decompilation(int threads, PrintStream out, PrintStream err) {
    this.threads = Math.max(1, threads);
    this.out = out;
    this.err = err;
  }

  /** What to do with one entry of the output, in input order. */
  private interface Item {
    /** Writes the item; the result of its class when it has one. */
    void write(String text) throws IOException;
  }

  private static final class Unit {
    final String internalName; // null: not a class to decompile (a resource, or unreadable)
    final String displayName;
    final String unreadable; // why the class file could not be read, or null
    final Item item;

    Unit(String internalName, String displayName, String unreadable, Item item) {
      this.internalName = internalName;
      this.displayName = displayName;
      this.unreadable = unreadable;
      this.item = item;
    }
  }

  /** An output archive, written beside its final name and moved there when complete. */
  private static final class Archive {
    private static final SecureRandom RANDOM = new SecureRandom();
    final Path input;
    final Path target;
    final Path partial;
    final ZipFile zip;
    final ZipOutputStream zos;
    final Set<String> written = new HashSet<>();
    final List<Unit> units = new ArrayList<>();

    Archive(Path input, Path target, ZipFile zip) throws IOException {
      this.input = input;
      this.target = target;
      this.zip = zip;
      // A unique name beside the target (created new, with the usual permissions): another run
      // writing the same archive never shares it, and a reader never sees half an archive.
      Path p;
      OutputStream os;
      for (int attempt = 0; ; attempt++) {
        p = target.resolveSibling(
            "." + target.getFileName() + "." + Long.toHexString(RANDOM.nextLong()) + ".partial");
        try {
          os = Files.newOutputStream(p, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
          break;
        } catch (java.nio.file.FileAlreadyExistsException e) {
          if (attempt > 100) {
            throw e;
          }
        }
      }
      this.partial = p;
      this.zos = new ZipOutputStream(os);
    }

    /** A new entry, or null when the name was already written (duplicate entries). */
    OutputStream entry(String name) throws IOException {
      if (!written.add(name)) {
        return null;
      }
      zos.putNextEntry(new ZipEntry(name));
      return zos;
    }
  }

  /** Decompiles every source into dest; false when a source or an output failed. */
  boolean run(List<Path> sources, Path dest) {
    // Procyon reports what it could not resolve through java.util.logging; the stubs and the
    // summary say what matters.
    PROCYON_LOG.setLevel(Level.OFF);
    Map<String, RunTypeLoader.ClassBytes> classes = new LinkedHashMap<>();
    List<Path> roots = new ArrayList<>();
    List<Object> jobs = new ArrayList<>(); // a List<Unit> per directory or class, or an Archive
    boolean ok = true;
    try {
      for (Path src : sources) {
        try {
          if (Files.isDirectory(src)) {
            jobs.add(indexDirectory(src, dest, classes, roots));
          } else if (Files.isRegularFile(src) && src.getFileName().toString().endsWith(".class")) {
            Path out = dest.resolve(javaName(src.getFileName().toString()));
            jobs.add(List.of(indexClassFile(src, src.getFileName().toString(), out, classes, roots)));
          } else if (Files.isRegularFile(src)) {
            jobs.add(indexArchive(src, dest, classes));
          } else {
            err.println("no such source: " + src);
            ok = false;
          }
        } catch (IOException | RuntimeException e) {
          err.println("unable to read " + src + ": " + e);
          ok = false;
        }
      }

      RunTypeLoader loader = new RunTypeLoader(classes, roots);
      RunMetadataSystem metadata = new RunMetadataSystem(loader);
      if (!metadata.isThreadSafe() && threads > 1) {
        err.println("this procyon cannot be shared between threads; decompiling on one");
        threads = 1;
      }
      DecompilerSettings settings = DecompilerSettings.javaDefaults();
      settings.setTypeLoader(loader);
      DecompilationOptions options = new DecompilationOptions();
      options.setSettings(settings);
      options.setFullDecompilation(true);
      Set<String> known = Collections.unmodifiableSet(classes.keySet());

      ExecutorService pool = Executors.newFixedThreadPool(threads, workerThreads());
      try {
        for (Object job : jobs) {
          if (job instanceof Archive) {
            Archive a = (Archive) job;
            ok &= writeAll(a.units, pool, metadata, options, known);
            ok &= finish(a);
          } else {
            @SuppressWarnings("unchecked")
            List<Unit> units = (List<Unit>) job;
            ok &= writeAll(units, pool, metadata, options, known);
          }
        }
      } finally {
        pool.shutdownNow();
      }
    } finally {
      for (Object job : jobs) {
        if (job instanceof Archive) {
          discard((Archive) job);
        }
      }
    }
    out.println("decompiled " + decompiled + " classes, " + stubs + " stubs");
    return ok;
  }

  private static java.util.concurrent.ThreadFactory workerThreads() {
    AtomicInteger n = new AtomicInteger();
    return r -> {
      Thread t = new Thread(null, r, "decompile-" + n.incrementAndGet(), WORKER_STACK_BYTES);
      t.setDaemon(true);
      return t;
    };
  }

  private List<Unit> indexDirectory(
      Path dir, Path dest, Map<String, RunTypeLoader.ClassBytes> classes, List<Path> roots)
      throws IOException {
    List<Path> files;
    try (Stream<Path> s = Files.walk(dir)) {
      files =
          s.filter(p -> p.getFileName().toString().endsWith(".class") && Files.isRegularFile(p))
              .sorted()
              .collect(Collectors.toList());
    }
    List<Unit> units = new ArrayList<>();
    for (Path f : files) {
      Path rel = dir.relativize(f);
      Path target = dest.resolve(rel).resolveSibling(javaName(rel.getFileName().toString()));
      units.add(indexClassFile(f, rel.toString(), target, classes, roots));
    }
    return units;
  }

  private Unit indexClassFile(
      Path file,
      String display,
      Path target,
      Map<String, RunTypeLoader.ClassBytes> classes,
      List<Path> roots) {
    Item item = text -> {
      Files.createDirectories(target.getParent());
      Files.write(target, text.getBytes(StandardCharsets.UTF_8));
    };
    String name;
    try (InputStream in = Files.newInputStream(file)) {
      name = ClassFiles.internalName(ClassFiles.readClass(in));
    } catch (IOException e) {
      return new Unit(null, display, "the class file could not be read: " + e.getMessage(), item);
    }
    if (name == null) {
      return new Unit(null, display, "not a valid class file", item);
    }
    classes.putIfAbsent(
        name,
        () -> {
          try (InputStream in = Files.newInputStream(file)) {
            return ClassFiles.readClass(in);
          }
        });
    // The directory that holds the class's package: neighbours of other packages live there.
    Path root = packageRoot(file, name);
    if (root != null && !roots.contains(root)) {
      roots.add(root);
    }
    return new Unit(name, display, null, item);
  }

  private static Path packageRoot(Path file, String internalName) {
    if (!ClassFiles.isPlainInternalName(internalName)) {
      return null;
    }
    Path p = file.toAbsolutePath().normalize();
    String[] segs = internalName.split("/");
    if (!p.getFileName().toString().equals(segs[segs.length - 1] + ".class")) {
      return null;
    }
    for (int i = segs.length - 1; i >= 0; i--) {
      if (p == null || p.getFileName() == null) {
        return null;
      }
      if (i < segs.length - 1 && !p.getFileName().toString().equals(segs[i])) {
        return null;
      }
      p = p.getParent();
    }
    return p;
  }

  private Archive indexArchive(Path jar, Path dest, Map<String, RunTypeLoader.ClassBytes> classes)
      throws IOException {
    ZipFile zip = new ZipFile(jar.toFile());
    Archive a;
    try {
      a = new Archive(jar, dest.resolve(jar.getFileName().toString()), zip);
    } catch (IOException | RuntimeException e) {
      zip.close();
      throw e;
    }
    for (Enumeration<? extends ZipEntry> en = zip.entries(); en.hasMoreElements(); ) {
      ZipEntry e = en.nextElement();
      String name = e.getName();
      if (e.isDirectory()) {
        continue;
      }
      // Classes under META-INF (multi-release variants, module-info) are carried as they are.
      if (name.endsWith(".class") && !name.startsWith("META-INF/")) {
        String internal = name.substring(0, name.length() - ".class".length());
        String javaEntry = internal + ".java";
        classes.putIfAbsent(
            internal,
            () -> {
              try (InputStream in = zip.getInputStream(e)) {
                return ClassFiles.readClass(in);
              }
            });
        a.units.add(
            new Unit(
                internal,
                name + " in " + jar,
                null,
                text -> {
                  OutputStream os = a.entry(javaEntry);
                  if (os != null) {
                    os.write(text.getBytes(StandardCharsets.UTF_8));
                    a.zos.closeEntry();
                  }
                }));
      } else {
        a.units.add(
            new Unit(
                null,
                name,
                null,
                ignored -> {
                  OutputStream os = a.entry(name);
                  if (os == null) {
                    return;
                  }
                  try (InputStream in = zip.getInputStream(e)) {
                    in.transferTo(os);
                  } catch (IOException ex) {
                    err.println("unable to copy " + name + " of " + jar + ": " + ex);
                  }
                  a.zos.closeEntry();
                }));
      }
    }
    return a;
  }

  /** Closes the archive and moves it to its name; false when that failed. */
  private boolean finish(Archive a) {
    try {
      a.zos.close();
      Files.move(a.partial, a.target, StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
      out.println("decompiled " + a.input + " -> " + a.target);
      return true;
    } catch (IOException e) {
      err.println("unable to write " + a.target + ": " + e);
      return false;
    }
  }

  private static void discard(Archive a) {
    try {
      a.zos.close();
    } catch (IOException ignored) {
      // already reported, or closed by finish
    }
    try {
      a.zip.close();
      Files.deleteIfExists(a.partial);
    } catch (IOException ignored) {
      // a leftover partial file is named as such
    }
  }

  /** The sentinel of a nested class, written inside its outer class. */
  private static final String NESTED = new String("nested");

  private boolean writeAll(
      List<Unit> units,
      ExecutorService pool,
      MetadataSystem metadata,
      DecompilationOptions options,
      Set<String> known) {
    boolean ok = true;
    int window = threads * 8;
    Deque<Map.Entry<Unit, Future<String>>> inFlight = new ArrayDeque<>();
    for (Unit u : units) {
      Future<String> f =
          u.internalName == null ? null : pool.submit(() -> decompile(u, metadata, options, known));
      inFlight.add(Map.entry(u, f == null ? Futures.DONE : f));
      while (inFlight.size() > window) {
        ok &= writeNext(inFlight);
      }
    }
    while (!inFlight.isEmpty()) {
      ok &= writeNext(inFlight);
    }
    return ok;
  }

  /** A completed future for units without a class to decompile. */
  private static final class Futures {
    static final Future<String> DONE = java.util.concurrent.CompletableFuture.completedFuture(null);
  }

  private boolean writeNext(Deque<Map.Entry<Unit, Future<String>>> inFlight) {
    Map.Entry<Unit, Future<String>> e = inFlight.removeFirst();
    Unit u = e.getKey();
    String text;
    try {
      text = e.getValue().get();
    } catch (ExecutionException ex) {
      text = stub(u, ex.getCause() == null ? ex.toString() : ex.getCause().toString());
    } catch (InterruptedException ex) {
      Thread.currentThread().interrupt();
      text = stub(u, "interrupted");
    }
    if (text == NESTED) {
      return true;
    }
    if (text == null && u.unreadable != null) {
      text = stub(u, u.unreadable);
    }
    try {
      u.item.write(text);
      return true;
    } catch (IOException | RuntimeException ex) {
      err.println("unable to write " + u.displayName + ": " + ex);
      return false;
    }
  }

  private String decompile(
      Unit u, MetadataSystem metadata, DecompilationOptions options, Set<String> known) {
    try {
      TypeReference ref = metadata.lookupType(u.internalName);
      TypeDefinition def = ref == null ? null : ref.resolve();
      if (def == null) {
        return stub(u, "the class file could not be loaded");
      }
      if (writtenWithOuter(def, known)) {
        return NESTED;
      }
      DeobfuscationUtilities.processType(def);
      String text = decompileLaidOut(def, options);
      synchronized (this) {
        decompiled++;
      }
      return text;
    } catch (Throwable t) {
      // Any failure of one class (procyon's exceptions, a stack overflow) stays with that class.
      return stub(u, t.toString());
    }
  }

  /**
   * The source of a class with its code on the lines of the class file's line tables, as far as
   * they allow (members in source order, then lines stretched, joined and broken to fit).
   */
  static String decompileLaidOut(TypeDefinition def, DecompilationOptions options) {
    DecompilerSettings settings = options.getSettings();
    StringWriter w = new StringWriter();
    if (!(settings.getLanguage() instanceof JavaLanguage)) {
      settings.getLanguage().decompileType(def, new PlainTextOutput(w), options);
      return w.toString();
    }
    CompilationUnit unit = ((JavaLanguage) settings.getLanguage()).decompileTypeToAst(def, options);
    SourceLines lines = new SourceLines();
    lines.orderMembers(unit);
    unit.acceptVisitor(new JavaOutputVisitor(new PlainTextOutput(w), settings), null);
    return LineLayout.apply(w.toString(), lines.anchors(unit));
  }

  /** Nested, local and anonymous classes are written inside their outer class when it is here. */
  private static boolean writtenWithOuter(TypeDefinition def, Set<String> known) {
    if (!def.isNested() && !def.isAnonymous() && !def.isLocalClass()) {
      return false;
    }
    TypeReference outer = def.getDeclaringType();
    if (outer != null) {
      return known.contains(outer.getInternalName());
    }
    String name = def.getInternalName();
    int dollar = name.lastIndexOf('$');
    return dollar > 0 && known.contains(name.substring(0, dollar));
  }

  /** A source file saying why the class has no decompiled source. */
  private String stub(Unit u, String why) {
    synchronized (this) {
      stubs++;
    }
    err.println("failed to decompile " + u.displayName + ": " + why);
    StringBuilder b = new StringBuilder();
    b.append("// This class could not be decompiled; its source is not available.\n");
    b.append("// Class file: ").append(commentSafe(u.displayName)).append('\n');
    b.append("// Reason: ").append(commentSafe(why)).append('\n');
    String pkg = packageOf(u.internalName);
    if (pkg != null) {
      b.append("package ").append(pkg).append(";\n");
    }
    return b.toString();
  }

  /** Text fit for a line comment: no line breaks, no backslash that javac reads as \\u. */
  static String commentSafe(String s) {
    StringBuilder b = new StringBuilder();
    s.codePoints()
        .forEach(
            c -> {
              if (c == '\\') {
                b.append("\\\\");
              } else if (Character.isISOControl(c)) {
                b.append(' ');
              } else {
                b.appendCodePoint(c);
              }
            });
    return b.toString();
  }

  /** The package of an internal name, when every part is a Java identifier; else null. */
  static String packageOf(String internalName) {
    if (internalName == null || internalName.lastIndexOf('/') <= 0) {
      return null;
    }
    String[] parts = internalName.substring(0, internalName.lastIndexOf('/')).split("/", -1);
    for (String p : parts) {
      if (!javax.lang.model.SourceVersion.isIdentifier(p)
          || javax.lang.model.SourceVersion.isKeyword(p)) {
        return null;
      }
    }
    return String.join(".", parts);
  }

  static String javaName(String classFile) {
    return classFile.substring(0, classFile.length() - ".class".length()) + ".java";
  }

}
