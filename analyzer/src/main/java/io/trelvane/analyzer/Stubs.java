package io.trelvane.analyzer;

import com.sun.source.tree.BlockTree;
import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.ExpressionStatementTree;
import com.sun.source.tree.IdentifierTree;
import com.sun.source.tree.MethodInvocationTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.StatementTree;
import com.sun.source.tree.Tree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.SourcePositions;
import com.sun.source.util.TreeScanner;
import com.sun.source.util.Trees;
import java.io.IOException;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import javax.tools.FileObject;
import javax.tools.ForwardingJavaFileManager;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileManager;
import javax.tools.JavaFileObject;
import javax.tools.SimpleJavaFileObject;
import javax.tools.StandardJavaFileManager;
import javax.tools.StandardLocation;
import javax.tools.ToolProvider;

/**
 * Signature-only copies of every project file ("stubs": method bodies replaced by a throw),
 * served to the compiler as its source path. A batch of files is then attributed in full while
 * the rest of the project is read for its signatures only, so memory stays bounded by the batch
 * and no file is attributed twice.
 *
 * Threads: build and update may run from several threads; readers see a consistent map.
 */
final class Stubs {
  /** "pkg.Name" of a file's primary type -> stub text. */
  private final Map<String, Stub> byClass = new ConcurrentHashMap<>();
  private final Map<String, List<Stub>> byPackage = new ConcurrentHashMap<>();
  private final Map<Path, String> classOfFile = new ConcurrentHashMap<>();
  /** Class files compiled from the stubs (binary name -> class); empty while they are sources. */
  private final Map<String, ClassFile> classes = new ConcurrentHashMap<>();
  private final Map<String, List<ClassFile>> classesByPackage = new ConcurrentHashMap<>();
  /** Stub's class -> binary names of the classes compiled from it. */
  private final Map<String, List<String>> classesOfStub = new ConcurrentHashMap<>();
  private volatile boolean compiled;

  static final class Stub extends SimpleJavaFileObject {
    final String className;
    final String simpleName;
    final String text;

    Stub(URI uri, String className, String text) {
      super(uri, Kind.SOURCE);
      this.className = className;
      this.simpleName = className.substring(className.lastIndexOf('.') + 1);
      this.text = text;
    }

    @Override
    public CharSequence getCharContent(boolean ignoreEncodingErrors) {
      return text;
    }

    @Override
    public boolean isNameCompatible(String simple, Kind kind) {
      return kind == Kind.SOURCE && simple.equals(simpleName);
    }

    @Override
    public String getName() {
      return toUri().getPath();
    }
  }

  /** Parses the files (parse only) and records their stubs. Returns the files that parsed. */
  void build(List<Path> files, Log log) {
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    try (StandardJavaFileManager fm = javac.getStandardFileManager(d -> {}, null,
        StandardCharsets.UTF_8)) {
      JavacTask task = (JavacTask) javac.getTask(null, fm, d -> {}, List.of("-proc:none"), null,
          fm.getJavaFileObjectsFromPaths(files));
      SourcePositions sp = Trees.instance(task).getSourcePositions();
      for (CompilationUnitTree cu : task.parse()) {
        try {
          Path path = Path.of(cu.getSourceFile().toUri());
          add(path, cu, sp);
        } catch (RuntimeException | IOException e) {
          log.error("cannot read " + cu.getSourceFile().getName(), e);
        }
      }
    } catch (IOException | RuntimeException e) {
      log.error("cannot parse a batch of " + files.size() + " files", e);
    }
  }

  private void add(Path path, CompilationUnitTree cu, SourcePositions sp) throws IOException {
    CharSequence src = cu.getSourceFile().getCharContent(true);
    String pkg = cu.getPackageName() == null ? "" : cu.getPackageName().toString();
    String file = path.getFileName().toString();
    if (!file.endsWith(".java") || file.equals("module-info.java")) return;
    String simple = file.substring(0, file.length() - 5);
    String cls = pkg.isEmpty() ? simple : pkg + "." + simple;
    Stub stub = new Stub(path.toUri(), cls, stubText(cu, sp, src));
    String old = classOfFile.put(path, cls);
    if (old != null) forget(old);
    byClass.put(cls, stub);
    byPackage.compute(pkg, (k, l) -> {
      List<Stub> n = l == null ? new ArrayList<>() : new ArrayList<>(l);
      n.removeIf(s -> s.className.equals(cls));
      n.add(stub);
      return n;
    });
  }

  void remove(Path path) {
    String cls = classOfFile.remove(path);
    if (cls != null) forget(cls);
    List<String> made = cls == null ? null : classesOfStub.remove(cls);
    if (made != null) for (String n : made) removeClass(n);
  }

