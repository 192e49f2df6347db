package decompilerdouble;

import com.strobel.assembler.InputTypeLoader;
import com.strobel.assembler.metadata.CompositeTypeLoader;
import com.strobel.assembler.metadata.JarTypeLoader;
import com.strobel.decompiler.Decompiler;
import com.strobel.decompiler.DecompilerSettings;
import com.strobel.decompiler.PlainTextOutput;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.zip.ZipEntry;
import java.util.zip.ZipOutputStream;

/**
 * Stands in for the decompiler jar: takes its command line (options such as -mpm=30, then one or
 * more sources, then the destination directory) and decompiles with procyon.
 *
 * <ul>
 *   <li>a directory of class files: one .java file per top-level class, at the class file's path
 *       relative to that directory, under the destination;
 *   <li>a jar: an archive of the same file name in the destination holding the sources (and the
 *       jar's other resources);
 *   <li>a single class file: its .java file in the destination.
 * </ul>
 *
 * Exits 0 when everything decompiled, 1 on any failure, 2 on a bad command line.
 */
public final class Main {
  private Main() {}

  public static void main(String[] args) {
    List<String> paths = new ArrayList<>();
    for (String a : args) {
      if (a.startsWith("-") && a.contains("=")) {
        continue; // decompiler options: accepted, not used
      }
      paths.add(a);
    }
    if (paths.size() < 2) {
      System.err.println("usage: [-option=value ...] <source>... <destination>");
      System.exit(2);
    }
    Path dest = Paths.get(paths.get(paths.size() - 1));
    if (!Files.isDirectory(dest)) {
      System.err.println("destination is not a directory: " + dest);
      System.exit(1);
    }
    boolean ok = true;
    for (String s : paths.subList(0, paths.size() - 1)) {
      Path src = Paths.get(s);
      try {
        if (Files.isDirectory(src)) {
          ok &= decompileDir(src, dest);
        } else if (s.endsWith(".class") && Files.isRegularFile(src)) {
          ok &= decompileClass(src, dest.resolve(javaName(src.getFileName().toString())));
        } else if (Files.isRegularFile(src)) {
          ok &= decompileJar(src, dest.resolve(src.getFileName().toString()));
        } else {
          System.err.println("no such source: " + src);
          ok = false;
        }
      } catch (IOException | RuntimeException e) {
        System.err.println("failed to decompile " + src + ": " + e);
        ok = false;
      }
    }
    System.exit(ok ? 0 : 1);
  }

  private static String javaName(String classFile) {
    return classFile.substring(0, classFile.length() - ".class".length()) + ".java";
  }

  // Inner classes are written inside their outer class.
  private static boolean isTopLevelClass(String name) {
    return name.endsWith(".class") && !name.contains("$");
  }

  private static boolean decompileDir(Path dir, Path dest) throws IOException {
    List<Path> classes;
    try (Stream<Path> s = Files.walk(dir)) {
      classes =
          s.filter(p -> Files.isRegularFile(p) && isTopLevelClass(p.getFileName().toString()))
              .sorted()
              .collect(Collectors.toList());
    }
    boolean ok = true;
    for (Path c : classes) {
      Path rel = dir.relativize(c);
      Path out = dest.resolve(rel).resolveSibling(javaName(rel.getFileName().toString()));
      ok &= decompileClass(c, out);
    }
    return ok;
  }

  private static boolean decompileClass(Path classFile, Path out) throws IOException {
    DecompilerSettings settings = DecompilerSettings.javaDefaults();
    settings.setTypeLoader(new InputTypeLoader());
    String text = decompile(classFile.toAbsolutePath().toString(), settings);
    if (text == null) {
      System.err.println("failed to decompile " + classFile);
      return false;
    }
    if (out.getParent() != null) {
      Files.createDirectories(out.getParent());
    }
    Files.write(out, text.getBytes(StandardCharsets.UTF_8));
    System.out.println("decompiled " + classFile + " -> " + out);
    return true;
  }

  /** Procyon's text, or null when it could not load the type. */
  private static String decompile(String name, DecompilerSettings settings) {
    StringWriter w = new StringWriter();
    Decompiler.decompile(name, new PlainTextOutput(w), settings);
    String text = w.toString();
    return text.startsWith("!!! ERROR") ? null : text;
  }

  private static boolean decompileJar(Path jar, Path out) throws IOException {
    boolean ok = true;
    try (JarFile jf = new JarFile(jar.toFile());
        ZipOutputStream zos = new ZipOutputStream(Files.newOutputStream(out))) {
      DecompilerSettings settings = DecompilerSettings.javaDefaults();
      settings.setTypeLoader(
          new CompositeTypeLoader(new JarTypeLoader(jf), new InputTypeLoader()));
      for (Enumeration<JarEntry> en = jf.entries(); en.hasMoreElements(); ) {
        JarEntry e = en.nextElement();
        String name = e.getName();
        if (e.isDirectory() || (name.endsWith(".class") && !isTopLevelClass(name))) {
          continue;
        }
        if (name.endsWith(".class")) {
          String internal = name.substring(0, name.length() - ".class".length());
          String text = decompile(internal, settings);
          if (text == null) {
            System.err.println("failed to decompile " + name + " in " + jar);
            ok = false;
            continue;
          }
          zos.putNextEntry(new ZipEntry(javaName(name)));
          zos.write(text.getBytes(StandardCharsets.UTF_8));
        } else {
          zos.putNextEntry(new ZipEntry(name));
          try (InputStream in = jf.getInputStream(e)) {
            in.transferTo(zos);
          }
        }
        zos.closeEntry();
      }
    }
    System.out.println("decompiled " + jar + " -> " + out);
    return ok;
  }
}
