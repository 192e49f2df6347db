package io.trelvane.decompiler;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;

/**
 * Moves the lines of a decompiled source so that code lands on the line the class file's line
 * table gives it: blank lines are inserted where the source is longer, and lines are joined
 * (blank ones dropped) where it is shorter. A line that holds code of several source lines is
 * broken before each later one. Where the table goes backwards the most anchors that can stay in
 * order are kept; the others follow their neighbours. Code is never dropped or reordered, a line
 * is never joined after a line comment, and text blocks are left as they are.
 */
final class LineLayout {
  private LineLayout() {}

  /** Code at (row, column) of the text (both 1-based) belongs to the given source line. */
  record Anchor(int row, int column, int line) {}

  /** One output line before placement. */
  private static final class Piece {
    String text;
    int target; // the source line it should land on, or 0
    boolean continues; // starts inside a text block: stays right below the line before it
    boolean endsClosed; // nothing may be appended: ends in a line comment or inside a text block
    boolean blank;

    Piece(String text, int target, boolean continues, boolean endsClosed) {
      this.text = text;
      this.target = target;
      this.continues = continues;
      this.endsClosed = endsClosed;
      this.blank = !continues && text.isBlank();
    }
  }

  static String apply(String text, List<Anchor> anchors) {
    if (anchors.isEmpty()) {
      return text;
    }
    List<Piece> pieces = split(text, anchors);
    int n = pieces.size();
    // forced[i]: piece i must start a row of its own (it cannot share the row before it).
    boolean[] forced = new boolean[n];
    Piece prev = null;
    for (int i = 0; i < n; i++) {
      Piece p = pieces.get(i);
      forced[i] = p.continues || (!p.blank && (prev == null || prev.endsClosed));
      if (!p.blank) {
        prev = p;
      }
    }
    int[] kept = keptAnchors(pieces, forced);
    return place(pieces, forced, kept);
  }

  // ---- breaking lines -----------------------------------------------------------------------

  /** Lexer states at line starts. */
  private static final int CODE = 0;
  private static final int BLOCK_COMMENT = 1;
  private static final int TEXT_BLOCK = 2;

  private static List<Piece> split(String text, List<Anchor> anchors) {
    String[] lines = text.split("\n", -1);
    List<Anchor> sorted = new ArrayList<>(anchors);
    sorted.sort(Comparator.comparingInt(Anchor::row).thenComparingInt(Anchor::column));
    List<Piece> pieces = new ArrayList<>(lines.length + sorted.size());
    int state = CODE;
    int a = 0;
    for (int r = 0; r < lines.length; r++) {
      String line = lines[r];
      int start = state;
      int[] codeAt = new int[line.length() + 1]; // 1 where a break may go: outside tokens
      state = scan(line, state, codeAt);
      int from = a;
      while (a < sorted.size() && sorted.get(a).row() <= r + 1) {
        a++;
      }
      int target = 0;
      int cut = 0;
      boolean first = true;
      for (int k = from; k < a; k++) {
        Anchor an = sorted.get(k);
        if (an.row() != r + 1 || an.line() <= 0) {
          continue;
        }
        if (target == 0) {
          target = an.line();
          continue;
        }
        int col = an.column() - 1;
        if (an.line() > target && col > cut && col < line.length() && codeAt[col] == 1
            && !line.substring(cut, col).isBlank()) {
          String part = first ? line.substring(0, col).stripTrailing()
              : indentOf(line) + line.substring(cut, col).strip();
          pieces.add(new Piece(part, target, first && start == TEXT_BLOCK, false));
          first = false;
          cut = col;
          target = an.line();
        }
      }
      String rest = first ? line : indentOf(line) + line.substring(cut).stripLeading();
      pieces.add(new Piece(rest, target, first && start == TEXT_BLOCK,
          state == TEXT_BLOCK || codeAt[line.length()] == 2));
    }
    return pieces;
  }

  /** The indentation of a continued line: its line's and two levels more. */
  private static String indentOf(String line) {
    int i = 0;
    while (i < line.length() && (line.charAt(i) == ' ' || line.charAt(i) == '\t')) {
      i++;
    }
    return line.substring(0, i) + "        ";
  }

  /**
   * Scans one line from the given state; marks in codeAt the offsets that lie between tokens in
   * code (1), and at the end 2 when the line ends in a line comment. Returns the state after it.
   */
  private static int scan(String s, int state, int[] codeAt) {
    int i = 0;
    int n = s.length();
    while (i < n) {
      char c = s.charAt(i);
      if (state == BLOCK_COMMENT) {
        int end = s.indexOf("*/", i);
        if (end < 0) {
          return BLOCK_COMMENT;
        }
        i = end + 2;
        state = CODE;
      } else if (state == TEXT_BLOCK) {
        int j = i;
        while (j < n && !s.startsWith("\"\"\"", j)) {
          j += s.charAt(j) == '\\' ? 2 : 1;
        }
        if (j >= n) {
          return TEXT_BLOCK;
        }
        i = j + 3;
        state = CODE;
      } else if (c == '/' && i + 1 < n && s.charAt(i + 1) == '/') {
        codeAt[n] = 2;
        return CODE;
      } else if (c == '/' && i + 1 < n && s.charAt(i + 1) == '*') {
        codeAt[i] = 1;
        i += 2;
        state = BLOCK_COMMENT;
      } else if (s.startsWith("\"\"\"", i)) {
        codeAt[i] = 1;
        i += 3;
        state = TEXT_BLOCK;
      } else if (c == '"' || c == '\'') {
        codeAt[i] = 1;
        int j = i + 1;
        while (j < n && s.charAt(j) != c) {
          j += s.charAt(j) == '\\' ? 2 : 1;
        }
        i = Math.min(n, j + 1);
      } else {
        codeAt[i] = 1;
        i++;
      }
    }
    return state;
  }

