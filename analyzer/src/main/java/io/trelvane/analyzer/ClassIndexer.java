package io.trelvane.analyzer;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.ArrayDeque;
import java.util.Deque;
import java.util.HashMap;
import java.util.IdentityHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.objectweb.asm.AnnotationVisitor;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.FieldVisitor;
import org.objectweb.asm.Handle;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.Type;
import org.objectweb.asm.signature.SignatureReader;
import org.objectweb.asm.signature.SignatureVisitor;

/**
 * Reads the class files of one archive with ASM and records what bytecode shows into an index
 * whose "files" are the classes (named by binary name). Locations come from the line-number
 * tables (0-based lines, column 0); without them an entry sits at line 0.
 *
 * Bytecode answers: method and constructor calls (invoke instructions and method handles of
 * method references), inheritance and implemented interfaces, annotations (visible and
 * invisible), enum constant reads, class, method and field declarations with their types, return
 * types, types in signatures, packages, and local variables where a LocalVariableTable exists.
 * Imports and locals of classes compiled without debug tables exist only in source.
 *
 * Supertypes and overridden methods are resolved among the classes of the same archive; a
 * supertype in another archive ends the chain there.
 *
 * Threads: one instance per archive; not shared.
 */
final class ClassIndexer {
  private static final int API = Opcodes.ASM9;
  static final int MAX_CLASS = 16 << 20;

  record Invoke(boolean ctor, String owner, String name, String desc, int line) {}

  record Local(String desc, int line) {}

  static final class MethodFacts {
    String name;
    String desc;
    String signature;
    int access;
    int line = -1;
    final List<Index.Annotation> annotations = new ArrayList<>();
    final List<Index.Annotation> paramAnnotations = new ArrayList<>();
  }

  static final class FieldFacts {
    String name;
    String desc;
    String signature;
    int access;
    final List<Index.Annotation> annotations = new ArrayList<>();
  }

  static final class ClassFacts {
    String name;
    int access;
    String superName;
    String[] interfaces;
    String signature;
    boolean anonymous;
    final List<Index.Annotation> annotations = new ArrayList<>();
    final List<MethodFacts> methods = new ArrayList<>();
    final List<FieldFacts> fields = new ArrayList<>();
    final List<Invoke> invokes = new ArrayList<>();
    final List<Invoke> enumReads = new ArrayList<>(); // owner, name, desc of GETSTATIC
    final List<Local> locals = new ArrayList<>();
    List<String> supers; // all supertypes, computed once
    Map<String, MethodFacts> byNameDesc; // made on first lookup

    int line() {
      int l = Integer.MAX_VALUE;
      for (MethodFacts m : methods) if (m.line >= 0) l = Math.min(l, m.line);
      return l == Integer.MAX_VALUE ? 0 : l;
    }
  }

  private final Map<String, ClassFacts> classes = new HashMap<>();
  private final List<ClassFacts> order = new ArrayList<>();

  /**
   * Whether an archive entry is a class the indexes read: no module descriptor, and nothing under
   * META-INF/ (multi-release variants repeat the base classes).
   */
  static boolean isIndexedClass(ZipEntry e) {
    return isIndexedClass(e.getName());
  }

  /** As above, by entry name (a name ending in ".class" is no directory). */
  static boolean isIndexedClass(String n) {
    return n.endsWith(".class") && !n.endsWith("module-info.class") && !n.startsWith("META-INF/");
  }

  /** Reads every class entry of the archive; unreadable entries are skipped. */
  static Index indexArchive(Path archive, Index.Binder binder, Log log) throws IOException {
    ClassIndexer ci = new ClassIndexer();
    try (ZipFile zip = new ZipFile(archive.toFile())) {
      var en = zip.entries();
      while (en.hasMoreElements()) {
        ZipEntry e = en.nextElement();
        String n = e.getName();
        if (!isIndexedClass(e)) continue;
        // A class file is at most a few megabytes; a larger entry is no class we can use (and
        // may be a decompression bomb).
        if (e.getSize() > MAX_CLASS) continue;
        try (InputStream in = zip.getInputStream(e)) {
          byte[] bytes = in.readNBytes(MAX_CLASS + 1);
          if (bytes.length > MAX_CLASS) continue;
          ci.add(bytes);
        } catch (IOException | RuntimeException | StackOverflowError ex) {
          log.debug("skipping class " + n + " of " + archive + ": " + ex);
        }
      }
    }
    return ci.build(binder);
  }

