package io.trelvane.analyzer;

import com.sun.source.tree.AnnotationTree;
import com.sun.source.tree.AssignmentTree;
import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.ExpressionTree;
import com.sun.source.tree.IdentifierTree;
import com.sun.source.tree.ImportTree;
import com.sun.source.tree.LiteralTree;
import com.sun.source.tree.MemberReferenceTree;
import com.sun.source.tree.MemberSelectTree;
import com.sun.source.tree.MethodInvocationTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.ModifiersTree;
import com.sun.source.tree.NewArrayTree;
import com.sun.source.tree.NewClassTree;
import com.sun.source.tree.Tree;
import com.sun.source.tree.VariableTree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.SourcePositions;
import com.sun.source.util.TaskEvent;
import com.sun.source.util.TaskListener;
import com.sun.source.util.TreePath;
import com.sun.source.util.TreePathScanner;
import com.sun.source.util.Trees;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HashMap;
import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.BooleanSupplier;
import javax.lang.model.element.Element;
import javax.lang.model.element.ElementKind;
import javax.lang.model.element.ExecutableElement;
import javax.lang.model.element.PackageElement;
import javax.lang.model.element.TypeElement;
import javax.lang.model.element.VariableElement;
import javax.lang.model.type.ArrayType;
import javax.lang.model.type.DeclaredType;
import javax.lang.model.type.TypeKind;
import javax.lang.model.type.TypeMirror;
import javax.lang.model.util.Elements;
import javax.lang.model.util.Types;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;
import javax.tools.StandardLocation;
import javax.tools.ToolProvider;

/**
 * Attributes batches of files with the compiler and records every reference into the index.
 * When the compiler has analysed a compilation unit, one TreePathScanner walk asks each
 * reference for its element and records (kind, names, file, range); the tree is then let go.
 */
final class Indexer {
  // Location kinds.
  static final int INHERITANCE = 1, METHOD_CALL = 2, CONSTRUCTOR_CALL = 3, ANNOTATION = 4,
      IMPLEMENTS_TYPE = 5, ENUM = 6, RETURN_TYPE = 7, IMPORT = 8, VARIABLE_DECLARATION = 9,
      TYPE = 10, PACKAGE = 11, FIELD = 12, METHOD = 13, CLASS = 14;
  // LSP symbol kinds.
  static final int SK_MODULE = 2, SK_PACKAGE = 4, SK_CLASS = 5, SK_METHOD = 6, SK_FIELD = 8,
      SK_CONSTRUCTOR = 9, SK_ENUM = 10, SK_INTERFACE = 11, SK_VARIABLE = 13, SK_ENUM_MEMBER = 22;

  private final Index index;
  private final Stubs stubs;
  private final List<Path> classPath;
  private final Log log;

  Indexer(Index index, Stubs stubs, List<Path> classPath, Log log) {
    this.index = index;
    this.stubs = stubs;
    this.classPath = classPath;
    this.log = log;
  }

