package io.trelvane.decompiler;

import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * The provider's built-in decompiler. Command line: {@code [-option=value ...] <source>...
 * <destination>}, where a source is
 *
 * <ul>
 *   <li>a directory of class files: one .java file per top-level class, at the class file's path
 *       relative to that directory, under the destination;
 *   <li>a class file: its .java file directly in the destination;
 *   <li>any other file, read as a jar: an archive of the same file name in the destination
 *       holding the sources and the jar's other entries.
 * </ul>
 *
 * <p>Options are accepted in the {@code -name=value} form; {@code -threads=N} sets the number of
 * classes decompiled at once (default: the processors this JVM may use), any other is accepted
 * and ignored (callers pass FernFlower's, such as {@code -mpm=30}).
 *
 * <p>Exit status: 0 when every source was read and every output written (a class that cannot
 * be decompiled gets a stub source saying why and does not fail the run); 1 when a source cannot
 * be read or the destination cannot be written; 2 on a bad command line.
 */
public final class Main {
  static final int EXIT_OK = 0;
  static final int EXIT_FAILED = 1;
  static final int EXIT_USAGE = 2;

  private Main() {}

  public static void main(String[] args) {
    System.exit(run(args, System.out, System.err));
  }

  /** Runs one command line; never throws. */
  static int run(String[] args, PrintStream out, PrintStream err) {
    int threads = Runtime.getRuntime().availableProcessors();
    List<Path> paths = new ArrayList<>();
    for (String a : args) {
      if (a.startsWith("-") && a.indexOf('=') > 1) {
        String name = a.substring(1, a.indexOf('='));
        String value = a.substring(a.indexOf('=') + 1);
        if (name.equals("threads")) {
          try {
            threads = Integer.parseInt(value);
          } catch (NumberFormatException e) {
            threads = 0;
          }
          if (threads < 1 || threads > 256) {
            err.println("-threads wants a whole number from 1 to 256, not " + value);
            return EXIT_USAGE;
          }
        }
        continue;
      }
      try {
        paths.add(Paths.get(a));
      } catch (RuntimeException e) {
        err.println("not a path: " + a);
        return EXIT_USAGE;
      }
    }
    if (paths.size() < 2) {
      err.println("usage: [-option=value ...] <source>... <destination>");
      return EXIT_USAGE;
    }
    Path dest = paths.get(paths.size() - 1);
    if (!Files.isDirectory(dest)) {
      err.println("destination is not a directory: " + dest);
      return EXIT_FAILED;
    }
    try {
      boolean ok = new Decompilation(threads, out, err).run(paths.subList(0, paths.size() - 1), dest);
      return ok ? EXIT_OK : EXIT_FAILED;
    } catch (Throwable t) {
      err.println("decompiler failed: " + t);
      return EXIT_FAILED;
    }
  }
}
