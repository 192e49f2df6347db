package io.trelvane.decompiler;

import com.strobel.assembler.ir.attributes.LineNumberTableAttribute;
import com.strobel.assembler.ir.attributes.SourceAttribute;
import com.strobel.assembler.metadata.DynamicCallSite;
import com.strobel.assembler.metadata.FieldDefinition;
import com.strobel.assembler.metadata.MethodDefinition;
import com.strobel.assembler.metadata.MethodHandle;
import com.strobel.assembler.metadata.MethodReference;
import com.strobel.assembler.metadata.TypeDefinition;
import com.strobel.decompiler.languages.TextLocation;
import com.strobel.decompiler.languages.java.LineNumberTableConverter;
import com.strobel.decompiler.languages.java.ast.ExpressionStatement;
import com.strobel.decompiler.languages.java.ast.ReturnStatement;
import com.strobel.decompiler.languages.java.ast.ThrowStatement;
import com.strobel.decompiler.languages.java.ast.VariableDeclarationStatement;
import com.strobel.decompiler.languages.java.ast.AstNode;
import com.strobel.decompiler.languages.java.ast.ConstructorDeclaration;
import com.strobel.decompiler.languages.java.ast.EntityDeclaration;
import com.strobel.decompiler.languages.java.ast.EnumValueDeclaration;
import com.strobel.decompiler.languages.java.ast.Expression;
import com.strobel.decompiler.languages.java.ast.FieldDeclaration;
import com.strobel.decompiler.languages.java.ast.Identifier;
import com.strobel.decompiler.languages.java.ast.InstanceInitializer;
import com.strobel.decompiler.languages.java.ast.InvocationExpression;
import com.strobel.decompiler.languages.java.ast.JavaTokenNode;
import com.strobel.decompiler.languages.java.ast.Keys;
import com.strobel.decompiler.languages.java.ast.LambdaExpression;
import com.strobel.decompiler.languages.java.ast.MemberReferenceExpression;
import com.strobel.decompiler.languages.java.ast.MethodDeclaration;
import com.strobel.decompiler.languages.java.ast.NullReferenceExpression;
import com.strobel.decompiler.languages.java.ast.Statement;
import com.strobel.decompiler.languages.java.ast.SuperReferenceExpression;
import com.strobel.decompiler.languages.java.ast.ThisReferenceExpression;
import com.strobel.decompiler.languages.java.ast.TypeDeclaration;
import com.strobel.assembler.ir.Instruction;
import com.strobel.assembler.metadata.MemberReference;
import com.strobel.assembler.metadata.MethodBody;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;

/**
 * The source lines of a decompiled syntax tree, read from the class files' line tables: each
 * expression and statement carries the bytecode offset it came from, and the method it belongs
 * to (the enclosing method, the synthetic method of a lambda, the static initialiser for static
 * fields) maps that offset to a line. Used to put members in source order before the tree is
 * written, and to find where each line's code was written.
 */
final class SourceLines {
  private final Map<MethodDefinition, Code> tables = new IdentityHashMap<>();
  /** Calls of each method seen so far in the walk (differences count nested calls). */
  private final Map<String, Integer> callsSeen = new HashMap<>();

  /** One method's code: its line table, and where it invokes each method. */
  private static final class Code {
    final MethodDefinition method;
    final LineNumberTableConverter lines;
    Map<String, List<Integer>> invokes;

    Code(MethodDefinition method, LineNumberTableConverter lines) {
      this.method = method;
      this.lines = lines;
    }

    /**
     * The offset of the invoke instruction of a call whose evaluation starts at start, given
     * the calls of the same method nested in it (they run first), or -1.
     */
    int invokeOffset(MethodReference callee, int start, int nested) {
      if (invokes == null) {
        invokes = new HashMap<>();
        try {
          MethodBody body = method.getBody();
          if (body != null) {
            for (Instruction i : body.getInstructions()) {
              if (i.getOpCode().isInvoke() && i.getOperand(0) instanceof MethodReference) {
                MethodReference m = i.getOperand(0);
                invokes.computeIfAbsent(key(m), k -> new ArrayList<>()).add(i.getOffset());
              }
            }
          }
        } catch (RuntimeException e) {
          // no body to read: the calls keep the lines of their first instructions
        }
      }
      List<Integer> at = invokes(callee);
      int i = Collections.binarySearch(at, start);
      i = (i < 0 ? -i - 1 : i) + nested;
      return i < at.size() ? at.get(i) : -1;
    }

    /** Offsets of the invoke instructions of a method, in order. */
    List<Integer> invokes(MethodReference callee) {
      if (invokes == null) {
        invokeOffset(callee, 0, 0);
      }
      return invokes.getOrDefault(key(callee), List.of());
    }
  }

  /**
   * The walk through one method's code. Some transforms drop the offsets of the calls they
   * rewrite; when the tree has as many calls of a method as the code has invoke instructions of
   * it, the n-th call written is the n-th invoke (the tree keeps the order of evaluation).
   */
  private static final class Scope {
    final Code code;
    final Map<String, Integer> total = new HashMap<>();
    final Map<String, Integer> seen = new HashMap<>();

