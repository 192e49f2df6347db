package org.example.library;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileReader;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import org.apache.commons.lang3.StringUtils;

/** The books of the library, read from a file of "title;author;genre;year" lines. */
public class Catalog {
  private final List<Book> books = new ArrayList<>();

  public static Catalog load(String path) throws IOException {
    Catalog catalog = new Catalog();
    File file = new File(path);
    try (BufferedReader in = new BufferedReader(new FileReader(file))) {
      String line;
      while ((line = in.readLine()) != null) {
        if (StringUtils.isBlank(line)) {
          continue;
        }
        String[] parts = StringUtils.split(line, ';');
        catalog.add(new Book(parts[0], parts[1], Genre.valueOf(parts[2]), Integer.parseInt(parts[3])));
      }
    }
    return catalog;
  }

  public void add(Book book) {
    books.add(book);
  }

  public List<Book> getBooks() {
    return books;
  }
}
