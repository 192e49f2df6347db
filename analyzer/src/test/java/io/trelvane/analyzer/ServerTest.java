package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** The server over its wire: framing, the session, progress, queries, errors, cancellation. */
public class ServerTest {
  private Path root;
  private Path data;
  private OutputStream toServer;
  private final BlockingQueue<Map<String, Object>> fromServer = new LinkedBlockingQueue<>();
  private CompletableFuture<Integer> status;

  @Before
  public void start() throws Exception {
    root = Fixtures.copy("kinds");
    data = Files.createTempDirectory("analyzer-data");
    // Channel pipes: unlike piped streams they do not care which thread writes.
    java.nio.channels.Pipe in = java.nio.channels.Pipe.open();
    java.nio.channels.Pipe out = java.nio.channels.Pipe.open();
    InputStream serverIn = java.nio.channels.Channels.newInputStream(in.source());
    toServer = java.nio.channels.Channels.newOutputStream(in.sink());
    InputStream clientIn = new java.io.BufferedInputStream(
        java.nio.channels.Channels.newInputStream(out.source()));
    OutputStream serverOut = java.nio.channels.Channels.newOutputStream(out.sink());
    Main m = new Main(serverOut, Log.open(data));
    status = CompletableFuture.supplyAsync(() -> {
      int s = m.serve(serverIn);
      try {
        serverOut.close();
      } catch (IOException e) {
        // reader gone
      }
      return s;
    });
    Thread reader = new Thread(() -> {
      try {
        for (;;) {
          String body = read(clientIn);
          if (body == null) return;
          fromServer.add(Main.asMap(Json.parse(body)));
        }
      } catch (IOException e) {
        // closed
      }
    });
    reader.setDaemon(true);
    reader.start();
  }

  @After
  public void stop() throws Exception {
    toServer.close();
    status.get(20, TimeUnit.SECONDS);
    Fixtures.delete(root);
    Fixtures.delete(data);
  }

  private static String read(InputStream in) throws IOException {
    int length = -1;
    StringBuilder line = new StringBuilder();
    for (;;) {
      int c = in.read();
      if (c < 0) return null;
      if (c == '\n') {
        String l = line.toString().trim();
        line.setLength(0);
        if (l.isEmpty()) break;
        if (l.startsWith("Content-Length:")) length = Integer.parseInt(l.substring(15).trim());
      } else {
        line.append((char) c);
      }
    }
    return new String(in.readNBytes(length), StandardCharsets.UTF_8);
  }