  private void forget(String cls) {
    byClass.remove(cls);
    int d = cls.lastIndexOf('.');
    String pkg = d < 0 ? "" : cls.substring(0, d);
    byPackage.computeIfPresent(pkg, (k, l) -> {
      List<Stub> n = new ArrayList<>(l);
      n.removeIf(s -> s.className.equals(cls));
      return n.isEmpty() ? null : n;
    });
  }

  int size() {
    return byClass.size();
  }

  // Method bodies become "{ throw null; }" (constructors keep an explicit this(...)/super(...)
  // call); everything else, field initializers included, stays so constants and signatures
  // resolve exactly as in the real file.
  static String stubText(CompilationUnitTree cu, SourcePositions sp, CharSequence src) {
    List<long[]> cuts = new ArrayList<>(); // [start, end, index of kept first statement or -1]
    List<String> keep = new ArrayList<>();
    new TreeScanner<Void, Void>() {
      @Override
      public Void visitMethod(MethodTree m, Void v) {
        BlockTree body = m.getBody();
        long s = body == null ? -1 : sp.getStartPosition(cu, body);
        long e = body == null ? -1 : sp.getEndPosition(cu, body);
        if (s < 0 || e <= s) return super.visitMethod(m, v);
        String first = "";
        List<? extends StatementTree> stmts = body.getStatements();
        if (!stmts.isEmpty() && stmts.get(0) instanceof ExpressionStatementTree es
            && es.getExpression() instanceof MethodInvocationTree mi
            && mi.getMethodSelect() instanceof IdentifierTree id
            && (id.getName().contentEquals("this") || id.getName().contentEquals("super"))) {
          long fs = sp.getStartPosition(cu, es);
          long fe = sp.getEndPosition(cu, es);
          if (fs >= 0 && fe > fs) first = src.subSequence((int) fs, (int) fe).toString();
        }
        keep.add(first);
        cuts.add(new long[] {s, e, keep.size() - 1});
        // The body goes away: nothing inside it needs cutting.
        scan(m.getModifiers(), v);
        scan(m.getReturnType(), v);
        scan(m.getParameters(), v);
        return null;
      }
    }.scan(cu, null);
    cuts.sort((a, b) -> Long.compare(a[0], b[0]));
    StringBuilder out = new StringBuilder(src.length() / 2);
    int at = 0;
    for (long[] c : cuts) {
      if (c[0] < at) continue;
      out.append(src, at, (int) c[0]);
      out.append("{ ").append(keep.get((int) c[2])).append(" throw null; }");
      at = (int) c[1];
    }
    out.append(src, at, src.length());
    return out.toString();
  }

  /**
   * Compiles every stub to class files once, so that the batches read signatures from class
   * files instead of parsing and entering the stubs again each time. False (the stubs stay
   * sources) when they do not compile cleanly: a class with errors has no class file.
   */
  boolean compile(List<Path> classPath, Log log) {
    long t0 = System.nanoTime();
    List<Stub> all = new ArrayList<>(byClass.values());
    all.sort((a, b) -> a.className.compareTo(b.className));
    boolean ok = compileStubs(all, classPath, log);
    log.info(String.format("stubs %s in %d ms: %d classes", ok ? "compiled" : "not compiled",
        (System.nanoTime() - t0) / 1_000_000, classes.size()));
    return ok;
  }

  /**
   * After the stubs of these files were made again (or first made): compiles them against the
   * others' class files. When that fails, every stub is served as a source again, so that no
   * batch reads an outdated signature.
   */
  void recompile(List<Path> files, List<Path> classPath, Log log) {
    if (!compiled) return;
    List<Stub> inputs = new ArrayList<>();
    for (Path f : files) {
      String cls = classOfFile.get(f);
      Stub st = cls == null ? null : byClass.get(cls);
      if (st != null) inputs.add(st);
    }
    if (inputs.isEmpty()) return;
    if (!compileStubs(inputs, classPath, log)) dropClasses();
  }

  /** Whether batches read the stubs' signatures from class files. */
  boolean compiled() {
    return compiled;
  }

  private void dropClasses() {
    compiled = false;
    classes.clear();
    classesByPackage.clear();
    classesOfStub.clear();
  }

