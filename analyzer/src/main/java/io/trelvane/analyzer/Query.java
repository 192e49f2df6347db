package io.trelvane.analyzer;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.BitSet;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.BooleanSupplier;

/** One rule-entry query answered from the index. */
final class Query {
  /** A query that cannot be answered as asked (JSON-RPC invalid params). */
  static final class BadQuery extends RuntimeException {
    BadQuery(String msg) {
      super(msg);
    }
  }

  /** The query was cancelled by the client. */
  static final class Cancelled extends RuntimeException {
    Cancelled() {
      super("cancelled");
    }
  }

  record Element(String name, java.util.regex.Pattern value) {}

  final Pattern pattern;
  final int location;
  final Pattern annotationPattern; // null without annotationQuery
  final List<Element> elements = new ArrayList<>();
  final List<Path> includedPaths = new ArrayList<>();
  /** Which dependency archives the query searches besides the project's sources. */
  final Dependencies.Scope scope;

  Query(Map<String, Object> args, Path root) {
    Object q = args.get("query");
    if (!(q instanceof String qs) || qs.isBlank()) throw new BadQuery("missing query");
    try {
      pattern = Pattern.parse(qs);
    } catch (IllegalArgumentException e) {
      throw new BadQuery("bad query: " + e.getMessage());
    }
    Object loc = args.getOrDefault("location", "0");
    try {
      location = Integer.parseInt(String.valueOf(loc instanceof Double d ? d.longValue() : loc).trim());
    } catch (NumberFormatException e) {
      throw new BadQuery("bad location: " + loc);
    }
    if (location < 0 || location > 14) throw new BadQuery("unknown location " + location);
    Object aq = args.get("annotationQuery");
    if (aq instanceof Map<?, ?> m) {
      Object ap = m.get("pattern");
      if (!(ap instanceof String aps) || aps.isBlank()) {
        throw new BadQuery("annotationQuery without pattern");
      }
      try {
        annotationPattern = Pattern.parse(aps);
      } catch (IllegalArgumentException e) {
        throw new BadQuery("bad annotation pattern: " + e.getMessage());
      }
      if (m.get("elements") instanceof List<?> els) {
        for (Object o : els) {
          if (!(o instanceof Map<?, ?> em) || !(em.get("name") instanceof String n)) {
            throw new BadQuery("annotation element without name");
          }
          String value = em.get("value") == null ? ".*" : String.valueOf(em.get("value"));
          try {
            elements.add(new Element(n, java.util.regex.Pattern.compile(value)));
          } catch (java.util.regex.PatternSyntaxException e) {
            throw new BadQuery("bad annotation element value " + value + ": " + e.getDescription());
          }
        }
      }
    } else if (aq != null) {
      throw new BadQuery("annotationQuery is not an object");
    } else {
      annotationPattern = null;
    }
    // Dependency archives are searched only when asked for: "full" mode.
    Object mode = args.get("analysisMode");
    Object oss = args.get("includeOpenSourceLibraries");
    boolean includeOss = !(oss instanceof Boolean b) || b;
    if (oss instanceof String os) includeOss = !os.equalsIgnoreCase("false");
    scope = new Dependencies.Scope(mode instanceof String m ? m : "", includeOss,
        args.get("mavenLocalRepo") instanceof String r ? r : "",
        args.get("mavenIndexPath") instanceof String ip ? ip : "");
    if (args.get("includedPaths") instanceof List<?> l) {
      for (Object o : l) {
        if (o == null || String.valueOf(o).isBlank()) continue;
        String s = String.valueOf(o);
        Path p = s.startsWith("file:") ? Path.of(java.net.URI.create(s)) : Path.of(s);
        includedPaths.add((p.isAbsolute() ? p : root.resolve(p)).normalize());
      }
    }
  }