  // ---- choosing the anchors -----------------------------------------------------------------

  /**
   * The pieces that land on their lines, in order. Piece j can follow piece i on its line when
   * the rows between them hold the pieces that need rows of their own: target(j) - target(i) >=
   * forced(i, j], that is u(j) >= u(i) with u = target - forced pieces up to and including it.
   * The longest non-decreasing run of u is the largest set that fits.
   */
  private static int[] keptAnchors(List<Piece> pieces, boolean[] forced) {
    int n = pieces.size();
    int[] u = new int[n];
    int[] cand = new int[n];
    int m = 0;
    int prefix = 0;
    for (int i = 0; i < n; i++) {
      prefix += forced[i] ? 1 : 0;
      Piece p = pieces.get(i);
      if (p.target > 0 && !p.continues && p.target - prefix >= 0) {
        u[i] = p.target - prefix;
        cand[m++] = i;
      }
    }
    int[] tailIdx = new int[m]; // index into cand of the smallest tail of a run of length k+1
    int[] parent = new int[m];
    int len = 0;
    for (int k = 0; k < m; k++) {
      int v = u[cand[k]];
      int lo = 0;
      int hi = len;
      while (lo < hi) { // first run whose tail is greater than v
        int mid = (lo + hi) >>> 1;
        if (u[cand[tailIdx[mid]]] <= v) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      parent[k] = lo > 0 ? tailIdx[lo - 1] : -1;
      tailIdx[lo] = k;
      if (lo == len) {
        len++;
      }
    }
    int[] kept = new int[len];
    for (int k = len == 0 ? -1 : tailIdx[len - 1], i = len - 1; k >= 0; k = parent[k], i--) {
      kept[i] = cand[k];
    }
    return kept;
  }

  // ---- placing the lines --------------------------------------------------------------------

  /** The rows written so far, and whether the last one accepts more text. */
  private static final class Rows {
    final List<String> rows = new ArrayList<>();
    boolean closed = true;

    void add(String row, boolean endsClosed) {
      rows.add(row);
      closed = endsClosed;
    }

    void append(Piece p) {
      int last = rows.size() - 1;
      String above = rows.get(last);
      rows.set(last, above.isBlank() ? p.text : above.stripTrailing() + " " + p.text.strip());
      closed = p.endsClosed;
    }
  }

  private static String place(List<Piece> pieces, boolean[] forced, int[] kept) {
    Rows out = new Rows();
    int from = 0;
    for (int b : kept) {
      placeUpTo(pieces, forced, from, b, pieces.get(b).target, out);
      from = b + 1;
    }
    for (int i = from; i < pieces.size(); i++) {
      out.add(pieces.get(i).text, pieces.get(i).endsClosed);
    }
    return String.join("\n", out.rows);
  }

  /** Adds pieces from..b so that piece b ends on row target (1-based). */
  private static void placeUpTo(
      List<Piece> pieces, boolean[] forced, int from, int b, int target, Rows out) {
    int count = b - from + 1;
    boolean[] joined = new boolean[count];
    boolean[] dropped = new boolean[count];
    int have = target - out.rows.size(); // rows to add, piece b's included
    int need = count;
    // Shorter than the original: drop blank lines, then join closing braces to the row above,
    // then join the remaining pieces from b upwards.
    for (int k = 0; k < count && need > have; k++) {
      if (pieces.get(from + k).blank) {
        dropped[k] = true;
        need--;
      }
    }
    for (int k = 0; k < count && need > have; k++) {
      Piece p = pieces.get(from + k);
      if (!dropped[k] && p.text.strip().startsWith("}") && canJoin(pieces, from, k, dropped, out)) {
        joined[k] = true;
        need--;
      }
    }
    for (int k = count - 1; k >= 0 && need > have; k--) {
      if (!dropped[k] && !joined[k] && canJoin(pieces, from, k, dropped, out)) {
        joined[k] = true;
        need--;
      }
    }
    int blanks = Math.max(0, have - need);
    // Longer: the blank lines go after what ends the code above (closing braces, the package
    // and imports), right before what leads to piece b.
    int split = 0;
    while (split < count - 1 && isHead(pieces.get(from + split))) {
      split++;
    }
    while (split < count - 1 && pieces.get(from + split).continues) {
      split++;
    }
    for (int k = 0; k < count; k++) {
      Piece p = pieces.get(from + k);
      if (k == split) {
        for (int i = 0; i < blanks; i++) {
          out.add("", false);
        }
      }
      if (dropped[k]) {
        continue;
      }
      if (joined[k]) {
        out.append(p);
      } else {
        out.add(p.text, p.endsClosed);
      }
    }
  }

  /** Whether piece k may go on the row above: there is one, and it accepts more text. */
  private static boolean canJoin(List<Piece> pieces, int from, int k, boolean[] dropped, Rows out) {
    if (pieces.get(from + k).continues) {
      return false;
    }
    for (int j = k - 1; j >= 0; j--) {
      if (!dropped[j]) {
        return !pieces.get(from + j).endsClosed;
      }
    }
    return !out.rows.isEmpty() && !out.closed;
  }

  private static boolean isHead(Piece p) {
    String t = p.text.strip();
    return p.target == 0
        && (t.isEmpty() || t.startsWith("}") || t.startsWith("package ") || t.startsWith("import "));
  }
}