    Scope(Code code, AstNode root) {
      this.code = code;
      count(root, true);
    }

    private void count(AstNode node, boolean top) {
      if (!top && (node instanceof LambdaExpression || node instanceof TypeDeclaration)) {
        return; // code of other methods
      }
      if (node instanceof InvocationExpression
          && node.getUserData(Keys.MEMBER_REFERENCE) instanceof MethodReference) {
        total.merge(key((MethodReference) node.getUserData(Keys.MEMBER_REFERENCE)), 1, Integer::sum);
      }
      for (AstNode c = node.getFirstChild(); c != null; c = c.getNextSibling()) {
        count(c, false);
      }
    }

    /** The offset of the invoke of the next call of callee written, or -1 when not known. */
    int nextInvoke(MethodReference callee) {
      String k = key(callee);
      int n = seen.merge(k, 1, Integer::sum) - 1;
      List<Integer> at = code.invokes(callee);
      return at.size() == total.getOrDefault(k, 0) && n < at.size() ? at.get(n) : -1;
    }
  }

  private static String key(MethodReference m) {
    return m.getName() + m.getErasedSignature();
  }

  /** Receives the source line of a node, and where its text begins (empty before writing). */
  private interface Sink {
    void line(AstNode node, int line, TextLocation start);
  }

  /** Where the written text of each node with a line begins, with that line. */
  List<LineLayout.Anchor> anchors(AstNode root) {
    List<LineLayout.Anchor> anchors = new ArrayList<>();
    walk(root, null, null, (node, line, start) -> {
      if (!start.isEmpty()) {
        anchors.add(new LineLayout.Anchor(start.line(), start.column(), line));
      }
    });
    return anchors;
  }

  /**
   * Puts the members of every type in the order of their first source lines, so that nested
   * types and methods written out of order can land on their lines. Enum constants stay first;
   * fields and initialisers keep their order among themselves (initialisation runs in it); a
   * member without a line stays after the one before it.
   */
  void orderMembers(AstNode root) {
    for (AstNode c = root.getFirstChild(); c != null; c = c.getNextSibling()) {
      orderMembers(c);
    }
    if (!(root instanceof TypeDeclaration)) {
      return;
    }
    TypeDeclaration type = (TypeDeclaration) root;
    List<EntityDeclaration> members = new ArrayList<>(type.getMembers());
    if (members.size() < 2) {
      return;
    }
    TypeDefinition def = type.getUserData(Keys.TYPE_DEFINITION);
    List<long[]> keyed = new ArrayList<>(); // {key, original index}
    long key = Long.MIN_VALUE;
    for (int i = 0; i < members.size(); i++) {
      EntityDeclaration m = members.get(i);
      if (m instanceof EnumValueDeclaration) {
        key = Long.MIN_VALUE;
      } else {
        int[] min = {Integer.MAX_VALUE};
        walk(m, null, def, (node, line, start) -> min[0] = Math.min(min[0], line));
        if (min[0] != Integer.MAX_VALUE) {
          key = min[0];
        }
      }
      keyed.add(new long[] {key, i});
    }
    keyed.sort((a, b) -> a[0] != b[0] ? Long.compare(a[0], b[0]) : Long.compare(a[1], b[1]));
    List<EntityDeclaration> ordered = new ArrayList<>();
    int lastInit = -1;
    boolean moved = false;
    for (long[] k : keyed) {
      EntityDeclaration m = members.get((int) k[1]);
      if (isInitialisation(m)) {
        if (k[1] < lastInit) {
          return; // would change the order of initialisation: keep the tree as it is
        }
        lastInit = (int) k[1];
      }
      moved |= k[1] != ordered.size();
      ordered.add(m);
    }
    if (!moved) {
      return;
    }
    for (EntityDeclaration m : members) {
      m.remove();
    }
    for (EntityDeclaration m : ordered) {
      type.getMembers().add(m);
    }
  }

  private static boolean isInitialisation(EntityDeclaration m) {
    if (m instanceof FieldDeclaration || m instanceof InstanceInitializer
        || m instanceof EnumValueDeclaration) {
      return true;
    }
    MethodDefinition def = m.getUserData(Keys.METHOD_DEFINITION);
    return def != null && def.isTypeInitializer();
  }

  /** What a walk learns of a subtree: where its text begins, and its first line in its code. */
  private static final class Seen {
    TextLocation start = TextLocation.EMPTY;
    int minLine = Integer.MAX_VALUE;
  }

