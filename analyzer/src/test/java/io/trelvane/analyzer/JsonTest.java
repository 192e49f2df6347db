package io.trelvane.analyzer;

import static org.junit.Assert.assertEquals;

import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.Test;

/** Answers are written straight to JSON; what is written must be what their map view says. */
public class JsonTest {
  @Test
  public void symbolsWriteTheJsonOfTheirMapView() {
    Object[][] cases = {
        {"a.B.c", "a.B", "file:///p/a/B.java"},
        {"", "", ""},
        {"q\"uote", "back\\slash", "file:///p/x%20y/Z.java"},
        {"tab\tnew\nline\r", "ctl\u0001\u001f", "trelvane-jdt:///l/x.jar?packageName=a.B.class&source-range=false"},
        {"caf\u00e9.\u65e5\u672c", "\ud83d\ude00", "file:///p/\u00e9.java"},
    };
    for (Object[] c : cases) {
      Query.Symbol s = new Query.Symbol((String) c[0], 6, (String) c[1], (String) c[2], 3, 4, 5, 60);
      String fast = Json.write(s);
      String viaMap = Json.write(new LinkedHashMap<>(s));
      assertEquals(viaMap, fast);
      @SuppressWarnings("unchecked")
      Map<String, Object> back = (Map<String, Object>) Json.parse(fast);
      assertEquals(s, back);
      assertEquals(c[0], back.get("name"));
    }
    // Inside a list, as an answer is sent.
    Query.Symbol s = new Query.Symbol("n", 5, "c", "u", 0, 0, 0, 1);
    assertEquals("[" + Json.write(new LinkedHashMap<>(s)) + "]", Json.write(List.of(s)));
  }
}