  /** Attributes the files as one compiler task and commits each file's references. */
  void indexBatch(List<Path> files, BooleanSupplier cancelled) {
    if (files.isEmpty()) return;
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    try (StandardJavaFileManager std = javac.getStandardFileManager(d -> {}, null,
        StandardCharsets.UTF_8)) {
      List<File> cp = new ArrayList<>();
      for (Path p : classPath) cp.add(p.toFile());
      std.setLocation(StandardLocation.CLASS_PATH, cp);
      Iterable<? extends JavaFileObject> inputs = std.getJavaFileObjectsFromPaths(files);
      Set<JavaFileObject> inputSet = new HashSet<>();
      inputs.forEach(inputSet::add);
      // Keep attributing after errors so files that do not compile still yield what resolves;
      // stop before code generation.
      List<String> options = List.of("-proc:none", "-implicit:none", "-nowarn", "-Xlint:none",
          "-XDshould-stop.ifError=ATTR", "-XDshould-stop.ifNoError=ATTR", "-Xmaxerrs",
          "1", "-encoding", "UTF-8");
      JavacTask task = (JavacTask) javac.getTask(null, stubs.fileManager(std), d -> {}, options,
          null, inputs);
      Trees trees = Trees.instance(task);
      Context ctx = new Context(task, trees);
      Map<CompilationUnitTree, int[]> pending = new IdentityHashMap<>();
      task.addTaskListener(new TaskListener() {
        @Override
        public void finished(TaskEvent e) {
          if (e.getKind() != TaskEvent.Kind.ANALYZE) return;
          CompilationUnitTree cu = e.getCompilationUnit();
          if (cu == null || !inputSet.contains(cu.getSourceFile())) return;
          int[] left = pending.computeIfAbsent(cu, k -> new int[] {topLevelTypes(k)});
          if (--left[0] > 0) return;
          pending.put(cu, new int[] {Integer.MIN_VALUE});
          scanUnit(ctx, cu);
        }
      });
      Iterable<? extends CompilationUnitTree> units = task.parse();
      task.analyze();
      // Units whose types were not all reported (errors) are scanned for what resolved.
      for (CompilationUnitTree cu : units) {
        int[] left = pending.get(cu);
        if (left == null || left[0] != Integer.MIN_VALUE) scanUnit(ctx, cu);
      }
    } catch (IOException | RuntimeException | LinkageError e) {
      log.error("a batch of " + files.size() + " files could not be analysed", e);
    }
  }

  private static int topLevelTypes(CompilationUnitTree cu) {
    int n = 0;
    for (Tree t : cu.getTypeDecls()) if (t instanceof ClassTree) n++;
    return Math.max(n, 1);
  }

  private void scanUnit(Context ctx, CompilationUnitTree cu) {
    try {
      Path path = Path.of(cu.getSourceFile().toUri());
      BasicFileAttributes attrs = Files.readAttributes(path, BasicFileAttributes.class);
      CharSequence src = cu.getSourceFile().getCharContent(true);
      Index.Batch batch = new Index.Batch();
      new Scanner(ctx, cu, src, batch).scan(cu, null);
      index.commit(path, attrs.size(), attrs.lastModifiedTime().toMillis(), batch);
    } catch (IOException | RuntimeException e) {
      log.error("cannot index " + cu.getSourceFile().getName(), e);
    }
  }

  /** What the scanners of one compiler task share: its utilities and per-task caches. */
  static final class Context {
    final Trees trees;
    final Elements elements;
    final Types types;
    final SourcePositions positions;
    final Map<TypeElement, List<TypeElement>> supertypes = new HashMap<>();
    final Map<ExecutableElement, List<String>> overridden = new HashMap<>();

    Context(JavacTask task, Trees trees) {
      this.trees = trees;
      this.elements = task.getElements();
      this.types = task.getTypes();
      this.positions = trees.getSourcePositions();
    }

    /** Every supertype, direct or indirect, each once, nearest first. */
    List<TypeElement> allSupertypes(TypeElement te) {
      List<TypeElement> cached = supertypes.get(te);
      if (cached != null) return cached;
      LinkedHashSet<TypeElement> out = new LinkedHashSet<>();
      Deque<TypeMirror> work = new ArrayDeque<>(types.directSupertypes(te.asType()));
      while (!work.isEmpty()) {
        TypeMirror t = work.poll();
        if (!(types.asElement(t) instanceof TypeElement s) || !out.add(s)) continue;
        work.addAll(types.directSupertypes(s.asType()));
      }
      List<TypeElement> l = List.copyOf(out);
      supertypes.put(te, l);
      return l;
    }

    /** Keys of the methods that m overrides, in any supertype. */
    List<String> overriddenKeys(ExecutableElement m) {
      List<String> cached = overridden.get(m);
      if (cached != null) return cached;
      List<String> out = new ArrayList<>();
      if (m.getEnclosingElement() instanceof TypeElement owner
          && !m.getModifiers().contains(javax.lang.model.element.Modifier.STATIC)
          && m.getKind() == ElementKind.METHOD) {
        for (TypeElement s : allSupertypes(owner)) {
          for (Element e : s.getEnclosedElements()) {
            if (e instanceof ExecutableElement o && e.getKind() == ElementKind.METHOD
                && o.getSimpleName().equals(m.getSimpleName()) && elements.overrides(m, o, owner)) {
              out.add(methodKey(this, s, o));
            }
          }
        }
      }
      overridden.put(m, out);
      return out;
    }
  }