  /** Runs the query; the caller holds the index's read lock. */
  List<Object> run(Index index, BooleanSupplier cancelled) {
    // Matching keys first (few distinct names), then their entries.
    Index.IntList keys = new Index.IntList();
    if (!pattern.wildcard) {
      Index.IntList l = index.keysNamed(pattern.name);
      if (l != null) for (int k = 0; k < l.n; k++) keys.add(l.a[k]);
      if (index.byFileOrder()) index.sortByFirstEntry(keys);
      if (!pattern.hasDot()) {
        Index.IntList s = index.keysWithSimpleName(pattern.name);
        if (s != null) {
          Index.IntList more = new Index.IntList();
          for (int k = 0; k < s.n; k++) if (!keys.contains(s.a[k])) more.add(s.a[k]);
          if (index.byFileOrder()) index.sortByFirstEntry(more);
          for (int k = 0; k < more.n; k++) keys.add(more.a[k]);
        }
      }
    } else {
      // Distinct names (no parameter lists) are fewer than keys: match those, then take their keys.
      int k = 0;
      for (Map.Entry<String, Index.IntList> e : index.names()) {
        if ((++k & 1023) == 0 && cancelled.getAsBoolean()) throw new Cancelled();
        if (!pattern.matchesName(e.getKey())) continue;
        Index.IntList l = e.getValue();
        for (int j = 0; j < l.n; j++) keys.add(l.a[j]);
      }
      // An entry is reported under the first of its keys that matches: not in hash order, so
      // the answer does not depend on what else the index holds.
      index.sortByFirstEntry(keys);
    }
    // Each entry once, with the key that matched it first.
    BitSet seen = new BitSet();
    Index.IntList order = new Index.IntList();
    Index.IntList matchedKey = new Index.IntList();
    for (int i = 0; i < keys.n; i++) {
      int id = keys.a[i];
      String key = index.string(id);
      if (!pattern.matchesParams(Pattern.paramsOf(key))) continue;
      Index.IntList p = index.postings(id);
      if (p == null) continue;
      for (int k = 0; k < p.n; k++) {
        int e = p.a[k];
        if (seen.get(e) || index.file[e] < 0) continue;
        if (location != 0 && index.kind[e] != location) continue;
        seen.set(e);
        order.add(e);
        matchedKey.add(id);
      }
      if (cancelled.getAsBoolean()) throw new Cancelled();
    }
    // By file, line, column, kind: sorted as indexes into order.
    Integer[] rank = new Integer[order.n];
    for (int k = 0; k < rank.length; k++) rank[k] = k;
    int[] es = order.a;
    int[] fileOrder = new int[order.n];
    for (int k = 0; k < order.n; k++) fileOrder[k] = index.files.get(index.file[es[k]]).order;
    java.util.Arrays.sort(rank, (x, y) -> {
      int a = es[x], b = es[y];
      int c = Integer.compare(fileOrder[x], fileOrder[y]);
      if (c != 0) return c;
      c = Integer.compare(index.startLine[a], index.startLine[b]);
      if (c != 0) return c;
      c = Integer.compare(index.startCol[a], index.startCol[b]);
      return c != 0 ? c : Integer.compare(index.kind[a], index.kind[b]);
    });
    List<Object> out = new ArrayList<>(rank.length);
    Map<Integer, String> names = new HashMap<>();
    for (int r : rank) {
      int e = es[r];
      Index.FileInfo f = index.files.get(index.file[e]);
      if (!included(f.path)) continue;
      if (annotationPattern != null && !annotated(index, e)) continue;
      String name = names.computeIfAbsent(matchedKey.a[r], id -> Index.nameOf(index.string(id)));
      out.add(new Symbol(name, index.symbolKind[e], index.string(index.container[e]), f.uri,
          index.startLine[e], index.startCol[e], index.endLine[e], index.endCol[e]));
    }
    return out;
  }

  /**
   * One answer (an LSP WorkspaceSymbol): compact, written straight to JSON, and readable as the
   * map of that JSON.
   */
  static final class Symbol extends java.util.AbstractMap<String, Object> implements Json.Writable {
    final String name;
    final int kind;
    final String container;
    final String uri;
    final int startLine, startCol, endLine, endCol;
    private Map<String, Object> map;

    Symbol(String name, int kind, String container, String uri, int startLine, int startCol,
        int endLine, int endCol) {
      this.name = name;
      this.kind = kind;
      this.container = container;
      this.uri = uri;
      this.startLine = startLine;
      this.startCol = startCol;
      this.endLine = endLine;
      this.endCol = endCol;
    }

    @Override
    public void writeTo(StringBuilder b) {
      b.append("{\"name\":");
      Json.quote(b, name);
      b.append(",\"kind\":").append(kind).append(",\"containerName\":");
      Json.quote(b, container);
      b.append(",\"location\":{\"uri\":");
      Json.quote(b, uri);
      b.append(",\"range\":{\"start\":{\"line\":").append(startLine)
          .append(",\"character\":").append(startCol)
          .append("},\"end\":{\"line\":").append(endLine)
          .append(",\"character\":").append(endCol).append("}}}}");
    }

    @Override
    public java.util.Set<Map.Entry<String, Object>> entrySet() {
      if (map == null) {
        map = Json.obj("name", name, "kind", (long) kind, "containerName", container,
            "location", Json.obj("uri", uri, "range", Json.obj(
                "start", Json.obj("line", (long) startLine, "character", (long) startCol),
                "end", Json.obj("line", (long) endLine, "character", (long) endCol))));
      }
      return map.entrySet();
    }
  }

  private boolean included(Path p) {
    if (includedPaths.isEmpty()) return true;
    for (Path inc : includedPaths) if (p.startsWith(inc)) return true;
    return false;
  }

  // For annotation entries the annotation itself must carry the elements; for the others the
  // declaration holding the match must carry a matching annotation with them.
  private boolean annotated(Index index, int e) {
    int h = index.holder[e];
    if (h < 0) return false;
    for (Index.Annotation a : index.holders.get(h)) {
      if (!annotationPattern.matchesName(a.type())) continue;
      if (elementsMatch(a)) return true;
    }
    return false;
  }

  private boolean elementsMatch(Index.Annotation a) {
    for (Element want : elements) {
      boolean ok = false;
      for (int k = 0; k < a.names().length && !ok; k++) {
        if (!a.names()[k].equals(want.name())) continue;
        for (String v : a.values()[k]) {
          if (want.value().matcher(v).matches()) {
            ok = true;
            break;
          }
        }
      }
      if (!ok) return false;
    }
    return true;
  }
}
