package fakejdtls;

import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

/**
 * A stand-in for the Eclipse JDT Language Server: started with the real server's command line
 * (this class is the launcher jar's Main-Class), it speaks LSP over stdin/stdout and answers
 * the rule-entry command by parsing the workspace's .java files. Behaviour switches come from
 * environment variables; see README.md.
 */
public final class Main {
  static final String RULE_ENTRY = "io.trelvane.brisal.ruleEntry";

  private final OutputStream out;
  private final Path logFile; // <-data>/.metadata/.log, null without -data
  private final Path recordFile = envPath("FAKE_JDTLS_RECORD");
  private final ExecutorService queries = Executors.newCachedThreadPool(r -> {
    Thread t = new Thread(r, "query");
    t.setDaemon(true);
    return t;
  });
  private String rootUri = "";
  private Object initializationOptions;

  private Main(OutputStream out, Path data) {
    this.out = out;
    this.logFile = data == null ? null : data.resolve(".metadata").resolve(".log");
  }

  public static void main(String[] args) throws Exception {
    // Only LSP frames may reach stdout: anything else printed goes to stderr.
    OutputStream rawOut = new FileOutputStream(FileDescriptor.out);
    System.setOut(System.err);
    Path data = null;
    for (int k = 0; k + 1 < args.length; k++) {
      if (args[k].equals("-data") && !args[k + 1].isEmpty()) data = Paths.get(args[k + 1]);
    }
    Main m = new Main(rawOut, data);
    m.log("!SESSION fake-jdtls");
    m.log("!ENTRY fake.jdtls 1 0 started with " + args.length + " arguments");
    m.log("TRELVANE_LOG fake-jdtls started data=" + data);
    if ("start".equals(System.getenv("FAKE_JDTLS_CRASH"))) {
      m.log("!MESSAGE exiting at start as told");
      System.err.println("fake-jdtls: exiting at start as told");
      System.exit(3);
    }
    m.serve(new BufferedInputStream(System.in));
    m.idleIfTold();
    System.exit(0);
  }

  private void serve(InputStream in) throws Exception {
    for (;;) {
      String body = readFrame(in);
      if (body == null) return; // our client went away
      record(body);
      Map<String, Object> msg = asMap(Json.parse(body));
      Object method = msg.get("method");
      if (method == null) continue; // an answer to one of our requests
      Object id = msg.get("id");
      Map<String, Object> params = asMap(msg.get("params"));
      switch ((String) method) {
        case "initialize" -> {
          rootUri = String.valueOf(params.getOrDefault("rootUri", ""));
          initializationOptions = params.get("initializationOptions");
          log("!MESSAGE initialize rootUri=" + rootUri + " bundles=" + bundles());
          log("TRELVANE_LOG initialize received");
          sleepMs(envInt("FAKE_JDTLS_INIT_DELAY_MS"));
          reply(id, Json.obj("capabilities", Json.obj("workspaceSymbolProvider", true,
              "executeCommandProvider", Json.obj("commands", List.of(RULE_ENTRY))),
              "serverInfo", Json.obj("name", "fake-jdtls", "version", "1.0")));
        }
        case "initialized" -> becomeReady();
        case "workspace/executeCommand" -> queries.submit(() -> executeCommand(id, params));
        case "shutdown" -> reply(id, null);
        case "exit" -> {
          log("!MESSAGE exit received");
          idleIfTold();
          System.exit(0);
        }
        default -> {
          if (id != null) replyError(id, -32601, "method not found: " + method);
        }
      }
    }
  }

  // Readiness the way the real server reports it: work-done progress by default (a second,
  // numeric token nested inside the first), "language/status" Started when told, or never.
  private void becomeReady() throws IOException {
    String mode = env("FAKE_JDTLS_READY", "progress");
    // The real server asks for configuration; a client that does not serve it declines.
    send(Json.obj("jsonrpc", "2.0", "id", "fake-config-1", "method", "workspace/configuration",
        "params", Json.obj("items", List.of(Json.obj("section", "java")))));
    switch (mode) {
      case "status" -> {
        status("Starting", "Init...");
        status("Started", "Ready");
      }
      case "never" -> {
        status("Starting", "Init...");
        createToken("import");
        progress("import", Json.obj("kind", "begin", "title", "Importing projects"));
      }
      default -> {
        createToken("import");
        progress("import", Json.obj("kind", "begin", "title", "Importing projects"));
        progress(2500000L, Json.obj("kind", "begin", "title", "Building workspace"));
        progress("import", Json.obj("kind", "report", "message", "halfway", "percentage", 50L));
        progress(2500000L, Json.obj("kind", "end", "message", "built"));
        progress("import", Json.obj("kind", "end", "message", "imported"));
      }
    }
  }

  private void createToken(Object token) throws IOException {
    send(Json.obj("jsonrpc", "2.0", "id", "fake-create-" + token, "method",
        "window/workDoneProgress/create", "params", Json.obj("token", token)));
  }

  private void progress(Object token, Map<String, Object> value) throws IOException {
    send(Json.obj("jsonrpc", "2.0", "method", "$/progress", "params",
        Json.obj("token", token, "value", value)));
  }

  private void status(String type, String message) throws IOException {
    send(Json.obj("jsonrpc", "2.0", "method", "language/status", "params",
        Json.obj("type", type, "message", message)));
  }

