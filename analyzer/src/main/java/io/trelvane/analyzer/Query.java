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
    Map<Integer, String> matchedName = new HashMap<>(); // entry -> name that matched
    BitSet seen = new BitSet();
    List<Integer> order = new ArrayList<>();
    List<Integer> keys = new ArrayList<>();
    if (!pattern.wildcard) {
      Index.IntList l = index.keysNamed(pattern.name);
      if (l != null) for (int k = 0; k < l.n; k++) keys.add(l.a[k]);
      if (!pattern.hasDot()) {
        Index.IntList s = index.keysWithSimpleName(pattern.name);
        if (s != null) for (int k = 0; k < s.n; k++) if (!keys.contains(s.a[k])) keys.add(s.a[k]);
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
    }
    for (int id : keys) {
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
        matchedName.put(e, Index.nameOf(key));
      }
      if (cancelled.getAsBoolean()) throw new Cancelled();
    }
    order.sort((a, b) -> {
      int c = Integer.compare(index.file[a], index.file[b]);
      if (c != 0) return c;
      c = Integer.compare(index.startLine[a], index.startLine[b]);
      if (c != 0) return c;
      c = Integer.compare(index.startCol[a], index.startCol[b]);
      return c != 0 ? c : Integer.compare(index.kind[a], index.kind[b]);
    });
    List<Object> out = new ArrayList<>();
    for (int e : order) {
      Index.FileInfo f = index.files.get(index.file[e]);
      if (!included(f.path)) continue;
      if (annotationPattern != null && !annotated(index, e)) continue;
      out.add(Json.obj("name", matchedName.get(e), "kind", (long) index.symbolKind[e],
          "containerName", index.string(index.container[e]),
          "location", Json.obj("uri", f.uri, "range", Json.obj(
              "start", Json.obj("line", (long) index.startLine[e], "character", (long) index.startCol[e]),
              "end", Json.obj("line", (long) index.endLine[e], "character", (long) index.endCol[e])))));
    }
    return out;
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