  /**
   * Where a lazy indexer finds the class files of its archive by internal name (null: not in
   * the archive); null for an indexer that was given every class.
   */
  private java.util.function.Function<String, byte[]> source;
  private boolean lazy;

  /** An indexer that reads the classes needed for resolution only when asked, from source(). */
  static ClassIndexer lazy() {
    ClassIndexer ci = new ClassIndexer();
    ci.lazy = true;
    return ci;
  }

  void source(java.util.function.Function<String, byte[]> source) {
    this.source = source;
  }

  /**
   * A class of the archive for resolution: its supertypes, methods and fields (no code). A lazy
   * indexer reads it on first use; a class that cannot be read counts as outside the archive.
   */
  private ClassFacts cls(String internal) {
    ClassFacts c = classes.get(internal);
    if (c != null || !lazy || classes.containsKey(internal)) return c;
    byte[] bytes = source == null ? null : source.apply(internal);
    if (bytes != null) {
      try {
        c = new ClassFacts();
        new ClassReader(bytes).accept(new Reader(c), ClassReader.SKIP_CODE | ClassReader.SKIP_FRAMES);
        if (!internal.equals(c.name)) c = null;
      } catch (RuntimeException | StackOverflowError e) {
        c = null;
      }
    }
    classes.put(internal, c);
    return c;
  }

  /** The entries of one class file, resolved against the archive (lazy indexers). */
  Index.Batch emitOne(byte[] bytes) {
    ClassFacts c = new ClassFacts();
    new ClassReader(bytes).accept(new Reader(c), ClassReader.SKIP_FRAMES);
    if (c.name == null) return new Index.Batch();
    Index.Batch b = emit(c);
    if (lazy && !classes.containsKey(c.name)) {
      // Resolution needs only its members and supertypes: not read a second time when a later
      // class of the query names it (a broad query would otherwise read most classes twice).
      for (List<?> code : List.of(c.invokes, c.enumReads, c.locals)) {
        code.clear();
        ((ArrayList<?>) code).trimToSize();
      }
      classes.put(c.name, c);
    }
    return b;
  }

  /** Reads one class file. */
  void add(byte[] bytes) {
    ClassReader r = new ClassReader(bytes);
    ClassFacts c = new ClassFacts();
    r.accept(new Reader(c), ClassReader.SKIP_FRAMES);
    if (c.name == null || classes.containsKey(c.name)) return;
    classes.put(c.name, c);
    order.add(c);
  }

  /** The index of the classes read; binder makes each class's file from its internal name. */
  Index build(Index.Binder binder) {
    Index index = new Index();
    for (ClassFacts c : order) {
      Index.Batch b = emit(c);
      Index.FileInfo f = binder.bind(c.name);
      index.commit(f.path, f.uri, 0, 0, b);
    }
    index.trim();
    return index;
  }

  static String binaryName(String internal) {
    return internal.replace('/', '.');
  }

  /** The name source code uses: nested classes joined by dots. */
  static String qualified(String internal) {
    return internal.replace('/', '.').replace('$', '.');
  }

  static String typeName(Type t) {
    return switch (t.getSort()) {
      case Type.ARRAY -> typeName(t.getElementType()) + "[]".repeat(t.getDimensions());
      case Type.OBJECT -> qualified(t.getInternalName());
      default -> t.getClassName();
    };
  }

  static String params(String desc) {
    StringBuilder b = new StringBuilder();
    for (Type t : Type.getArgumentTypes(desc)) {
      if (b.length() > 0) b.append(',');
      b.append(typeName(t));
    }
    return b.toString();
  }

  private static String simple(String internal) {
    String q = qualified(internal);
    return q.substring(q.lastIndexOf('.') + 1);
  }

  // ---- resolution among the archive's classes ----

