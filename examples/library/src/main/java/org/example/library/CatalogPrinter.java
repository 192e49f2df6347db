package org.example.library;

import org.apache.commons.text.StringSubstitutor;
import org.apache.commons.text.WordUtils;
import java.util.HashMap;
import java.util.Map;

/** One line per book: "Title, by Author (year)". */
public class CatalogPrinter implements Printer {
  private static final String LINE = "${title}, by ${author} (${year})";

  @Override
  public String print(Catalog catalog) {
    StringBuilder out = new StringBuilder();
    for (Book book : catalog.getBooks()) {
      Map<String, Object> values = new HashMap<>();
      values.put("title", WordUtils.capitalizeFully(book.getTitle()));
      values.put("author", book.getAuthor());
      values.put("year", book.getYear());
      out.append(new StringSubstitutor(values).replace(LINE)).append('\n');
    }
    return out.toString();
  }
}
