package org.example.library;

import org.apache.commons.lang3.StringUtils;
import org.apache.commons.lang3.Validate;

/** One book of the catalogue. */
public class Book {
  private final String title;
  private final String author;
  private final Genre genre;
  private final int year;

  public Book(String title, String author, Genre genre, int year) {
    Validate.notBlank(title, "a book needs a title");
    this.title = StringUtils.normalizeSpace(title);
    this.author = StringUtils.defaultIfBlank(author, "anonymous");
    this.genre = genre;
    this.year = year;
  }

  public String getTitle() {
    return title;
  }

  public String getAuthor() {
    return author;
  }

  public Genre getGenre() {
    return genre;
  }

  public int getYear() {
    return year;
  }

  /** The old short form; {@link CatalogPrinter} writes a better one. */
  @Deprecated
  public String label() {
    return StringUtils.abbreviate(title, 20) + " (" + year + ")";
  }
}