  private List<String> allSupertypes(ClassFacts c) {
    if (c.supers != null) return c.supers;
    LinkedHashSet<String> out = new LinkedHashSet<>();
    Deque<String> work = new ArrayDeque<>();
    pushSupers(c, work);
    while (!work.isEmpty()) {
      String s = work.poll();
      if (!out.add(s)) continue;
      ClassFacts sc = cls(s);
      if (sc != null) pushSupers(sc, work);
    }
    c.supers = List.copyOf(out);
    return c.supers;
  }

  private static MethodFacts method(ClassFacts c, String name, String desc) {
    if (c.byNameDesc == null) {
      c.byNameDesc = new HashMap<>();
      for (MethodFacts m : c.methods) c.byNameDesc.putIfAbsent(m.name + m.desc, m);
    }
    return c.byNameDesc.get(name + desc);
  }

  private static void pushSupers(ClassFacts c, Deque<String> work) {
    if (c.superName != null) work.add(c.superName);
    if (c.interfaces != null) for (String i : c.interfaces) work.add(i);
  }

  private boolean isInterface(String internal) {
    ClassFacts c = cls(internal);
    return c != null && (c.access & Opcodes.ACC_INTERFACE) != 0;
  }

  /** Keys of the methods in supertypes that a method of owner with this name and desc overrides. */
  private List<String> overridden(ClassFacts owner, String name, String desc, int access) {
    List<String> out = new ArrayList<>();
    if ((access & (Opcodes.ACC_STATIC | Opcodes.ACC_PRIVATE)) != 0 || name.startsWith("<")) return out;
    for (String s : allSupertypes(owner)) {
      ClassFacts sc = cls(s);
      if (sc == null) continue;
      MethodFacts m = method(sc, name, desc);
      if (m != null && (m.access & Opcodes.ACC_PRIVATE) == 0) {
        out.add(q(s) + "." + name + "(" + ps(desc) + ")");
      }
    }
    return out;
  }

  /** The class among owner and its supertypes that declares the method, or null. */
  private ClassFacts declaring(String owner, String name, String desc) {
    ClassFacts c = cls(owner);
    if (c == null) return null;
    if (method(c, name, desc) != null) return c;
    for (String s : allSupertypes(c)) {
      ClassFacts sc = cls(s);
      if (sc != null && method(sc, name, desc) != null) return sc;
    }
    return null;
  }

  private boolean isEnumConstant(String owner, String name, String desc) {
    ClassFacts c = cls(owner);
    if (c != null) {
      for (FieldFacts f : c.fields) {
        if (f.name.equals(name)) return (f.access & Opcodes.ACC_ENUM) != 0;
      }
      return false;
    }
    // A class outside the archive: a static of its own type named like a constant.
    return desc.equals("L" + owner + ";") && name.matches("[A-Z][A-Z0-9_]*");
  }

  // ---- entries ----

  /** Keys of each call target, made once per archive: many calls share a target. */
  private record Target(boolean ctor, String owner, String name, String desc) {}

  private final Map<Target, String[]> callKeys = new HashMap<>();
  // One String object per name, so the index interns each with its hash already known.
  private final Map<String, String> names = new HashMap<>();
  private final Map<String, String[]> single = new HashMap<>();
  private final Map<String, String[]> byDescriptor = new HashMap<>();

  private String q(String internal) {
    String n = names.get(internal);
    if (n == null) {
      n = qualified(internal);
      String known = names.get(n);
      if (known != null) n = known;
      names.put(internal, n);
      names.putIfAbsent(n, n);
    }
    return n;
  }

  private String[] one(String name) {
    String[] k = single.get(name);
    if (k == null) {
      k = new String[] {name};
      single.put(name, k);
    }
    return k;
  }

  private final Map<String, String> paramTexts = new HashMap<>();

  /** params(desc), made once per descriptor: most descriptors recur across an archive. */
  private String ps(String desc) {
    String p = paramTexts.get(desc);
    if (p == null) {
      p = params(desc);
      paramTexts.put(desc, p);
    }
    return p;
  }

  private String[] constructorKeys(String owner, String desc) {
    ClassFacts oc = cls(owner);
    if (oc != null && oc.anonymous) {
      // An anonymous class is reported as its named supertype.
      String named = oc.superName != null && !oc.superName.equals("java/lang/Object") ? oc.superName
          : oc.interfaces != null && oc.interfaces.length > 0 ? oc.interfaces[0] : owner;
      if (!named.equals(owner)) return new String[] {q(named) + "()"};
    }
    return new String[] {q(owner) + "(" + ps(desc) + ")"};
  }

