package org.example.library;

import static org.junit.Assert.assertEquals;

import org.junit.Test;

public class CatalogPrinterTest {
  @Test
  public void printsOneLinePerBook() {
    Catalog catalog = new Catalog();
    catalog.add(new Book("the  old man and the sea", "Hemingway", Genre.NOVEL, 1952));
    assertEquals("The Old Man And The Sea, by Hemingway (1952)\n",
        new CatalogPrinter().print(catalog));
  }
}