  private boolean compileStubs(List<Stub> inputs, List<Path> classPath, Log log) {
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    Map<String, byte[]> made = new ConcurrentHashMap<>();
    Map<String, String> madeFrom = new ConcurrentHashMap<>(); // binary name -> stub's class
    java.util.Set<String> hidden = new java.util.HashSet<>();
    for (Stub st : inputs) hidden.addAll(classesOfStub.getOrDefault(st.className, List.of()));
    String[] firstError = {null};
    try (StandardJavaFileManager std = javac.getStandardFileManager(d -> {}, null,
        StandardCharsets.UTF_8)) {
      List<java.io.File> cp = new ArrayList<>();
      for (Path p : classPath) cp.add(p.toFile());
      std.setLocation(StandardLocation.CLASS_PATH, cp);
      JavaFileManager fm = new ForwardingJavaFileManager<>(classFileManager(std, hidden)) {
        @Override
        public JavaFileObject getJavaFileForOutput(Location location, String className,
            JavaFileObject.Kind kind, FileObject sibling) throws IOException {
          if (location != StandardLocation.CLASS_OUTPUT || kind != JavaFileObject.Kind.CLASS) {
            throw new IOException("unexpected output " + className + " in " + location);
          }
          return new SimpleJavaFileObject(ClassFile.uri(className), kind) {
            @Override
            public java.io.OutputStream openOutputStream() {
              return new java.io.ByteArrayOutputStream() {
                @Override
                public void close() {
                  made.put(className, toByteArray());
                  if (sibling instanceof Stub st) madeFrom.put(className, st.className);
                }
              };
            }
          };
        }
      };
      List<String> options = List.of("-proc:none", "-implicit:none", "-nowarn", "-Xlint:none",
          "-g:none", "-encoding", "UTF-8", "-Xmaxerrs", "1");
      javax.tools.DiagnosticListener<JavaFileObject> errors = d -> {
        if (d.getKind() == javax.tools.Diagnostic.Kind.ERROR && firstError[0] == null) {
          firstError[0] = d.getMessage(java.util.Locale.ROOT);
        }
      };
      Boolean ok = javac.getTask(null, fm, errors, options, null, inputs).call();
      if (!Boolean.TRUE.equals(ok) || firstError[0] != null) {
        log.info("the signatures of the project do not compile (" + firstError[0]
            + "): they are read from the stubs' sources");
        return false;
      }
    } catch (IOException | RuntimeException | LinkageError e) {
      log.error("cannot compile the stubs; they are read as sources", e);
      return false;
    }
    // Replace what the inputs made before by what they make now.
    for (Stub st : inputs) {
      List<String> old = classesOfStub.remove(st.className);
      if (old != null) for (String n : old) removeClass(n);
    }
    for (Map.Entry<String, byte[]> e : made.entrySet()) {
      String from = madeFrom.get(e.getKey());
      if (from == null) continue;
      ClassFile cf = new ClassFile(e.getKey(), e.getValue());
      removeClass(cf.binaryName);
      classes.put(cf.binaryName, cf);
      classesByPackage.computeIfAbsent(cf.packageName, k -> new java.util.concurrent.CopyOnWriteArrayList<>()).add(cf);
      classesOfStub.computeIfAbsent(from, k -> new ArrayList<>()).add(cf.binaryName);
    }
    compiled = true;
    return true;
  }

  private void removeClass(String binaryName) {
    ClassFile cf = classes.remove(binaryName);
    if (cf == null) return;
    classesByPackage.computeIfPresent(cf.packageName, (k, l) -> {
      l.remove(cf);
      return l.isEmpty() ? null : l;
    });
  }

  /** A class file compiled from a stub, held in memory. */
  static final class ClassFile extends SimpleJavaFileObject {
    final String binaryName;
    final String packageName;
    final String simpleName;
    final byte[] bytes;

    ClassFile(String binaryName, byte[] bytes) {
      super(uri(binaryName), Kind.CLASS);
      this.binaryName = binaryName;
      int d = binaryName.lastIndexOf('.');
      this.packageName = d < 0 ? "" : binaryName.substring(0, d);
      this.simpleName = binaryName.substring(d + 1);
      this.bytes = bytes;
    }

    static URI uri(String binaryName) {
      try {
        return new URI("mem", null, "/" + binaryName.replace('.', '/') + ".class", null);
      } catch (java.net.URISyntaxException e) {
        throw new IllegalArgumentException(binaryName, e);
      }
    }

    @Override
    public java.io.InputStream openInputStream() {
      return new java.io.ByteArrayInputStream(bytes);
    }

    @Override
    public boolean isNameCompatible(String simple, Kind kind) {
      return kind == Kind.CLASS && simple.equals(simpleName);
    }
  }

  /** A file manager for the batches: the stubs as class files when compiled, else as sources. */
  ForwardingJavaFileManager<StandardJavaFileManager> fileManager(StandardJavaFileManager std) {
    return compiled ? classFileManager(std, java.util.Set.of()) : sourceFileManager(std);
  }