  static String qname(Types types, TypeMirror t) {
    if (t == null) return "";
    switch (t.getKind()) {
      case ARRAY:
        return qname(types, ((ArrayType) t).getComponentType()) + "[]";
      case DECLARED: {
        Element e = ((DeclaredType) t).asElement();
        return e instanceof TypeElement te ? te.getQualifiedName().toString() : e.toString();
      }
      case TYPEVAR:
      case INTERSECTION:
        return qname(types, types.erasure(t));
      case ERROR:
        return "";
      default:
        return t.getKind().isPrimitive() || t.getKind() == TypeKind.VOID ? t.toString()
            : types.erasure(t).toString();
    }
  }

  static String params(Context c, ExecutableElement m) {
    StringBuilder b = new StringBuilder();
    for (VariableElement p : m.getParameters()) {
      if (b.length() > 0) b.append(',');
      b.append(qname(c.types, c.types.erasure(p.asType())));
    }
    return b.toString();
  }

  static String methodKey(Context c, TypeElement owner, ExecutableElement m) {
    return owner.getQualifiedName() + "." + m.getSimpleName() + "(" + params(c, m) + ")";
  }

  /** The class of a type and the classes of its type arguments (and array components). */
  static void typeNames(Types types, TypeMirror t, Set<String> out, int depth) {
    if (t == null || depth > 8) return;
    if (t.getKind() == TypeKind.ARRAY) {
      typeNames(types, ((ArrayType) t).getComponentType(), out, depth + 1);
      return;
    }
    String n = qname(types, t);
    if (!n.isEmpty()) out.add(n);
    if (t instanceof DeclaredType d) {
      for (TypeMirror a : d.getTypeArguments()) {
        if (a.getKind() == TypeKind.WILDCARD) {
          javax.lang.model.type.WildcardType w = (javax.lang.model.type.WildcardType) a;
          a = w.getExtendsBound() != null ? w.getExtendsBound() : w.getSuperBound();
          if (a == null) continue;
        }
        typeNames(types, a, out, depth + 1);
      }
    }
  }

  /** One walk over one compilation unit. */
  private static final class Scanner extends TreePathScanner<Void, Void> {
    private final Context c;
    private final CompilationUnitTree cu;
    private final CharSequence src;
    private final int[] lineStarts;
    private final Index.Batch out;
    private final String pkg;
    private final Deque<Integer> holders = new ArrayDeque<>();
    private final Deque<String> containers = new ArrayDeque<>();
    private final Deque<TypeElement> classes = new ArrayDeque<>();

    Scanner(Context c, CompilationUnitTree cu, CharSequence src, Index.Batch out) {
      this.c = c;
      this.cu = cu;
      this.src = src;
      this.out = out;
      this.pkg = cu.getPackageName() == null ? "" : cu.getPackageName().toString();
      List<Integer> starts = new ArrayList<>();
      starts.add(0);
      for (int k = 0; k < src.length(); k++) {
        char ch = src.charAt(k);
        if (ch == '\n' || (ch == '\r' && (k + 1 >= src.length() || src.charAt(k + 1) != '\n'))) {
          starts.add(k + 1);
        }
      }
      lineStarts = starts.stream().mapToInt(Integer::intValue).toArray();
      holders.push(-1);
      containers.push(pkg);
    }

    private int line(long pos) {
      int lo = 0, hi = lineStarts.length - 1;
      while (lo < hi) {
        int mid = (lo + hi + 1) >>> 1;
        if (lineStarts[mid] <= pos) lo = mid;
        else hi = mid - 1;
      }
      return lo;
    }

    private void add(int kind, int sk, Set<String> keys, long start, long end, int holder) {
      add(kind, sk, keys.toArray(new String[0]), start, end, holder);
    }