  private void sendRaw(String body) throws IOException {
    byte[] b = body.getBytes(StandardCharsets.UTF_8);
    toServer.write(("Content-Length: " + b.length + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
    toServer.write(b);
    toServer.flush();
  }

  private void send(Object id, String method, Object params) throws IOException {
    Map<String, Object> m = Json.obj("jsonrpc", "2.0", "method", method, "params", params);
    if (id != null) m.put("id", id);
    sendRaw(Json.write(m));
  }

  /** Waits for the answer to id, answering the server's own requests on the way. */
  private Map<String, Object> answer(Object id, List<Map<String, Object>> seen) throws Exception {
    for (;;) {
      Map<String, Object> m = fromServer.poll(120, TimeUnit.SECONDS);
      if (m == null) throw new AssertionError("no answer to " + id + "; saw " + seen);
      seen.add(m);
      if (m.containsKey("method") && m.containsKey("id")) {
        sendRaw(Json.write(Json.obj("jsonrpc", "2.0", "id", m.get("id"), "result", null)));
        continue;
      }
      if (!m.containsKey("method") && String.valueOf(id).equals(String.valueOf(m.get("id")))) return m;
    }
  }

  private void initialize() throws Exception {
    send(1L, "initialize", Json.obj("processId", 0L, "rootUri", root.toUri().toString(),
        "capabilities", Json.obj("window", Json.obj("workDoneProgress", true)),
        "initializationOptions", Json.obj("settings", Json.obj("java", Json.obj()))));
    Map<String, Object> init = answer(1L, new ArrayList<>());
    assertTrue(String.valueOf(init), Json.write(init).contains(Main.RULE_ENTRY));
  }

  /** Sends initialized and waits for the import's progress to end; returns what came. */
  private List<Map<String, Object>> ready() throws Exception {
    send(null, "initialized", Json.obj());
    List<Map<String, Object>> seen = new ArrayList<>();
    for (;;) {
      Map<String, Object> m = fromServer.poll(120, TimeUnit.SECONDS);
      if (m == null) throw new AssertionError("never ready; saw " + seen);
      seen.add(m);
      if (m.containsKey("method") && m.containsKey("id")) {
        sendRaw(Json.write(Json.obj("jsonrpc", "2.0", "id", m.get("id"), "result", null)));
      }
      if ("$/progress".equals(m.get("method")) && Json.write(m).contains("\"kind\":\"end\"")) {
        return seen;
      }
    }
  }

  private Map<String, Object> rule(Object id, Map<String, Object> args) throws Exception {
    send(id, "workspace/executeCommand",
        Json.obj("command", Main.RULE_ENTRY, "arguments", List.of(args)));
    return answer(id, new ArrayList<>());
  }

  private static long errorCode(Map<String, Object> m) {
    return (Long) Main.asMap(m.get("error")).get("code");
  }

  @Test
  public void importIsReportedAsWorkDoneProgressThenQueriesAnswer() throws Exception {
    initialize();
    List<Map<String, Object>> seen = ready();
    List<String> order = new ArrayList<>();
    for (Map<String, Object> m : seen) {
      if ("window/workDoneProgress/create".equals(m.get("method"))) order.add("create");
      if ("$/progress".equals(m.get("method"))) {
        order.add((String) Main.asMap(Main.asMap(m.get("params")).get("value")).get("kind"));
      }
    }
    assertEquals("create", order.get(0));
    assertEquals("begin", order.get(1));
    assertEquals("end", order.get(order.size() - 1));
    Map<String, Object> a = rule(7L, Fixtures.query("k.api.Service", 5));
    assertEquals(2, ((List<?>) a.get("result")).size());
    Map<String, Object> sym = Main.asMap(((List<?>) a.get("result")).get(0));
    assertEquals("k.api.Service", sym.get("name"));
    assertEquals(5L, sym.get("kind"));
    String log = Files.readString(data.resolve(".metadata/.log"));
    assertTrue(log, log.contains("TRELVANE_LOG") && log.contains("import done"));
  }

  @Test
  public void badRequestsGetErrorsAndTheServerGoesOn() throws Exception {
    initialize();
    ready();
    Object[][] cases = {
      {Json.obj("query", "", "location", "2"), (long) Main.INVALID_PARAMS},
      {Json.obj("location", "2"), (long) Main.INVALID_PARAMS},
      {Json.obj("query", "a.B", "location", "15"), (long) Main.INVALID_PARAMS},
      {Json.obj("query", "a.B", "location", "x"), (long) Main.INVALID_PARAMS},
      {Json.obj("query", "a.B(int", "location", "2"), (long) Main.INVALID_PARAMS},
      {Json.obj("query", "a.B", "location", "4", "annotationQuery",
          Json.obj("pattern", "a.B", "elements", List.of(Json.obj("name", "v", "value", "(")))),
          (long) Main.INVALID_PARAMS},
    };
    long id = 100;
    for (Object[] c : cases) {
      @SuppressWarnings("unchecked")
      Map<String, Object> args = (Map<String, Object>) c[0];
      assertEquals(Json.write(args), c[1], errorCode(rule(++id, args)));
    }
    send(++id, "workspace/executeCommand", Json.obj("command", "other.command", "arguments", List.of()));
    assertEquals((long) Main.METHOD_NOT_FOUND, errorCode(answer(id, new ArrayList<>())));
    send(++id, "textDocument/hover", Json.obj());
    assertEquals((long) Main.METHOD_NOT_FOUND, errorCode(answer(id, new ArrayList<>())));
    sendRaw("{not json");
    assertEquals((long) Main.PARSE_ERROR, errorCode(answer(null, new ArrayList<>())));
    // Still serving.
    assertEquals(1, ((List<?>) rule(++id, Fixtures.query("k.impl.Worker.pick", 13)).get("result")).size());
    send(++id, "shutdown", null);
    answer(id, new ArrayList<>());
    send(null, "exit", null);
    assertEquals(0, (int) status.get(20, TimeUnit.SECONDS));
  }

  @Test
  public void aQueryWaitingForTheImportCanBeCancelled() throws Exception {
    initialize();
    // No "initialized" yet: the query waits for an import that has not begun.
    send(5L, "workspace/executeCommand",
        Json.obj("command", Main.RULE_ENTRY, "arguments", List.of(Fixtures.query("k.*", 0))));
    send(null, "$/cancelRequest", Json.obj("id", 5L));
    assertEquals((long) Main.REQUEST_CANCELLED, errorCode(answer(5L, new ArrayList<>())));
  }

  @Test
  public void filesChangedOnDiskAreAnalysedAgainBeforeAQuery() throws Exception {
    initialize();
    ready();
    Path worker = root.resolve("src/main/java/k/impl/Worker.java");
    String text = Files.readString(worker);
    // Two lines inserted above pick(): its declaration moves from line 41 to 43.
    Files.writeString(worker, text.replace("  Color pick() {", "  // one\n  // two\n  Color pick() {"));
    Files.setLastModifiedTime(worker, java.nio.file.attribute.FileTime.fromMillis(
        System.currentTimeMillis() + 5000));
    Map<String, Object> a = rule(9L, Fixtures.query("k.impl.Worker.pick", 13));
    List<?> result = (List<?>) a.get("result");
    assertEquals(1, result.size());
    assertEquals("src/main/java/k/impl/Worker.java:43", Fixtures.line(root, result.get(0)));
    // A deleted file leaves the answers.
    Files.delete(root.resolve("src/main/java/k/impl/Base.java"));
    a = rule(10L, Fixtures.query("k.impl.Base", 14));
    assertEquals(0, ((List<?>) a.get("result")).size());
  }

  @Test
  public void endOfInputEndsTheServer() throws Exception {
    initialize();
    toServer.close();
    assertEquals(1, (int) status.get(20, TimeUnit.SECONDS)); // no shutdown was asked
  }
}