  /** Walks node's subtree. */
  private Seen walk(AstNode node, Scope scope, TypeDefinition type, Sink sink) {
    Scope outer = scope;
    Code code = scope == null ? null : scope.code;
    if (node instanceof TypeDeclaration) {
      TypeDefinition def = node.getUserData(Keys.TYPE_DEFINITION);
      type = def != null ? def : type;
      code = null;
    } else if (node instanceof MethodDeclaration || node instanceof ConstructorDeclaration
        || node instanceof InstanceInitializer) {
      code = code(node.getUserData(Keys.METHOD_DEFINITION));
    } else if (node instanceof FieldDeclaration || node instanceof EnumValueDeclaration) {
      code = initialiser(node, type);
    } else if (node instanceof LambdaExpression) {
      code = code(lambdaBody(node.getUserData(Keys.DYNAMIC_CALL_SITE)));
    }
    if (scope == null || code != scope.code) {
      scope = code == null ? null : new Scope(code, node);
    }
    Seen seen = new Seen();
    if (node instanceof Identifier || node instanceof JavaTokenNode
        || node instanceof NullReferenceExpression || node instanceof ThisReferenceExpression
        || node instanceof SuperReferenceExpression) {
      seen.start = node.getStartLocation();
    }
    MethodReference callee = null;
    String calleeKey = null;
    int callsBefore = 0;
    if (node instanceof InvocationExpression) {
      MemberReference m = node.getUserData(Keys.MEMBER_REFERENCE);
      if (m instanceof MethodReference) {
        callee = (MethodReference) m;
        calleeKey = key(callee);
        callsBefore = callsSeen.getOrDefault(calleeKey, 0);
      }
    }
    for (AstNode c = node.getFirstChild(); c != null; c = c.getNextSibling()) {
      Seen s = walk(c, scope, type, sink);
      if (seen.start.isEmpty()) {
        seen.start = s.start;
      }
      seen.minLine = Math.min(seen.minLine, s.minLine);
    }
    if (calleeKey != null) {
      callsSeen.merge(calleeKey, 1, Integer::sum);
    }
    if (code == null || node instanceof LambdaExpression) {
      // A lambda's lines are its body's, in another method's code: not this node's.
      if (scope != outer) {
        seen.minLine = Integer.MAX_VALUE;
      }
      return seen;
    }
    int offset = node instanceof Expression ? ((Expression) node).getOffset()
        : node instanceof Statement ? ((Statement) node).getOffset() : -1;
    int line = -1;
    TextLocation at = seen.start;
    int written = callee == null ? -1 : scope.nextInvoke(callee);
    if (callee != null && (offset >= 0 || written >= 0)) {
      // A call is on the line of its invoke instruction, which comes after its arguments.
      int nested = callsSeen.getOrDefault(calleeKey, 1) - 1 - callsBefore;
      int invoke = offset >= 0 ? code.invokeOffset(callee, offset, nested) : written;
      line = code.lines.getLineForOffset(invoke >= 0 ? invoke : offset);
      if (node instanceof InvocationExpression
          && ((InvocationExpression) node).getTarget() instanceof MemberReferenceExpression) {
        // Placed by its method's name: in a chain each call may have a line of its own.
        TextLocation name = ((MemberReferenceExpression) ((InvocationExpression) node).getTarget())
            .getMemberNameToken().getStartLocation();
        at = name.isEmpty() ? at : name;
      }
    } else if (offset >= 0) {
      line = code.lines.getLineForOffset(offset);
    } else if (isSimpleStatement(node) && seen.minLine != Integer.MAX_VALUE) {
      line = seen.minLine; // rewritten by a transform: the first line of its parts
    }
    if (line > 0) {
      sink.line(node, line, at);
      seen.minLine = Math.min(seen.minLine, line);
    }
    return seen;
  }

  private static boolean isSimpleStatement(AstNode node) {
    return node instanceof ExpressionStatement || node instanceof ReturnStatement
        || node instanceof ThrowStatement || node instanceof VariableDeclarationStatement;
  }

  /** The table for a field's or enum constant's initialiser: the code that runs it. */
  private Code initialiser(AstNode node, TypeDefinition type) {
    if (type == null) {
      return null;
    }
    FieldDefinition field = node.getUserData(Keys.FIELD_DEFINITION);
    boolean isStatic = node instanceof EnumValueDeclaration || (field != null && field.isStatic());
    MethodDefinition only = null;
    for (MethodDefinition m : type.getDeclaredMethods()) {
      if (isStatic ? m.isTypeInitializer() : m.isConstructor()) {
        if (only != null) {
          return null; // several constructors: which one the code came from is not known
        }
        only = m;
      }
    }
    return code(only);
  }

  /** The synthetic method that holds a lambda's body. */
  private static MethodDefinition lambdaBody(DynamicCallSite site) {
    if (site == null) {
      return null;
    }
    for (Object arg : site.getBootstrapArguments()) {
      if (arg instanceof MethodHandle) {
        MethodReference m = ((MethodHandle) arg).getMethod();
        MethodDefinition def = m == null ? null : m.resolve();
        if (def != null && def.isSynthetic()) {
          return def;
        }
      }
    }
    return null;
  }

  private Code code(MethodDefinition method) {
    if (method == null) {
      return null;
    }
    return tables.computeIfAbsent(method, m -> {
      LineNumberTableAttribute t = SourceAttribute.find("LineNumberTable", m.getSourceAttributes());
      return t == null || t.getEntries().isEmpty() ? null : new Code(m, new LineNumberTableConverter(t));
    });
  }
}
