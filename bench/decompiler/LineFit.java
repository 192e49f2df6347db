import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.Opcodes;

/**
 * How well decompiled sources keep the class files' lines: for every invoke instruction that has
 * a line, whether line N of the decompiled file of its top-level class holds the invoked method's
 * name (a constructor's: its class's simple name).
 *
 * <p>Usage: java -cp /usr/share/java/asm.jar LineFit.java input.jar decompiled-sources.jar
 *
 * <p>Prints "invokes N on-line M (P%) named-in-file K on-line-of-named L (Q%)": the second pair
 * counts only invokes whose name appears somewhere in the file, since the decompiler writes some
 * calls as operators (string concatenation, boxing, implicit super calls).
 */
public final class LineFit {
  private LineFit() {}

  public static void main(String[] args) throws IOException {
    if (args.length != 2) {
      System.err.println("usage: LineFit input.jar decompiled-sources.jar");
      System.exit(2);
    }
    Map<String, String[]> sources = new HashMap<>();
    try (ZipFile z = new ZipFile(args[1])) {
      for (Enumeration<? extends ZipEntry> en = z.entries(); en.hasMoreElements(); ) {
        ZipEntry e = en.nextElement();
        if (e.getName().endsWith(".java")) {
          try (InputStream in = z.getInputStream(e)) {
            sources.put(e.getName(),
                new String(in.readAllBytes(), StandardCharsets.UTF_8).split("\n", -1));
          }
        }
      }
    }
    long[] n = new long[4]; // invokes, on line, named in file, named and on line
    try (ZipFile z = new ZipFile(args[0])) {
      for (Enumeration<? extends ZipEntry> en = z.entries(); en.hasMoreElements(); ) {
        ZipEntry e = en.nextElement();
        String name = e.getName();
        if (!name.endsWith(".class") || name.startsWith("META-INF/")) {
          continue;
        }
        String outer = name.substring(0, name.length() - ".class".length());
        int dollar = outer.indexOf('$', outer.lastIndexOf('/') + 2);
        if (dollar > 0) {
          outer = outer.substring(0, dollar);
        }
        String[] lines = sources.get(outer + ".java");
        if (lines == null) {
          continue;
        }
        String text = String.join("\n", lines);
        try (InputStream in = z.getInputStream(e)) {
          for (Call c : calls(in.readAllBytes())) {
            boolean on = c.line >= 1 && c.line <= lines.length && lines[c.line - 1].contains(c.name);
            boolean named = text.contains(c.name);
            n[0]++;
            n[1] += on ? 1 : 0;
            n[2] += named ? 1 : 0;
            n[3] += on && named ? 1 : 0;
          }
        }
      }
    }
    System.out.printf("invokes %d on-line %d (%.1f%%) named-in-file %d on-line-of-named %d (%.1f%%)%n",
        n[0], n[1], 100.0 * n[1] / Math.max(1, n[0]), n[2], n[3], 100.0 * n[3] / Math.max(1, n[2]));
  }

  /** One invoke instruction: its line and the name the source shows for it. */
  record Call(int line, String name) {}

  static List<Call> calls(byte[] classFile) {
    List<Call> calls = new ArrayList<>();
    ClassReader r = new ClassReader(classFile);
    String self = r.getClassName();
    String superName = r.getSuperName();
    boolean isEnum = (r.getAccess() & Opcodes.ACC_ENUM) != 0;
    r.accept(new ClassVisitor(Opcodes.ASM9) {
      @Override
      public MethodVisitor visitMethod(int access, String mname, String desc, String sig,
          String[] exc) {
        // Bridges and accessors are not in the source; lambda bodies are.
        boolean synthetic = (access & (Opcodes.ACC_SYNTHETIC | Opcodes.ACC_BRIDGE)) != 0;
        if ((synthetic && !mname.startsWith("lambda$"))
            || (isEnum && (mname.equals("values") || mname.equals("valueOf")))) {
          return null;
        }
        boolean ctor = mname.equals("<init>");
        return new MethodVisitor(Opcodes.ASM9) {
          int line = -1;

          @Override
          public void visitLineNumber(int l, org.objectweb.asm.Label start) {
            line = l;
          }

          @Override
          public void visitMethodInsn(int op, String owner, String name, String d, boolean itf) {
            if (line < 0) {
              return;
            }
            String shown = name;
            if (name.equals("<init>")) {
              // A constructor's own super(...) or this(...) call: often not written at all.
              if (ctor && (owner.equals(self) || owner.equals(superName))) {
                return;
              }
              shown = owner.substring(Math.max(owner.lastIndexOf('/'), owner.lastIndexOf('$')) + 1);
              if (shown.isEmpty() || Character.isDigit(shown.charAt(0))) {
                return; // an anonymous class: "new Base() {" names its base, not itself
              }
            }
            calls.add(new Call(line, shown));
          }
        };
      }
    }, ClassReader.SKIP_FRAMES);
    return calls;
  }
}
