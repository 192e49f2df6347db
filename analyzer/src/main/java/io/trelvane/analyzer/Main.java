package io.trelvane.analyzer;

import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The analysis server: started like the language server it replaces (this class is the launcher
 * jar's Main-Class; only -data is read), it speaks LSP over stdin/stdout and answers the
 * rule-entry command from an index built when the client says "initialized".
 *
 * Threads: the main thread reads frames and dispatches; queries run on a pool; the import on
 * its own thread. Writes to stdout are serialised.
 */
public final class Main {
  static final String RULE_ENTRY = "io.trelvane.brisal.ruleEntry";
  static final int MAX_FRAME = 64 << 20;
  // JSON-RPC error codes.
  static final int PARSE_ERROR = -32700, INVALID_REQUEST = -32600, METHOD_NOT_FOUND = -32601,
      INVALID_PARAMS = -32602, INTERNAL_ERROR = -32603, REQUEST_CANCELLED = -32800;

  private final OutputStream out;
  private final Log log;
  private final ExecutorService queries = Executors.newFixedThreadPool(
      Math.max(2, Runtime.getRuntime().availableProcessors()), r -> {
        Thread t = new Thread(r, "query");
        t.setDaemon(true);
        return t;
      });
  private final Map<String, AtomicBoolean> running = new ConcurrentHashMap<>();
  private final Map<String, CompletableFuture<Object>> awaiting = new ConcurrentHashMap<>();
  private final CountDownLatch ready = new CountDownLatch(1);
  private volatile Workspace workspace;
  private final Project.Settings settings = new Project.Settings();
  private Path root;
  private final Path data;
  private boolean shutdownReceived;
  private boolean importStarted;

  Main(OutputStream out, Log log) {
    this(out, log, null);
  }

  /** data: the workspace folder, where the index is kept between starts (none when null). */
  Main(OutputStream out, Log log, Path data) {
    this.out = out;
    this.log = log;
    this.data = data;
  }

  public static void main(String[] args) {
    // Only LSP frames may reach stdout: anything else printed goes to stderr.
    OutputStream rawOut = new FileOutputStream(FileDescriptor.out);
    System.setOut(System.err);
    Path data = null;
    for (int k = 0; k + 1 < args.length; k++) {
      if (args[k].equals("-data") && !args[k + 1].isEmpty()) data = Path.of(args[k + 1]);
    }
    Log log = Log.open(data);
    log.info("analyzer started, data=" + data);
    Main m = new Main(rawOut, log, data);
    int status = m.serve(new BufferedInputStream(System.in));
    log.info("analyzer exiting with status " + status);
    System.exit(status);
  }

  /** Serves until exit or the end of input; returns the exit status. */
  int serve(InputStream in) {
    for (;;) {
      String body;
      try {
        body = readFrame(in);
      } catch (IOException e) {
        log.error("bad frame", e);
        continue;
      }
      if (body == null) return shutdownReceived ? 0 : 1; // our client went away
      Object parsed;
      try {
        parsed = Json.parse(body);
      } catch (RuntimeException | StackOverflowError e) {
        send(Json.obj("jsonrpc", "2.0", "id", null, "error",
            Json.obj("code", (long) PARSE_ERROR, "message", "parse error: " + e.getMessage())));
        continue;
      }
      if (!(parsed instanceof Map<?, ?> raw)) {
        send(Json.obj("jsonrpc", "2.0", "id", null, "error",
            Json.obj("code", (long) INVALID_REQUEST, "message", "not a JSON-RPC object")));
        continue;
      }
      Map<String, Object> msg = asMap(raw);
      Object method = msg.get("method");
      Object id = msg.get("id");
      if (method == null) {
        CompletableFuture<Object> f = id == null ? null : awaiting.remove(String.valueOf(id));
        if (f != null) f.complete(msg.get("result"));
        continue;
      }
      try {
        Integer status = dispatch(String.valueOf(method), id, asMap(msg.get("params")));
        if (status != null) return status;
      } catch (RuntimeException e) {
        log.error("handling " + method + " failed", e);
        if (id != null) replyError(id, INTERNAL_ERROR, String.valueOf(e));
      }
    }
  }

  private Integer dispatch(String method, Object id, Map<String, Object> params) {
    switch (method) {
      case "initialize" -> {
        initialize(params);
        reply(id, Json.obj("capabilities", Json.obj(
            "executeCommandProvider", Json.obj("commands", List.of(RULE_ENTRY)),
            "workDoneProgress", true), "serverInfo", Json.obj("name", "trelvane-analyzer")));
      }
      case "initialized" -> startImport();
      case "workspace/executeCommand" -> {
        if (id == null) return null;
        AtomicBoolean cancelled = new AtomicBoolean();
        running.put(String.valueOf(id), cancelled);
        queries.submit(() -> executeCommand(id, params, cancelled));
      }
      case "$/cancelRequest" -> {
        AtomicBoolean c = running.get(String.valueOf(params.get("id")));
        if (c != null) c.set(true);
      }
      case "shutdown" -> {
        shutdownReceived = true;
        Workspace ws = workspace;
        if (ws != null) ws.save();
        reply(id, null);
      }
      case "exit" -> {
        return shutdownReceived ? 0 : 1;
      }
      default -> {
        if (id != null) replyError(id, METHOD_NOT_FOUND, "method not found: " + method);
      }
    }
    return null;
  }

  private void initialize(Map<String, Object> params) {
    String uri = params.get("rootUri") instanceof String s ? s : "";
    try {
      root = uri.startsWith("file:") ? Path.of(URI.create(uri)) : Path.of(uri);
      root = root.toAbsolutePath().normalize();
    } catch (RuntimeException e) {
      log.error("bad rootUri " + uri, e);
      root = Path.of("").toAbsolutePath();
    }
    Map<String, Object> java = path(asMap(params.get("initializationOptions")), "settings", "java");
    Map<String, Object> maven = path(java, "configuration", "maven");
    settings.userSettings = text(maven.get("userSettings"));
    settings.globalSettings = text(maven.get("globalSettings"));
    settings.gradleUserHome = text(path(java, "import", "gradle", "user").get("home"));
    log.info("initialize root=" + root + " userSettings=" + settings.userSettings);
  }

  // The import runs once, after "initialized", reported as work-done progress: the client is
  // ready when the progress ends.
  private void startImport() {
    if (importStarted) return;
    importStarted = true;
    Path workspaceArchives = Workspace.metadata(data) == null ? null
        : Workspace.metadata(data).resolve("deps");
    Path archives = Dependencies.usableCache(
        Dependencies.machineCache(System.getenv(), System.getProperty("user.home")),
        workspaceArchives, log);
    Workspace ws = new Workspace(root == null ? Path.of("").toAbsolutePath() : root, data,
        archives, log);
    Thread t = new Thread(() -> {
      String token = "analyzer-import";
      try {
        request("workspace/configuration", Json.obj("items", List.of(Json.obj("section", "java"))));
        request("window/workDoneProgress/create", Json.obj("token", token))
            .get(10, TimeUnit.SECONDS);
      } catch (Exception e) {
        log.debug("no answer to progress creation; reporting anyway");
      }
      progress(token, Json.obj("kind", "begin", "title", "Importing project", "percentage", 0L));
      try {
        int[] last = {-1};
        ws.importProject(settings, pct -> {
          synchronized (last) {
            if (pct <= last[0]) return;
            last[0] = pct;
          }
          progress(token, Json.obj("kind", "report", "message", "indexing", "percentage", (long) pct));
        });
      } catch (RuntimeException | Error e) {
        log.error("import failed", e);
      } finally {
        workspace = ws;
        ready.countDown();
        progress(token, Json.obj("kind", "end", "message", "imported"));
      }
      // Kept for the next start; queries may already run meanwhile.
      try {
        ws.save();
      } catch (RuntimeException | Error e) {
        log.error("saving the index failed", e);
      }
    }, "import");
    t.setDaemon(true);
    t.start();
  }

  private void executeCommand(Object id, Map<String, Object> params, AtomicBoolean cancelled) {
    String key = String.valueOf(id);
    try {
      String command = String.valueOf(params.get("command"));
      if (!RULE_ENTRY.equals(command)) {
        replyError(id, METHOD_NOT_FOUND, "unknown command " + command);
        return;
      }
      List<?> arguments = params.get("arguments") instanceof List<?> l ? l : List.of();
      if (arguments.isEmpty() || !(arguments.get(0) instanceof Map<?, ?> a)) {
        replyError(id, INVALID_PARAMS, "the rule entry takes one object argument");
        return;
      }
      while (!ready.await(50, TimeUnit.MILLISECONDS)) {
        if (cancelled.get()) throw new Query.Cancelled();
      }
      long t0 = System.nanoTime();
      List<Object> symbols = workspace.query(asMap(a), cancelled::get);
      log.info("ruleEntry query=" + asMap(a).get("query") + " location="
          + asMap(a).get("location") + " symbols=" + symbols.size() + " in "
          + (System.nanoTime() - t0) / 1_000_000 + " ms");
      reply(id, symbols);
    } catch (Query.BadQuery e) {
      log.info("bad query: " + e.getMessage());
      replyError(id, INVALID_PARAMS, e.getMessage());
    } catch (Query.Cancelled | InterruptedException e) {
      replyError(id, REQUEST_CANCELLED, "request cancelled");
    } catch (RuntimeException | StackOverflowError | OutOfMemoryError e) {
      log.error("rule entry failed", e);
      replyError(id, INTERNAL_ERROR, "rule entry failed: " + e);
    } finally {
      running.remove(key);
    }
  }

  // ---- wire ----

  private static String readFrame(InputStream in) throws IOException {
    long length = -1;
    for (;;) {
      String line = readHeaderLine(in);
      if (line == null) return null;
      if (line.isEmpty()) {
        if (length >= 0) break;
        continue; // stray blank lines between frames
      }
      int colon = line.indexOf(':');
      if (colon > 0 && line.substring(0, colon).trim().equalsIgnoreCase("Content-Length")) {
        try {
          length = Long.parseLong(line.substring(colon + 1).trim());
        } catch (NumberFormatException e) {
          throw new IOException("bad Content-Length: " + line);
        }
        if (length < 0 || length > MAX_FRAME) throw new IOException("frame too large: " + length);
      }
    }
    byte[] body = in.readNBytes((int) length);
    if (body.length < length) return null;
    return new String(body, StandardCharsets.UTF_8);
  }

  private static String readHeaderLine(InputStream in) throws IOException {
    ByteArrayOutputStream b = new ByteArrayOutputStream();
    for (;;) {
      int c = in.read();
      if (c < 0) return null;
      if (c == '\n') break;
      if (b.size() > 8192) throw new IOException("header line too long");
      b.write(c);
    }
    String s = b.toString(StandardCharsets.US_ASCII);
    return s.endsWith("\r") ? s.substring(0, s.length() - 1) : s;
  }

  private int nextRequest;

  private synchronized CompletableFuture<Object> request(String method, Object params) {
    String id = "analyzer-" + (++nextRequest);
    CompletableFuture<Object> f = new CompletableFuture<>();
    awaiting.put(id, f);
    send(Json.obj("jsonrpc", "2.0", "id", id, "method", method, "params", params));
    return f;
  }

  private void progress(String token, Map<String, Object> value) {
    send(Json.obj("jsonrpc", "2.0", "method", "$/progress", "params",
        Json.obj("token", token, "value", value)));
  }

  private void reply(Object id, Object result) {
    send(Json.obj("jsonrpc", "2.0", "id", id, "result", result));
  }

  private void replyError(Object id, int code, String message) {
    send(Json.obj("jsonrpc", "2.0", "id", id, "error",
        Json.obj("code", (long) code, "message", message)));
  }

  private synchronized void send(Map<String, Object> msg) {
    byte[] body = Json.write(msg).getBytes(StandardCharsets.UTF_8);
    try {
      out.write(("Content-Length: " + body.length + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
      out.write(body);
      out.flush();
    } catch (IOException e) {
      log.debug("cannot write to the client: " + e);
    }
  }

  @SuppressWarnings("unchecked")
  static Map<String, Object> asMap(Object o) {
    return o instanceof Map<?, ?> m ? (Map<String, Object>) m : Map.of();
  }

  private static Map<String, Object> path(Map<String, Object> m, String... keys) {
    for (String k : keys) m = asMap(m.get(k));
    return m;
  }

  private static String text(Object o) {
    return o instanceof String s ? s : "";
  }
}
