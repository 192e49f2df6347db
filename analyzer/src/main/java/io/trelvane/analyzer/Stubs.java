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

  /** A file manager whose source path is the stubs. */
  ForwardingJavaFileManager<StandardJavaFileManager> fileManager(StandardJavaFileManager std) {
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
