package fakejdtls;

import com.sun.source.tree.AnnotatedTypeTree;
import com.sun.source.tree.AnnotationTree;
import com.sun.source.tree.ArrayTypeTree;
import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.ExpressionTree;
import com.sun.source.tree.IdentifierTree;
import com.sun.source.tree.ImportTree;
import com.sun.source.tree.MemberSelectTree;
import com.sun.source.tree.MethodInvocationTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.NewClassTree;
import com.sun.source.tree.ParameterizedTypeTree;
import com.sun.source.tree.Tree;
import com.sun.source.tree.VariableTree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.SourcePositions;
import com.sun.source.util.TreePathScanner;
import com.sun.source.util.TreeScanner;
import com.sun.source.util.Trees;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;
import javax.tools.ToolProvider;

/**
 * The rule-entry search: parses .java files (parse only, no symbol resolution) and reports the
 * places whose qualified name matches the query, for the location kinds of the provider.
 * Names are resolved the way a reader would without a class path: see README.md.
 */
final class RuleSearch {
  // Location kinds as the provider numbers them.
  static final int ALL = 0, INHERITANCE = 1, METHOD_CALL = 2, CONSTRUCTOR_CALL = 3,
      ANNOTATION = 4, IMPLEMENTS_TYPE = 5, ENUM = 6, RETURN_TYPE = 7, IMPORT = 8,
      VARIABLE_DECLARATION = 9, TYPE = 10, PACKAGE = 11, FIELD = 12, METHOD = 13, CLASS = 14;
  // LSP symbol kinds.
  static final int MODULE = 2, SYM_PACKAGE = 4, SYM_CLASS = 5, SYM_METHOD = 6, SYM_FIELD = 8,
      SYM_CONSTRUCTOR = 9, SYM_ENUM = 10, SYM_INTERFACE = 11, SYM_VARIABLE = 13;

  private static final Set<String> JAVA_LANG = Set.of("Object", "String", "StringBuilder",
      "Integer", "Long", "Short", "Byte", "Character", "Boolean", "Double", "Float", "Number",
      "Math", "System", "Thread", "Runnable", "Iterable", "Comparable", "Exception",
      "RuntimeException", "Error", "Throwable", "IllegalArgumentException",
      "IllegalStateException", "Override", "Deprecated", "SuppressWarnings",
      "FunctionalInterface", "Class", "Enum", "Record", "Void");

  private RuleSearch() {}

  /** The query: a qualified name with "*" wildcards, optionally followed by "(args)". */
  record Query(Pattern name, Pattern args, boolean simple) {
    static Query of(String q) {
      int open = q.indexOf('(');
      String name = open < 0 ? q : q.substring(0, open);
      Pattern args = null;
      if (open >= 0) {
        int close = q.lastIndexOf(')');
        args = wildcard(close > open ? q.substring(open + 1, close) : q.substring(open + 1));
      }
      return new Query(wildcard(name), args, name.indexOf('.') < 0);
    }

    // "*" matches any text, every other character itself.
    private static Pattern wildcard(String s) {
      StringBuilder b = new StringBuilder();
      int start = 0;
      for (int k = 0; k < s.length(); k++) {
        if (s.charAt(k) != '*') continue;
        b.append(Pattern.quote(s.substring(start, k))).append(".*");
        start = k + 1;
      }
      return Pattern.compile(b.append(Pattern.quote(s.substring(start))).toString());
    }

    boolean matches(String qname, String argsText) {
      boolean nameOk = name.matcher(qname).matches()
          || (simple && name.matcher(qname.substring(qname.lastIndexOf('.') + 1)).matches());
      if (!nameOk) return false;
      if (args == null) return true;
      return argsText != null && args.matcher(argsText).matches();
    }
  }