  private String[] callKeys(String owner, String name, String desc) {
    Set<String> keys = new LinkedHashSet<>();
    String ps = "(" + ps(desc) + ")";
    keys.add(q(owner) + "." + name + ps);
    ClassFacts decl = declaring(owner, name, desc);
    if (decl != null) {
      keys.add(q(decl.name) + "." + name + ps);
      MethodFacts m = method(decl, name, desc);
      keys.addAll(overridden(decl, m.name, m.desc, m.access));
    }
    return keys.toArray(new String[0]);
  }

  private Index.Batch emit(ClassFacts c) {
    Index.Batch b = new Index.Batch();
    String q = q(c.name);
    int line = c.line();
    int sk = (c.access & (Opcodes.ACC_INTERFACE | Opcodes.ACC_ANNOTATION)) != 0
        ? Indexer.SK_INTERFACE : (c.access & Opcodes.ACC_ENUM) != 0 ? Indexer.SK_ENUM
        : Indexer.SK_CLASS;
    int classHolder = b.holder(c.annotations.toArray(new Index.Annotation[0]));
    boolean synthetic = (c.access & Opcodes.ACC_SYNTHETIC) != 0;
    if (!synthetic && !c.anonymous) {
      add(b, Indexer.CLASS, sk, Set.of(q), q, classHolder, line);
      add(b, Indexer.TYPE, Indexer.SK_CLASS, Set.of(q), q, classHolder, line);
      int d = c.name.lastIndexOf('/');
      if (d > 0) add(b, Indexer.PACKAGE, Indexer.SK_PACKAGE, Set.of(binaryName(c.name.substring(0, d))), q, -1, line);
      Set<String> supers = new LinkedHashSet<>();
      Set<String> interfaces = new LinkedHashSet<>();
      for (String s : allSupertypes(c)) {
        supers.add(q(s));
        if (isInterface(s) || (c.interfaces != null && List.of(c.interfaces).contains(s))) {
          interfaces.add(q(s));
        }
      }
      add(b, Indexer.INHERITANCE, sk, supers, q, classHolder, line);
      if ((c.access & (Opcodes.ACC_INTERFACE | Opcodes.ACC_ANNOTATION)) == 0) {
        add(b, Indexer.IMPLEMENTS_TYPE, Indexer.SK_CLASS, interfaces, q, classHolder, line);
      }
      Set<String> superTypes = new LinkedHashSet<>();
      if (c.superName != null && !c.superName.equals("java/lang/Object")) superTypes.add(q(c.superName));
      if (c.interfaces != null) for (String i : c.interfaces) superTypes.add(q(i));
      if (c.signature != null) signatureTypes(c.signature, superTypes);
      for (String t : superTypes) b.add(Indexer.TYPE, Indexer.SK_CLASS, one(t), q, classHolder, line, 0, line, 0);
    }
    annotations(b, c.annotations, q, line);
    for (FieldFacts f : c.fields) {
      if ((f.access & Opcodes.ACC_SYNTHETIC) != 0) continue;
      int holder = b.holder(f.annotations.toArray(new Index.Annotation[0]));
      annotations(b, f.annotations, q, line);
      if ((f.access & Opcodes.ACC_ENUM) != 0) continue;
      Set<String> types = new LinkedHashSet<>();
      types.add(typeName(Type.getType(f.desc)).replace("[]", ""));
      if (f.signature != null) signatureTypes(f.signature, types);
      add(b, Indexer.FIELD, Indexer.SK_FIELD, types, q, holder, line);
      for (String t : types) b.add(Indexer.TYPE, Indexer.SK_CLASS, one(t), q, holder, line, 0, line, 0);
    }
    for (MethodFacts m : c.methods) {
      boolean hidden = (m.access & (Opcodes.ACC_SYNTHETIC | Opcodes.ACC_BRIDGE)) != 0
          || m.name.equals("<clinit>") || implicitEnumMember(c, m);
      int mline = m.line >= 0 ? m.line : line;
      int holder = b.holder(m.annotations.toArray(new Index.Annotation[0]));
      annotations(b, m.annotations, q, mline);
      annotations(b, m.paramAnnotations, q, mline);
      if (hidden || c.anonymous) continue;
      boolean ctor = m.name.equals("<init>");
      String ps = "(" + ps(m.desc) + ")";
      Set<String> keys = new LinkedHashSet<>();
      String name = ctor ? simple(c.name) : m.name;
      keys.add(q + "." + name + ps);
      if (ctor) keys.add(q + ps);
      keys.addAll(overridden(c, m.name, m.desc, m.access));
      add(b, Indexer.METHOD, ctor ? Indexer.SK_CONSTRUCTOR : Indexer.SK_METHOD, keys, q, holder, mline);
      Set<String> sigTypes = new LinkedHashSet<>();
      for (Type t : Type.getArgumentTypes(m.desc)) addType(t, sigTypes);
      if (!ctor) {
        Set<String> rt = new LinkedHashSet<>();
        addType(Type.getReturnType(m.desc), rt);
        if (m.signature != null) returnSignatureTypes(m.signature, rt);
        rt.remove("void");
        add(b, Indexer.RETURN_TYPE, Indexer.SK_METHOD, rt, q, holder, mline);
        sigTypes.addAll(rt);
      }
      if (m.signature != null) signatureTypes(m.signature, sigTypes);
      for (String t : sigTypes) b.add(Indexer.TYPE, Indexer.SK_CLASS, one(t), q, holder, mline, 0, mline, 0);
    }
    for (Invoke i : c.invokes) {
      if (i.ctor()) {
        String[] keys = callKeys.computeIfAbsent(new Target(true, i.owner(), "", i.desc()),
            k -> constructorKeys(i.owner(), i.desc()));
        b.add(Indexer.CONSTRUCTOR_CALL, Indexer.SK_CONSTRUCTOR, keys, q, -1, i.line(), 0, i.line(), 0);
      } else {
        String[] keys = callKeys.computeIfAbsent(new Target(false, i.owner(), i.name(), i.desc()),
            k -> callKeys(i.owner(), i.name(), i.desc()));
        b.add(Indexer.METHOD_CALL, Indexer.SK_METHOD, keys, q, -1, i.line(), 0, i.line(), 0);
      }
    }
    for (Invoke r : c.enumReads) {
      if (!isEnumConstant(r.owner(), r.name(), r.desc())) continue;
      String[] keys = callKeys.computeIfAbsent(new Target(false, r.owner(), r.name(), ""),
          k -> new String[] {q(r.owner()) + "." + r.name()});
      b.add(Indexer.ENUM, Indexer.SK_ENUM_MEMBER, keys, q, -1, r.line(), 0, r.line(), 0);
    }
    for (Local l : c.locals) {
      String[] keys = byDescriptor.get(l.desc());
      if (keys == null) {
        keys = one(typeName(Type.getType(l.desc())));
        byDescriptor.put(l.desc(), keys);
      }
      b.add(Indexer.VARIABLE_DECLARATION, Indexer.SK_VARIABLE, keys, q, -1, l.line(), 0, l.line(), 0);
    }
    return b;
  }

