package io.trelvane.analyzer;

import java.util.ArrayList;
import java.util.List;

/**
 * A query pattern: a qualified name with '*' (any text) and '?' (one character), optionally
 * followed by a parenthesised list of parameter types, where '(*)' means any list. A name without
 * a dot also matches simple names; so does each parameter type without a dot.
 */
final class Pattern {
  final String name;
  final boolean wildcard;
  /** null when the pattern has no parameter list or '(*)'. */
  final List<String> params;
  private final java.util.regex.Pattern nameRe;
  /** The text before the first wildcard: a name that does not start with it cannot match. */
  private final String prefix;
  private final List<java.util.regex.Pattern> paramRes = new ArrayList<>();

  private Pattern(String name, List<String> params) {
    this.name = name;
    this.params = params;
    this.wildcard = name.indexOf('*') >= 0 || name.indexOf('?') >= 0;
    this.nameRe = glob(name);
    int w = 0;
    while (w < name.length() && name.charAt(w) != '*' && name.charAt(w) != '?') w++;
    this.prefix = name.substring(0, w);
    if (params != null) for (String p : params) paramRes.add(glob(p));
  }

  /** Parses a pattern; a malformed one gives IllegalArgumentException with the reason. */
  static Pattern parse(String text) {
    String t = text == null ? "" : text.trim();
    if (t.isEmpty()) throw new IllegalArgumentException("empty query");
    int open = t.indexOf('(');
    if (open < 0) return new Pattern(t, null);
    if (!t.endsWith(")")) throw new IllegalArgumentException("unbalanced parameter list in " + t);
    String name = t.substring(0, open).trim();
    if (name.isEmpty()) throw new IllegalArgumentException("no name before '(' in " + t);
    String inner = t.substring(open + 1, t.length() - 1).trim();
    if (inner.indexOf('(') >= 0 || inner.indexOf(')') >= 0) {
      throw new IllegalArgumentException("nested parentheses in " + t);
    }
    if (inner.equals("*")) return new Pattern(name, null);
    List<String> params = new ArrayList<>();
    if (!inner.isEmpty()) {
      for (String p : splitTopLevel(inner)) params.add(p.trim().replace(" ", ""));
    }
    return new Pattern(name, params);
  }

  // Commas inside type arguments (Map<K,V>) do not split parameters; type arguments are erased.
  private static List<String> splitTopLevel(String s) {
    List<String> out = new ArrayList<>();
    int depth = 0;
    StringBuilder cur = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (c == '<') depth++;
      else if (c == '>') depth--;
      else if (c == ',' && depth == 0) {
        out.add(cur.toString());
        cur.setLength(0);
        continue;
      }
      if (depth == 0 && c != '>') cur.append(c);
    }
    out.add(cur.toString());
    return out;
  }

  static java.util.regex.Pattern glob(String g) {
    StringBuilder re = new StringBuilder();
    for (char c : g.toCharArray()) {
      if (c == '*') re.append(".*");
      else if (c == '?') re.append('.');
      else re.append(java.util.regex.Pattern.quote(String.valueOf(c)));
    }
    return java.util.regex.Pattern.compile(re.toString(), java.util.regex.Pattern.DOTALL);
  }

  boolean hasDot() {
    return name.indexOf('.') >= 0;
  }

  /** Whether a key's name part (no parameters) matches. */
  boolean matchesName(String keyName) {
    if (hasDot() && !keyName.startsWith(prefix)) return false;
    if (nameRe.matcher(keyName).matches()) return true;
    return !hasDot() && nameRe.matcher(Index.simpleOf(keyName)).matches();
  }

  /** Whether a key's parameter list (the text inside parentheses, or null) matches. */
  boolean matchesParams(String keyParams) {
    if (params == null) return true;
    if (keyParams == null) return false;
    List<String> actual = keyParams.isEmpty() ? List.of() : List.of(keyParams.split(",", -1));
    if (actual.size() != params.size()) return false;
    for (int k = 0; k < params.size(); k++) {
      String a = actual.get(k);
      java.util.regex.Pattern re = paramRes.get(k);
      if (re.matcher(a).matches()) continue;
      if (params.get(k).indexOf('.') < 0 && re.matcher(simpleType(a)).matches()) continue;
      return false;
    }
    return true;
  }

  private static String simpleType(String t) {
    return t.substring(t.lastIndexOf('.') + 1);
  }

  /** The parameter text of a key, or null when it has none. */
  static String paramsOf(String key) {
    int p = key.indexOf('(');
    return p < 0 ? null : key.substring(p + 1, key.length() - 1);
  }
}