  static List<Map<String, Object>> search(Path root, List<String> includedPaths, String query,
      int location) throws IOException {
    List<Path> files = javaFiles(root, includedPaths);
    List<Map<String, Object>> out = new ArrayList<>();
    if (files.isEmpty()) return out;
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    try (StandardJavaFileManager fm = javac.getStandardFileManager(null, null,
        StandardCharsets.UTF_8)) {
      JavacTask task = (JavacTask) javac.getTask(null, fm, d -> {}, List.of("-proc:none"), null,
          fm.getJavaFileObjectsFromPaths(files));
      SourcePositions positions = Trees.instance(task).getSourcePositions();
      Query q = Query.of(query);
      for (CompilationUnitTree cu : task.parse()) {
        new Finder(cu, positions, q, location, out).scan(cu, null);
      }
    }
    return out;
  }

  private static List<Path> javaFiles(Path root, List<String> includedPaths) throws IOException {
    List<Path> roots = new ArrayList<>();
    if (includedPaths.isEmpty()) roots.add(root);
    for (String p : includedPaths) roots.add(root.resolve(p));
    Set<Path> files = new TreeSet<>();
    for (Path r : roots) {
      if (!Files.exists(r)) continue;
      try (Stream<Path> s = Files.walk(r)) {
        files.addAll(s.filter(f -> f.toString().endsWith(".java") && Files.isRegularFile(f))
            .map(Path::toAbsolutePath).collect(Collectors.toList()));
      }
    }
    return new ArrayList<>(files);
  }

  /** Walks one compilation unit and reports the matches. */
  private static final class Finder extends TreePathScanner<Void, Void> {
    private final CompilationUnitTree cu;
    private final SourcePositions positions;
    private final Query query;
    private final int location;
    private final List<Map<String, Object>> out;
    private final String uri;
    private final int[] lineStarts;
    private final String pkg;
    private final Map<String, String> singleImports = new HashMap<>();
    private final Map<String, String> staticImports = new HashMap<>();
    private final List<String> onDemandImports = new ArrayList<>();
    private final Map<String, String> declaredTypes = new HashMap<>();
    private final Map<String, Tree> variableTypes = new HashMap<>();
    private final Deque<String> classes = new ArrayDeque<>();

    Finder(CompilationUnitTree cu, SourcePositions positions, Query query, int location,
        List<Map<String, Object>> out) throws IOException {
      this.cu = cu;
      this.positions = positions;
      this.query = query;
      this.location = location;
      this.out = out;
      JavaFileObject file = cu.getSourceFile();
      this.uri = file.toUri().toString();
      this.lineStarts = lineStarts(file.getCharContent(true).toString());
      this.pkg = cu.getPackageName() == null ? "" : cu.getPackageName().toString();
      for (ImportTree imp : cu.getImports()) {
        String name = imp.getQualifiedIdentifier().toString();
        String simple = name.substring(name.lastIndexOf('.') + 1);
        if (imp.isStatic()) staticImports.put(simple, name);
        else if (simple.equals("*")) onDemandImports.add(name.substring(0, name.length() - 2));
        else singleImports.put(simple, name);
      }
      collectDeclarations();
    }

    // Types declared in this file (nested ones under their outer names) and the declared type
    // of every variable name, scopes ignored.
    private void collectDeclarations() {
      new TreeScanner<Void, String>() {
        @Override
        public Void visitClass(ClassTree t, String outer) {
          String q = outer + "." + t.getSimpleName();
          declaredTypes.putIfAbsent(t.getSimpleName().toString(), q.substring(1));
          return super.visitClass(t, q);
        }

        @Override
        public Void visitVariable(VariableTree t, String outer) {
          if (t.getType() != null) variableTypes.put(t.getName().toString(), t.getType());
          return super.visitVariable(t, outer);
        }
      }.scan(cu, pkg.isEmpty() ? "" : "." + pkg);
    }

    @Override
    public Void visitCompilationUnit(CompilationUnitTree t, Void v) {
      if (t.getPackage() != null) report(PACKAGE, SYM_PACKAGE, pkg, null, t.getPackage());
      for (ImportTree imp : t.getImports()) {
        report(IMPORT, MODULE, imp.getQualifiedIdentifier().toString(), null, imp);
      }
      return super.visitCompilationUnit(t, v);
    }