  // values() and valueOf(String) of an enum are made by the compiler, never written.
  private static boolean implicitEnumMember(ClassFacts c, MethodFacts m) {
    if ((c.access & Opcodes.ACC_ENUM) == 0) return false;
    return m.name.equals("values") && m.desc.equals("()[L" + c.name + ";")
        || m.name.equals("valueOf") && m.desc.equals("(Ljava/lang/String;)L" + c.name + ";");
  }

  private static void add(Index.Batch b, int kind, int sk, Set<String> keys, String container,
      int holder, int line) {
    if (keys.isEmpty()) return;
    b.add(kind, sk, keys.toArray(new String[0]), container, holder, line, 0, line, 0);
  }

  private static void annotations(Index.Batch b, List<Index.Annotation> as, String q, int line) {
    for (Index.Annotation a : as) {
      int own = b.holder(new Index.Annotation[] {a});
      add(b, Indexer.ANNOTATION, Indexer.SK_CLASS, Set.of(a.type()), q, own, line);
    }
  }

  private static void addType(Type t, Set<String> out) {
    if (t.getSort() == Type.ARRAY) t = t.getElementType();
    out.add(typeName(t));
  }

  /** Every class named in a generic signature (type arguments included). */
  static void signatureTypes(String signature, Set<String> out) {
    try {
      new SignatureReader(signature).accept(new Collector(out));
    } catch (RuntimeException | StackOverflowError e) {
      // a malformed signature adds nothing
    }
  }

