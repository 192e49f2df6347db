package org.example.library;

/** The shelves of the library. */
public enum Genre {
  NOVEL,
  POETRY,
  HISTORY,
  SCIENCE
}