    @Override
    public Void visitClass(ClassTree t, Void v) {
      String q = (classes.isEmpty() ? (pkg.isEmpty() ? "" : pkg + ".") : classes.peek() + ".")
          + t.getSimpleName();
      int kind = switch (t.getKind()) {
        case INTERFACE, ANNOTATION_TYPE -> SYM_INTERFACE;
        case ENUM -> SYM_ENUM;
        default -> SYM_CLASS;
      };
      report(CLASS, kind, q, null, t);
      if (kind == SYM_ENUM) report(ENUM, SYM_ENUM, q, null, t);
      if (t.getExtendsClause() != null) {
        report(INHERITANCE, SYM_CLASS, resolve(t.getExtendsClause()), null, t.getExtendsClause());
        typeReferences(t.getExtendsClause());
      }
      for (Tree impl : t.getImplementsClause()) {
        report(INHERITANCE, SYM_CLASS, resolve(impl), null, impl);
        // An interface's own "extends" list is held here too; it is inheritance only.
        if (kind != SYM_INTERFACE) report(IMPLEMENTS_TYPE, SYM_INTERFACE, resolve(impl), null, impl);
        typeReferences(impl);
      }
      classes.push(q);
      try {
        return super.visitClass(t, v);
      } finally {
        classes.pop();
      }
    }

    @Override
    public Void visitMethod(MethodTree t, Void v) {
      String owner = classes.isEmpty() ? pkg : classes.peek();
      String simpleOwner = owner.substring(owner.lastIndexOf('.') + 1);
      boolean constructor = t.getName().contentEquals("<init>");
      String q = owner + "." + (constructor ? simpleOwner : t.getName());
      String params = t.getParameters().stream().map(p -> resolve(p.getType()))
          .collect(Collectors.joining(", "));
      report(METHOD, constructor ? SYM_CONSTRUCTOR : SYM_METHOD, q, params, t);
      if (t.getReturnType() != null) {
        report(RETURN_TYPE, SYM_METHOD, resolve(t.getReturnType()), null, t.getReturnType());
        typeReferences(t.getReturnType());
      }
      for (ExpressionTree thrown : t.getThrows()) typeReferences(thrown);
      return super.visitMethod(t, v);
    }

    @Override
    public Void visitVariable(VariableTree t, Void v) {
      Tree parent = getCurrentPath().getParentPath().getLeaf();
      if (t.getType() != null) {
        String type = resolve(t.getType());
        if (parent instanceof ClassTree) {
          report(FIELD, SYM_FIELD, type, null, t);
        } else if (!(parent instanceof MethodTree)) {
          report(VARIABLE_DECLARATION, SYM_VARIABLE, type, null, t);
        }
        typeReferences(t.getType());
      }
      return super.visitVariable(t, v);
    }

    @Override
    public Void visitMethodInvocation(MethodInvocationTree t, Void v) {
      ExpressionTree select = t.getMethodSelect();
      String q;
      if (select instanceof MemberSelectTree ms) {
        String receiver = receiverType(ms.getExpression());
        q = (receiver == null ? "" : receiver + ".") + ms.getIdentifier();
      } else {
        String name = select.toString();
        q = staticImports.getOrDefault(name, (classes.isEmpty() ? pkg : classes.peek()) + "." + name);
      }
      report(METHOD_CALL, SYM_METHOD, q, argsText(t.getArguments()), t);
      return super.visitMethodInvocation(t, v);
    }

    @Override
    public Void visitNewClass(NewClassTree t, Void v) {
      report(CONSTRUCTOR_CALL, SYM_CONSTRUCTOR, resolve(t.getIdentifier()),
          argsText(t.getArguments()), t);
      typeReferences(t.getIdentifier());
      return super.visitNewClass(t, v);
    }