  /** The classes named in a method signature's return type. */
  static void returnSignatureTypes(String signature, Set<String> out) {
    try {
      new SignatureReader(signature).accept(new SignatureVisitor(API) {
        @Override
        public SignatureVisitor visitReturnType() {
          return new Collector(out);
        }
      });
    } catch (RuntimeException | StackOverflowError e) {
      // a malformed signature adds nothing
    }
  }

  private static final class Collector extends SignatureVisitor {
    private final Set<String> out;
    private String outer;

    Collector(Set<String> out) {
      super(API);
      this.out = out;
    }

    @Override
    public void visitClassType(String name) {
      outer = name;
      out.add(qualified(name));
    }

    @Override
    public void visitInnerClassType(String name) {
      outer = outer + "$" + name;
      out.add(qualified(outer));
    }

    @Override
    public SignatureVisitor visitTypeArgument(char wildcard) {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitArrayType() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitClassBound() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitInterfaceBound() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitSuperclass() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitInterface() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitParameterType() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitReturnType() {
      return new Collector(out);
    }

    @Override
    public SignatureVisitor visitExceptionType() {
      return new Collector(out);
    }
  }

  // ---- reading ----

  private static final class Reader extends ClassVisitor {
    private final ClassFacts c;

    Reader(ClassFacts c) {
      super(API);
      this.c = c;
    }

    @Override
    public void visit(int version, int access, String name, String signature, String superName,
        String[] interfaces) {
      c.name = name;
      c.access = access;
      c.superName = superName;
      c.interfaces = interfaces;
      c.signature = signature;
    }

    @Override
    public void visitInnerClass(String name, String outerName, String innerName, int access) {
      if (name.equals(c.name) && innerName == null) c.anonymous = true;
    }

    @Override
    public AnnotationVisitor visitAnnotation(String descriptor, boolean visible) {
      return new AnnotationReader(descriptor, c.annotations::add);
    }

    @Override
    public FieldVisitor visitField(int access, String name, String descriptor, String signature,
        Object value) {
      FieldFacts f = new FieldFacts();
      f.name = name;
      f.desc = descriptor;
      f.signature = signature;
      f.access = access;
      c.fields.add(f);
      return new FieldVisitor(API) {
        @Override
        public AnnotationVisitor visitAnnotation(String d, boolean visible) {
          return new AnnotationReader(d, f.annotations::add);
        }
      };
    }

    @Override
    public MethodVisitor visitMethod(int access, String name, String descriptor, String signature,
        String[] exceptions) {
      MethodFacts m = new MethodFacts();
      m.name = name;
      m.desc = descriptor;
      m.signature = signature;
      m.access = access;
      c.methods.add(m);
      return new MethodReader(c, m);
    }
  }

  private static final class MethodReader extends MethodVisitor {
    private final ClassFacts c;
    private final MethodFacts m;
    private int line = -1;
    /** The line of the instruction before each label: where a local's store is. */
    private final Map<Label, Integer> labelLines = new IdentityHashMap<>();

    MethodReader(ClassFacts c, MethodFacts m) {
      super(API);
      this.c = c;
      this.m = m;
    }

    private int at() {
      return Math.max(line, 0);
    }

    @Override
    public AnnotationVisitor visitAnnotation(String descriptor, boolean visible) {
      return new AnnotationReader(descriptor, m.annotations::add);
    }

    @Override
    public AnnotationVisitor visitParameterAnnotation(int parameter, String descriptor,
        boolean visible) {
      return new AnnotationReader(descriptor, m.paramAnnotations::add);
    }

    @Override
    public void visitLabel(Label label) {
      labelLines.put(label, line);
    }