    private void add(int kind, int sk, String[] keys, long start, long end, int holder) {
      if (start < 0 || end < start || end > src.length()) return;
      int sl = line(start), el = line(end);
      out.add(kind, sk, keys, containers.peek(), holder, sl, (int) (start - lineStarts[sl]), el,
          (int) (end - lineStarts[el]));
    }

    private long start(Tree t) {
      return c.positions.getStartPosition(cu, t);
    }

    private long end(Tree t) {
      return c.positions.getEndPosition(cu, t);
    }

    private Element element() {
      return c.trees.getElement(getCurrentPath());
    }

    /** The position of a name written at or after from, as a whole word; -1 when absent. */
    private long find(CharSequence name, long from) {
      if (from < 0) return -1;
      String n = name.toString();
      outer:
      for (int k = (int) from; k + n.length() <= src.length(); k++) {
        for (int j = 0; j < n.length(); j++) if (src.charAt(k + j) != n.charAt(j)) continue outer;
        boolean before = k > 0 && Character.isJavaIdentifierPart(src.charAt(k - 1));
        boolean after = k + n.length() < src.length()
            && Character.isJavaIdentifierPart(src.charAt(k + n.length()));
        if (!before && !after) return k;
      }
      return -1;
    }

    @Override
    public Void scan(Tree tree, Void v) {
      // Trees the compiler made up (default constructors, implicit super() calls, record
      // members) have no end position: they are not in the source.
      if (tree != null && tree.getKind() != Tree.Kind.COMPILATION_UNIT && end(tree) < 0
          && tree.getKind() != Tree.Kind.MODIFIERS) {
        return null;
      }
      return super.scan(tree, v);
    }

    @Override
    public Void visitCompilationUnit(CompilationUnitTree t, Void v) {
      if (t.getPackageName() != null) {
        ExpressionTree name = t.getPackageName();
        add(PACKAGE, SK_PACKAGE, new String[] {pkg}, start(name), end(name), -1);
      }
      for (ImportTree i : t.getImports()) indexImport(i);
      for (Tree decl : t.getTypeDecls()) scan(new TreePath(getCurrentPath(), decl), v);
      return null;
    }

    private void indexImport(ImportTree i) {
      Tree q = i.getQualifiedIdentifier();
      String text = q.toString();
      long s = start(q), e = end(q);
      add(IMPORT, SK_MODULE, new String[] {text}, s, e, -1);
      boolean onDemand = text.endsWith(".*");
      String base = onDemand ? text.substring(0, text.length() - 2) : text;
      String typeName = i.isStatic() ? base.substring(0, Math.max(base.lastIndexOf('.'), 0))
          : base;
      TypeElement type = typeName.isEmpty() ? null : c.elements.getTypeElement(typeName);
      String pkgName;
      if (type != null) {
        pkgName = c.elements.getPackageOf(type).getQualifiedName().toString();
        long ts = s, te = s + typeName.length();
        add(TYPE, SK_CLASS, new String[] {type.getQualifiedName().toString()}, ts, te, -1);
      } else if (onDemand && !i.isStatic()) {
        pkgName = base;
      } else {
        int d = typeName.lastIndexOf('.');
        pkgName = d < 0 ? "" : typeName.substring(0, d);
      }
      if (!pkgName.isEmpty()) add(PACKAGE, SK_PACKAGE, new String[] {pkgName}, s, e, -1);
      if (i.isStatic() && !onDemand && type != null) {
        String member = base.substring(base.lastIndexOf('.') + 1);
        for (Element m : type.getEnclosedElements()) {
          if (m.getKind() == ElementKind.ENUM_CONSTANT && m.getSimpleName().contentEquals(member)) {
            add(ENUM, SK_ENUM_MEMBER, new String[] {typeName + "." + member}, e - member.length(),
                e, -1);
          }
        }
      }
    }

    private int holderOf(ModifiersTree mods) {
      if (mods == null || mods.getAnnotations().isEmpty()) return -1;
      List<Index.Annotation> l = new ArrayList<>();
      for (AnnotationTree a : mods.getAnnotations()) l.add(annotation(a));
      return out.holder(l.toArray(new Index.Annotation[0]));
    }