    @Override
    public Void visitAnnotation(AnnotationTree t, Void v) {
      report(ANNOTATION, SYM_CLASS, resolve(t.getAnnotationType()), null, t);
      return super.visitAnnotation(t, v);
    }

    // A type written in source and the types among its type arguments.
    private void typeReferences(Tree type) {
      if (type instanceof ParameterizedTypeTree p) {
        typeReferences(p.getType());
        p.getTypeArguments().forEach(this::typeReferences);
      } else if (type instanceof ArrayTypeTree a) {
        typeReferences(a.getType());
      } else if (type instanceof AnnotatedTypeTree a) {
        typeReferences(a.getUnderlyingType());
      } else if (type instanceof IdentifierTree || type instanceof MemberSelectTree) {
        report(TYPE, SYM_CLASS, resolve(type), null, type);
      }
    }

    private String receiverType(ExpressionTree e) {
      if (e instanceof NewClassTree n) return resolve(n.getIdentifier());
      if (e instanceof IdentifierTree id) {
        String name = id.getName().toString();
        if (name.equals("this") || name.equals("super")) return classes.peek();
        Tree declared = variableTypes.get(name);
        return declared != null ? resolve(declared) : resolveName(name);
      }
      if (e instanceof MemberSelectTree) {
        String text = e.toString();
        if (text.matches("[\\w$.]+")) return resolveName(text);
      }
      return null; // a call chain or other expression: the receiver type stays unknown
    }

    private String resolve(Tree type) {
      if (type instanceof ParameterizedTypeTree p) return resolve(p.getType());
      if (type instanceof ArrayTypeTree a) return resolve(a.getType()) + "[]";
      if (type instanceof AnnotatedTypeTree a) return resolve(a.getUnderlyingType());
      if (type instanceof IdentifierTree || type instanceof MemberSelectTree) {
        return resolveName(type.toString());
      }
      return type.toString(); // primitives, var, wildcards
    }

    // Without a class path: single-type import, a type of this file, java.lang, the first
    // on-demand import, then this package. A name that starts lower-case is taken as qualified.
    private String resolveName(String name) {
      int dot = name.indexOf('.');
      String first = dot < 0 ? name : name.substring(0, dot);
      String rest = dot < 0 ? "" : name.substring(dot);
      if (first.isEmpty() || Character.isLowerCase(first.charAt(0))) return name;
      if (singleImports.containsKey(first)) return singleImports.get(first) + rest;
      if (declaredTypes.containsKey(first)) return declaredTypes.get(first) + rest;
      if (JAVA_LANG.contains(first)) return "java.lang." + name;
      if (!onDemandImports.isEmpty()) return onDemandImports.get(0) + "." + name;
      return pkg.isEmpty() ? name : pkg + "." + name;
    }

    private String argsText(List<? extends ExpressionTree> args) {
      return args.stream().map(Object::toString).collect(Collectors.joining(", "));
    }

    private void report(int kind, int symbolKind, String qname, String args, Tree where) {
      if (location != ALL && location != kind) return;
      if (!query.matches(qname, args)) return;
      long start = positions.getStartPosition(cu, where);
      long end = positions.getEndPosition(cu, where);
      if (end < start) end = start;
      String container = classes.isEmpty() ? pkg : classes.peek();
      out.add(Json.obj("name", qname, "kind", (long) symbolKind, "location",
          Json.obj("uri", uri, "range", Json.obj("start", position(start), "end", position(end))),
          "containerName", container));
    }

    private Map<String, Object> position(long offset) {
      int line = 0;
      while (line + 1 < lineStarts.length && lineStarts[line + 1] <= offset) line++;
      return Json.obj("line", (long) line, "character", offset - lineStarts[line]);
    }

    private static int[] lineStarts(String text) {
      List<Integer> starts = new ArrayList<>(List.of(0));
      for (int k = 0; k < text.length(); k++) {
        if (text.charAt(k) == '\n') starts.add(k + 1);
      }
      return starts.stream().mapToInt(Integer::intValue).toArray();
    }
  }
}