    @Override
    public void visitLineNumber(int l, Label start) {
      line = l - 1;
      if (m.line < 0 || line < m.line) m.line = line;
    }

    @Override
    public void visitMethodInsn(int opcode, String owner, String name, String descriptor,
        boolean isInterface) {
      boolean ctor = name.equals("<init>");
      c.invokes.add(new Invoke(ctor, owner, name, descriptor, at()));
    }

    @Override
    public void visitInvokeDynamicInsn(String name, String descriptor, Handle bsm,
        Object... args) {
      for (Object a : args) {
        if (!(a instanceof Handle h) || h.getName().startsWith("lambda$")) continue;
        boolean ctor = h.getName().equals("<init>");
        c.invokes.add(new Invoke(ctor, h.getOwner(), h.getName(), h.getDesc(), at()));
      }
    }

    @Override
    public void visitFieldInsn(int opcode, String owner, String name, String descriptor) {
      // An enum's own synthetic $values() reads every constant: not a use.
      boolean synthetic = (m.access & Opcodes.ACC_SYNTHETIC) != 0 && !m.name.startsWith("lambda$");
      if (opcode == Opcodes.GETSTATIC && descriptor.startsWith("L") && !synthetic) {
        c.enumReads.add(new Invoke(false, owner, name, descriptor, at()));
      }
    }

    @Override
    public void visitLocalVariable(String name, String descriptor, String signature, Label start,
        Label end, int index) {
      if (name.equals("this") || (m.access & Opcodes.ACC_SYNTHETIC) != 0 && !m.name.startsWith("lambda$")) return;
      // A local's range starts after the store that declares it; parameters start at the
      // method's first label, before any line entry, and take the method's first line.
      Integer l = labelLines.get(start);
      int ln = l == null || l < 0 ? Math.max(m.line, 0) : l;
      c.locals.add(new Local(descriptor, ln));
    }
  }

  /** Collects one annotation: its type and its element values as source would show them. */
  private static final class AnnotationReader extends AnnotationVisitor {
    private final String type;
    private final java.util.function.Consumer<Index.Annotation> sink;
    private final List<String> names = new ArrayList<>();
    private final List<String[]> values = new ArrayList<>();

    AnnotationReader(String descriptor, java.util.function.Consumer<Index.Annotation> sink) {
      super(API);
      this.type = typeName(Type.getType(descriptor));
      this.sink = sink;
    }

    private static String text(Object value) {
      return value instanceof Type t ? typeName(t) : String.valueOf(value);
    }

    @Override
    public void visit(String name, Object value) {
      names.add(name);
      if (value != null && value.getClass().isArray()) {
        int n = java.lang.reflect.Array.getLength(value);
        String[] vs = new String[n];
        for (int k = 0; k < n; k++) vs[k] = String.valueOf(java.lang.reflect.Array.get(value, k));
        values.add(vs);
      } else {
        values.add(new String[] {text(value)});
      }
    }

    @Override
    public void visitEnum(String name, String descriptor, String value) {
      names.add(name);
      values.add(new String[] {value});
    }

    @Override
    public AnnotationVisitor visitAnnotation(String name, String descriptor) {
      names.add(name);
      values.add(new String[] {typeName(Type.getType(descriptor))});
      return null;
    }

    @Override
    public AnnotationVisitor visitArray(String name) {
      List<String> vs = new ArrayList<>();
      names.add(name);
      values.add(null);
      int slot = values.size() - 1;
      return new AnnotationVisitor(API) {
        @Override
        public void visit(String n, Object value) {
          vs.add(text(value));
        }

        @Override
        public void visitEnum(String n, String descriptor, String value) {
          vs.add(value);
        }

        @Override
        public AnnotationVisitor visitAnnotation(String n, String descriptor) {
          vs.add(typeName(Type.getType(descriptor)));
          return null;
        }

        @Override
        public void visitEnd() {
          values.set(slot, vs.toArray(new String[0]));
        }
      };
    }

    @Override
    public void visitEnd() {
      for (int k = 0; k < values.size(); k++) if (values.get(k) == null) values.set(k, new String[0]);
      sink.accept(new Index.Annotation(type, names.toArray(new String[0]),
          values.toArray(new String[0][])));
    }
  }
}