  private void executeCommand(Object id, Map<String, Object> params) {
    try {
      String command = String.valueOf(params.get("command"));
      if (!RULE_ENTRY.equals(command)) {
        replyError(id, -32601, "unknown command " + command);
        return;
      }
      if ("query".equals(System.getenv("FAKE_JDTLS_CRASH"))) {
        log("!MESSAGE exiting in the middle of a query as told");
        Runtime.getRuntime().halt(3);
      }
      if ("query".equals(System.getenv("FAKE_JDTLS_MALFORMED"))) {
        writeRaw("Content-Length: 10\r\n\r\n{not json}".getBytes(StandardCharsets.UTF_8));
        return;
      }
      sleepMs(envInt("FAKE_JDTLS_QUERY_DELAY_MS"));
      List<?> arguments = (List<?>) params.getOrDefault("arguments", List.of());
      Map<String, Object> a = arguments.isEmpty() ? Map.of() : asMap(arguments.get(0));
      List<String> included = new ArrayList<>();
      if (a.get("includedPaths") instanceof List<?> l) l.forEach(p -> included.add(String.valueOf(p)));
      String query = String.valueOf(a.getOrDefault("query", ""));
      int location = Integer.parseInt(String.valueOf(a.getOrDefault("location", "0")));
      List<Object> symbols = new ArrayList<>(
          RuleSearch.search(rootPath(), included, query, location));
      Path extra = envPath("FAKE_JDTLS_SYMBOLS");
      if (extra != null) symbols.addAll((List<?>) Json.parse(Files.readString(extra)));
      log("TRELVANE_LOG ruleEntry query=" + query + " location=" + location + " symbols="
          + symbols.size());
      reply(id, symbols);
    } catch (Exception | LinkageError e) {
      log("!MESSAGE rule entry failed: " + e);
      try {
        replyError(id, -32603, "rule entry failed: " + e);
      } catch (IOException ignored) {
        // the client is gone
      }
    }
  }

  private Object bundles() {
    return asMap(initializationOptions).getOrDefault("bundles", List.of());
  }

  private Path rootPath() {
    return rootUri.startsWith("file:") ? Paths.get(URI.create(rootUri)) : Paths.get(rootUri);
  }

  // ---- framing ----

  private static String readFrame(InputStream in) throws IOException {
    int length = -1;
    for (;;) {
      String line = readHeaderLine(in);
      if (line == null) return null;
      if (line.isEmpty()) break;
      int colon = line.indexOf(':');
      if (colon > 0 && line.substring(0, colon).trim().equalsIgnoreCase("Content-Length")) {
        length = Integer.parseInt(line.substring(colon + 1).trim());
      }
    }
    if (length < 0) throw new IOException("frame without Content-Length");
    byte[] body = in.readNBytes(length);
    if (body.length < length) return null;
    return new String(body, StandardCharsets.UTF_8);
  }

  private static String readHeaderLine(InputStream in) throws IOException {
    ByteArrayOutputStream b = new ByteArrayOutputStream();
    for (;;) {
      int c = in.read();
      if (c < 0) return null;
      if (c == '\n') break;
      b.write(c);
    }
    String s = b.toString(StandardCharsets.US_ASCII);
    return s.endsWith("\r") ? s.substring(0, s.length() - 1) : s;
  }

  private void reply(Object id, Object result) throws IOException {
    send(Json.obj("jsonrpc", "2.0", "id", id, "result", result));
  }

  private void replyError(Object id, long code, String message) throws IOException {
    send(Json.obj("jsonrpc", "2.0", "id", id, "error", Json.obj("code", code, "message", message)));
  }

  private void send(Map<String, Object> msg) throws IOException {
    byte[] body = Json.write(msg).getBytes(StandardCharsets.UTF_8);
    ByteArrayOutputStream frame = new ByteArrayOutputStream();
    frame.writeBytes(("Content-Length: " + body.length + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
    frame.writeBytes(body);
    writeRaw(frame.toByteArray());
  }

  private synchronized void writeRaw(byte[] bytes) throws IOException {
    out.write(bytes);
    out.flush();
  }

  // ---- switches, log and record ----

  // With FAKE_JDTLS_IGNORE_EXIT=1 the server outlives "exit" and its closed input, as a hung
  // server would; only a kill ends it.
  private void idleIfTold() throws InterruptedException {
    if (!"1".equals(System.getenv("FAKE_JDTLS_IGNORE_EXIT"))) return;
    log("!MESSAGE ignoring exit as told");
    for (;;) Thread.sleep(60_000);
  }

  private synchronized void record(String body) throws IOException {
    if (recordFile == null) return;
    String line = Json.write(Json.parse(body)) + "\n";
    Files.writeString(recordFile, line, StandardCharsets.UTF_8, StandardOpenOption.CREATE,
        StandardOpenOption.APPEND);
  }

  private synchronized void log(String line) {
    if (logFile == null) return;
    try {
      Files.createDirectories(logFile.getParent());
      Files.writeString(logFile, line + "\n", StandardCharsets.UTF_8, StandardOpenOption.CREATE,
          StandardOpenOption.APPEND);
    } catch (IOException e) {
      System.err.println("fake-jdtls: cannot write log: " + e);
    }
  }

  @SuppressWarnings("unchecked")
  private static Map<String, Object> asMap(Object o) {
    return o instanceof Map<?, ?> m ? (Map<String, Object>) m : Map.of();
  }

  private static String env(String key, String dflt) {
    String v = System.getenv(key);
    return v == null || v.isEmpty() ? dflt : v;
  }

  private static Path envPath(String key) {
    String v = System.getenv(key);
    return v == null || v.isEmpty() ? null : Paths.get(v);
  }

  private static int envInt(String key) {
    String v = System.getenv(key);
    return v == null || v.isEmpty() ? 0 : Integer.parseInt(v);
  }

  private static void sleepMs(int ms) {
    if (ms <= 0) return;
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }
}