    private Index.Annotation annotation(AnnotationTree a) {
      String type = annotationType(a);
      List<String> names = new ArrayList<>();
      List<String[]> values = new ArrayList<>();
      for (ExpressionTree arg : a.getArguments()) {
        String name = "value";
        ExpressionTree value = arg;
        if (arg instanceof AssignmentTree as) {
          name = as.getVariable().toString();
          value = as.getExpression();
        }
        List<String> vs = new ArrayList<>();
        values(value, vs);
        names.add(name);
        values.add(vs.toArray(new String[0]));
      }
      return new Index.Annotation(type, names.toArray(new String[0]),
          values.toArray(new String[0][]));
    }

    private String annotationType(AnnotationTree a) {
      TypeMirror t = c.trees.getTypeMirror(new TreePath(getCurrentPath(), a.getAnnotationType()));
      String n = t == null ? "" : qname(c.types, t);
      return n.isEmpty() ? a.getAnnotationType().toString() : n;
    }

    // The value as written: a string without quotes, an enum constant's name, a class
    // literal's qualified name, each member of an array; other expressions as source text.
    private void values(ExpressionTree v, List<String> out) {
      if (v instanceof NewArrayTree na && na.getInitializers() != null) {
        for (ExpressionTree m : na.getInitializers()) values(m, out);
      } else if (v instanceof LiteralTree l) {
        out.add(String.valueOf(l.getValue()));
      } else if (v instanceof MemberSelectTree ms && ms.getIdentifier().contentEquals("class")) {
        TypeMirror t = c.trees.getTypeMirror(new TreePath(getCurrentPath(), ms.getExpression()));
        String n = t == null ? "" : qname(c.types, t);
        out.add(n.isEmpty() ? ms.getExpression().toString() : n);
      } else if (v instanceof AnnotationTree a) {
        out.add(annotationType(a));
      } else {
        Element e = c.trees.getElement(new TreePath(getCurrentPath(), v));
        if (e != null && e.getKind() == ElementKind.ENUM_CONSTANT) {
          out.add(e.getSimpleName().toString());
        } else if (e instanceof VariableElement ve && ve.getConstantValue() != null) {
          out.add(String.valueOf(ve.getConstantValue()));
        } else {
          long s = start(v), en = end(v);
          out.add(s >= 0 && en > s ? src.subSequence((int) s, (int) en).toString() : v.toString());
        }
      }
    }

    private static int classKind(TypeElement te) {
      return switch (te.getKind()) {
        case INTERFACE, ANNOTATION_TYPE -> SK_INTERFACE;
        case ENUM -> SK_ENUM;
        default -> SK_CLASS;
      };
    }

    @Override
    public Void visitClass(ClassTree t, Void v) {
      Element el = element();
      if (!(el instanceof TypeElement te) || te.getNestingKind() == javax.lang.model.element.NestingKind.ANONYMOUS) {
        if (el instanceof TypeElement te2) classes.push(te2);
        try {
          return super.visitClass(t, v);
        } finally {
          if (el instanceof TypeElement) classes.pop();
        }
      }
      int holder = holderOf(t.getModifiers());
      long me = end(t.getModifiers());
      long ns = find(t.getSimpleName(), me > 0 ? me : start(t));
      if (ns < 0) ns = start(t);
      long ne = ns + t.getSimpleName().length();
      String q = te.getQualifiedName().toString();
      int sk = classKind(te);
      add(CLASS, sk, new String[] {q}, ns, ne, holder);
      add(TYPE, SK_CLASS, new String[] {q}, ns, ne, holder);
      Set<String> supers = new LinkedHashSet<>();
      Set<String> interfaces = new LinkedHashSet<>();
      for (TypeElement s : c.allSupertypes(te)) {
        supers.add(s.getQualifiedName().toString());
        if (s.getKind() == ElementKind.INTERFACE) interfaces.add(s.getQualifiedName().toString());
      }
      add(INHERITANCE, sk, supers, ns, ne, holder);
      if (te.getKind() != ElementKind.INTERFACE && te.getKind() != ElementKind.ANNOTATION_TYPE) {
        add(IMPLEMENTS_TYPE, SK_CLASS, interfaces, ns, ne, holder);
      }
      holders.push(holder);
      containers.push(q);
      classes.push(te);
      try {
        return super.visitClass(t, v);
      } finally {
        holders.pop();
        containers.pop();
        classes.pop();
      }
    }