  // The stubs' class files first on the class path (but those hidden: being compiled again);
  // an empty source path, so that sources inside archives are not read either.
  private ForwardingJavaFileManager<StandardJavaFileManager> classFileManager(
      StandardJavaFileManager std, java.util.Set<String> hidden) {
    return new ForwardingJavaFileManager<>(std) {
      @Override
      public boolean hasLocation(Location location) {
        return location == StandardLocation.SOURCE_PATH || super.hasLocation(location);
      }

      @Override
      public Iterable<JavaFileObject> list(Location location, String packageName,
          Set<JavaFileObject.Kind> kinds, boolean recurse) throws IOException {
        if (location == StandardLocation.SOURCE_PATH) return List.of();
        if (location != StandardLocation.CLASS_PATH || !kinds.contains(JavaFileObject.Kind.CLASS)) {
          return super.list(location, packageName, kinds, recurse);
        }
        List<JavaFileObject> out = new ArrayList<>();
        List<ClassFile> ours = classesByPackage.get(packageName);
        if (ours != null) for (ClassFile cf : ours) if (!hidden.contains(cf.binaryName)) out.add(cf);
        for (JavaFileObject f : super.list(location, packageName, kinds, recurse)) out.add(f);
        return out;
      }

      @Override
      public JavaFileObject getJavaFileForInput(Location location, String className,
          JavaFileObject.Kind kind) throws IOException {
        if (location == StandardLocation.SOURCE_PATH) return null;
        if (location == StandardLocation.CLASS_PATH && kind == JavaFileObject.Kind.CLASS
            && !hidden.contains(className)) {
          ClassFile cf = classes.get(className);
          if (cf != null) return cf;
        }
        return super.getJavaFileForInput(location, className, kind);
      }

      @Override
      public FileObject getFileForInput(Location location, String packageName,
          String relativeName) throws IOException {
        if (location == StandardLocation.SOURCE_PATH) return null;
        return super.getFileForInput(location, packageName, relativeName);
      }

      @Override
      public String inferBinaryName(Location location, JavaFileObject file) {
        if (file instanceof ClassFile cf) return cf.binaryName;
        if (file instanceof Stub st) return st.className;
        return super.inferBinaryName(location, file);
      }

      @Override
      public boolean isSameFile(FileObject a, FileObject b) {
        if (a instanceof ClassFile || b instanceof ClassFile || a instanceof Stub
            || b instanceof Stub) {
          return a == b;
        }
        return super.isSameFile(a, b);
      }
    };
  }

  /** A file manager whose source path is the stubs. */
  private ForwardingJavaFileManager<StandardJavaFileManager> sourceFileManager(
      StandardJavaFileManager std) {
    return new ForwardingJavaFileManager<>(std) {
      @Override
      public boolean hasLocation(Location location) {
        return location == StandardLocation.SOURCE_PATH || super.hasLocation(location);
      }

      @Override
      public Iterable<JavaFileObject> list(Location location, String packageName,
          Set<JavaFileObject.Kind> kinds, boolean recurse) throws IOException {
        if (location != StandardLocation.SOURCE_PATH) {
          return super.list(location, packageName, kinds, recurse);
        }
        if (!kinds.contains(JavaFileObject.Kind.SOURCE)) return List.of();
        List<Stub> l = byPackage.get(packageName);
        return l == null ? List.of() : new ArrayList<>(l);
      }

      @Override
      public JavaFileObject getJavaFileForInput(Location location, String className,
          JavaFileObject.Kind kind) throws IOException {
        if (location == StandardLocation.SOURCE_PATH) {
          return kind == JavaFileObject.Kind.SOURCE ? byClass.get(className) : null;
        }
        return super.getJavaFileForInput(location, className, kind);
      }

      @Override
      public FileObject getFileForInput(Location location, String packageName,
          String relativeName) throws IOException {
        if (location == StandardLocation.SOURCE_PATH) return null;
        return super.getFileForInput(location, packageName, relativeName);
      }

      @Override
      public String inferBinaryName(Location location, JavaFileObject file) {
        if (file instanceof Stub s) return s.className;
        return super.inferBinaryName(location, file);
      }

      @Override
      public boolean isSameFile(FileObject a, FileObject b) {
        if (a instanceof Stub || b instanceof Stub) return a == b;
        return super.isSameFile(a, b);
      }
    };
  }

  static <T> List<T> toList(Iterator<T> it) {
    List<T> l = new ArrayList<>();
    it.forEachRemaining(l::add);
    return l;
  }
}
