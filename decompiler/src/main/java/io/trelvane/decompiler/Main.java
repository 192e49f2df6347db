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

  /**
   * The heap a run gets. Started without a heap bound, a JVM may grow to a quarter of the
   * machine's memory, and garbage then piles up instead of being collected; a run over guava
   * needs far less.
   */
  static final String HEAP = "-Xmx640m";

  static final long HEAP_BYTES = 640L << 20;
  private static final String CHILD_PROPERTY = "io.trelvane.decompiler.bounded";

  public static void main(String[] args) {
    Integer bounded = runBounded(args);
    System.exit(bounded != null ? bounded : run(args, System.out, System.err));
  }

  /**
   * Runs this command line again in a JVM with the bounded heap, when this one is allowed more
   * (the caller gave no -Xmx); its exit status, or null to run here.
   */
  private static Integer runBounded(String[] args) {
    if (System.getProperty(CHILD_PROPERTY) != null
        || Runtime.getRuntime().maxMemory() <= 2 * HEAP_BYTES) {
      return null;
    }
    try {
      String java = ProcessHandle.current().info().command().orElse(null);
      Path self = Paths.get(Main.class.getProtectionDomain().getCodeSource().getLocation().toURI());
      if (java == null || !Files.isRegularFile(self)) {
        return null;
      }
      List<String> cmd = new ArrayList<>(List.of(java, HEAP, "-D" + CHILD_PROPERTY + "=1",
          "-cp", self.toString(), Main.class.getName()));
      cmd.addAll(List.of(args));
      Process p = new ProcessBuilder(cmd).inheritIO().start();
      // Ended with this JVM (SIGTERM); the provider kills the whole process group anyway.
      Runtime.getRuntime().addShutdownHook(new Thread(p::destroy));
      return p.waitFor();
    } catch (Exception e) {
      return null; // cannot start it: decompile here, unbounded
    }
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
