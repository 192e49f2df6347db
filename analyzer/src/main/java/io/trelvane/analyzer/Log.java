package io.trelvane.analyzer;

import java.io.IOException;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.time.Instant;

/**
 * The server's log, <-data>/.metadata/.log. The provider copies only lines holding the marker
 * TRELVANE_LOG unless it runs verbose, so lines a user should see carry it. Thread-safe; a log
 * that cannot be written never stops the server.
 */
final class Log {
  static final String MARKER = "TRELVANE_LOG";
  private final Writer out;

  private Log(Writer out) {
    this.out = out;
  }

  static Log open(Path data) {
    if (data == null) return new Log(null);
    try {
      Path file = data.resolve(".metadata").resolve(".log");
      Files.createDirectories(file.getParent());
      return new Log(Files.newBufferedWriter(file, StandardCharsets.UTF_8, StandardOpenOption.CREATE,
          StandardOpenOption.APPEND));
    } catch (IOException | RuntimeException e) {
      System.err.println("analyzer: cannot open log: " + e);
      return new Log(null);
    }
  }

  static Log none() {
    return new Log(null);
  }

  /** A line the provider shows by default. */
  void info(String msg) {
    write(MARKER + " " + msg);
  }

  /** A line for a verbose provider only. */
  void debug(String msg) {
    write(msg);
  }

  void error(String msg, Throwable t) {
    write("!ENTRY analyzer 4 0 " + Instant.now());
    write(MARKER + " error: " + msg + (t == null ? "" : ": " + t));
  }

  private synchronized void write(String line) {
    if (out == null) return;
    try {
      out.write(Instant.now() + " " + line.replace('\n', ' ') + "\n");
      out.flush();
    } catch (IOException e) {
      // the disk is full or the workspace went away: keep serving
    }
  }
}
