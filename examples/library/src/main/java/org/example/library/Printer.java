package org.example.library;

/** Writes a catalogue for people to read. */
public interface Printer {
  String print(Catalog catalog);
}