    @Override
    public Void visitMethod(MethodTree t, Void v) {
      Element el = element();
      int holder = holderOf(t.getModifiers());
      if (el instanceof ExecutableElement me && me.getEnclosingElement() instanceof TypeElement owner) {
        boolean ctor = me.getKind() == ElementKind.CONSTRUCTOR;
        CharSequence name = ctor ? owner.getSimpleName() : t.getName();
        long from = Math.max(end(t.getModifiers()), start(t));
        if (t.getReturnType() != null) from = Math.max(from, end(t.getReturnType()));
        long ns = find(name, from);
        if (ns < 0) ns = start(t);
        long ne = ns + name.length();
        Set<String> keys = new LinkedHashSet<>();
        String ps = "(" + params(c, me) + ")";
        keys.add(owner.getQualifiedName() + "." + name + ps);
        if (ctor) keys.add(owner.getQualifiedName() + ps);
        keys.addAll(c.overriddenKeys(me));
        add(METHOD, ctor ? SK_CONSTRUCTOR : SK_METHOD, keys, ns, ne, holder);
        if (!ctor) {
          Set<String> rt = new LinkedHashSet<>();
          typeNames(c.types, me.getReturnType(), rt, 0);
          rt.remove("void");
          add(RETURN_TYPE, SK_METHOD, rt, ns, ne, holder);
        }
      }
      holders.push(holder);
      try {
        return super.visitMethod(t, v);
      } finally {
        holders.pop();
      }
    }

    @Override
    public Void visitVariable(VariableTree t, Void v) {
      Element el = element();
      int own = holderOf(t.getModifiers());
      boolean field = el != null && el.getKind() == ElementKind.FIELD;
      if (el != null && el.getKind() != ElementKind.ENUM_CONSTANT) {
        long from = Math.max(end(t.getModifiers()), start(t));
        if (t.getType() != null && end(t.getType()) > 0) from = Math.max(from, end(t.getType()));
        long ns = find(t.getName(), from);
        if (ns < 0) ns = start(t);
        long ne = ns + t.getName().length();
        Set<String> keys = new LinkedHashSet<>();
        if (field) {
          typeNames(c.types, el.asType(), keys, 0);
          add(FIELD, SK_FIELD, keys, ns, ne, own);
        } else {
          String n = qname(c.types, el.asType());
          if (!n.isEmpty()) keys.add(n);
          add(VARIABLE_DECLARATION, SK_VARIABLE, keys, ns, ne, own);
        }
      }
      if (field) holders.push(own);
      try {
        return super.visitVariable(t, v);
      } finally {
        if (field) holders.pop();
      }
    }

    private Set<String> methodKeys(ExecutableElement m, String receiver) {
      Set<String> keys = new LinkedHashSet<>();
      if (!(m.getEnclosingElement() instanceof TypeElement owner)) return keys;
      String ps = "(" + params(c, m) + ")";
      keys.add(owner.getQualifiedName() + "." + m.getSimpleName() + ps);
      if (receiver != null && !receiver.isEmpty()) keys.add(receiver + "." + m.getSimpleName() + ps);
      keys.addAll(c.overriddenKeys(m));
      return keys;
    }

    private Set<String> constructorKeys(ExecutableElement m, String type) {
      Set<String> keys = new LinkedHashSet<>();
      keys.add(type + "(" + params(c, m) + ")");
      return keys;
    }

    // The static type a call goes through: the qualifier's type, or for an unqualified call
    // the innermost enclosing class that has the method.
    private String receiver(ExpressionTree select, ExecutableElement m) {
      if (select instanceof MemberSelectTree ms) {
        TypeMirror t = c.trees.getTypeMirror(new TreePath(getCurrentPath(), ms.getExpression()));
        return t == null ? null : qname(c.types, c.types.erasure(t));
      }
      if (!(m.getEnclosingElement() instanceof TypeElement owner)) return null;
      for (TypeElement te : classes) {
        if (c.types.isSubtype(c.types.erasure(te.asType()), c.types.erasure(owner.asType()))) {
          return te.getQualifiedName().toString();
        }
      }
      return null;
    }

    private long[] nameRange(ExpressionTree select) {
      long e = end(select);
      if (select instanceof MemberSelectTree ms) {
        return new long[] {e - ms.getIdentifier().length(), e};
      }
      return new long[] {start(select), e};
    }

    @Override
    public Void visitMethodInvocation(MethodInvocationTree t, Void v) {
      Element el = element();
      if (el instanceof ExecutableElement m) {
        ExpressionTree sel = t.getMethodSelect();
        long[] r = nameRange(sel);
        if (m.getKind() == ElementKind.CONSTRUCTOR) {
          String type = ((TypeElement) m.getEnclosingElement()).getQualifiedName().toString();
          add(CONSTRUCTOR_CALL, SK_CONSTRUCTOR, constructorKeys(m, type), r[0], r[1], holders.peek());
        } else {
          add(METHOD_CALL, SK_METHOD, methodKeys(m, receiver(sel, m)), r[0], r[1], holders.peek());
        }
      }
      return super.visitMethodInvocation(t, v);
    }

    @Override
    public Void visitNewClass(NewClassTree t, Void v) {
      Element el = element();
      TypeMirror named = c.trees.getTypeMirror(new TreePath(getCurrentPath(), t.getIdentifier()));
      String type = named == null ? "" : qname(c.types, named);
      if (el instanceof ExecutableElement m && !type.isEmpty()) {
        add(CONSTRUCTOR_CALL, SK_CONSTRUCTOR, constructorKeys(m, type), start(t),
            end(t.getIdentifier()), holders.peek());
      }
      return super.visitNewClass(t, v);
    }

    @Override
    public Void visitMemberReference(MemberReferenceTree t, Void v) {
      Element el = element();
      if (el instanceof ExecutableElement m) {
        long e = end(t);
        if (m.getKind() == ElementKind.CONSTRUCTOR) {
          String type = ((TypeElement) m.getEnclosingElement()).getQualifiedName().toString();
          add(CONSTRUCTOR_CALL, SK_CONSTRUCTOR, constructorKeys(m, type), e - 3, e, holders.peek());
        } else {
          TypeMirror q = c.trees.getTypeMirror(new TreePath(getCurrentPath(), t.getQualifierExpression()));
          String recv = q == null ? null : qname(c.types, c.types.erasure(q));
          add(METHOD_CALL, SK_METHOD, methodKeys(m, recv), e - t.getName().length(), e,
              holders.peek());
        }
      }
      return super.visitMemberReference(t, v);
    }

    private void reference(Element el, long s, long e) {
      if (el == null) return;
      if (el instanceof TypeElement te) {
        add(TYPE, SK_CLASS, new String[] {te.getQualifiedName().toString()}, s, e, holders.peek());
      } else if (el.getKind() == ElementKind.ENUM_CONSTANT
          && el.getEnclosingElement() instanceof TypeElement owner) {
        add(ENUM, SK_ENUM_MEMBER, new String[] {owner.getQualifiedName() + "." + el.getSimpleName()},
            s, e, holders.peek());
      }
    }

    @Override
    public Void visitIdentifier(IdentifierTree t, Void v) {
      reference(element(), start(t), end(t));
      return null;
    }

    @Override
    public Void visitMemberSelect(MemberSelectTree t, Void v) {
      Element el = element();
      if (el instanceof PackageElement) return null;
      long e = end(t);
      reference(el, e - t.getIdentifier().length(), e);
      return super.visitMemberSelect(t, v);
    }

    @Override
    public Void visitAnnotation(AnnotationTree t, Void v) {
      Index.Annotation a = annotation(t);
      int own = out.holder(new Index.Annotation[] {a});
      add(ANNOTATION, SK_CLASS, new String[] {a.type()}, start(t), end(t.getAnnotationType()), own);
      return super.visitAnnotation(t, v);
    }
  }
}
