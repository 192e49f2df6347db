package io.trelvane.analyzer;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.zip.DataFormatException;
import java.util.zip.Inflater;

/**
 * An archive held in memory, read once for both its checksum and its entries: each entry is
 * inflated straight from the archive's bytes into an array of its declared size, without the
 * streams and file reads of a ZipFile per entry. Only the plain layout is handled (no zip64, no
 * encrypted entries, names in UTF-8); of() answers null for anything else and the caller reads
 * the archive with ZipFile instead, which then decides as it always did.
 *
 * Entries come in the order of the central directory, as ZipFile.entries() gives them, and each
 * entry reads as ZipFile.getInputStream would: a damaged one fails alone.
 *
 * Threads: not shared (one Inflater).
 */
final class ArchiveBytes implements AutoCloseable {
  /** Larger archives are streamed from the file (their bytes would weigh on the heap). */
  static final long MAX_IN_MEMORY = 64L << 20;

  private static final int EOCD = 0x06054b50;
  private static final int CEN = 0x02014b50;
  private static final int LOC = 0x04034b50;

  final byte[] bytes;
  final String[] names;
  private final int[] method;
  private final long[] compressed;
  private final long[] size;
  private final long[] local; // offset of the local header, from the start of the bytes
  private final Inflater inflater = new Inflater(true);

  private ArchiveBytes(byte[] bytes, int n) {
    this.bytes = bytes;
    names = new String[n];
    method = new int[n];
    compressed = new long[n];
    size = new long[n];
    local = new long[n];
  }

  /** The archive's entries, or null when its layout is not the plain one this reads. */
  static ArchiveBytes of(byte[] b) {
    int end = findEnd(b);
    if (end < 0) return null;
    int count = u2(b, end + 10);
    long cenSize = u4(b, end + 12);
    long cenOffset = u4(b, end + 16);
    if (count == 0xffff || cenSize == 0xffffffffL || cenOffset == 0xffffffffL) return null; // zip64
    long cenStart = end - cenSize;
    long base = cenStart - cenOffset; // bytes before the archive (a launcher script)
    if (cenStart < 0 || base < 0) return null;
    ArchiveBytes a = new ArchiveBytes(b, count);
    var utf8 = StandardCharsets.UTF_8.newDecoder()
        .onMalformedInput(CodingErrorAction.REPORT)
        .onUnmappableCharacter(CodingErrorAction.REPORT);
    int p = (int) cenStart;
    for (int k = 0; k < count; k++) {
      if (p + 46 > end || s4(b, p) != CEN) return null;
      int flags = u2(b, p + 8);
      int nameLen = u2(b, p + 28), extraLen = u2(b, p + 30), commentLen = u2(b, p + 32);
      long cs = u4(b, p + 20), us = u4(b, p + 24), loc = u4(b, p + 42);
      if (cs == 0xffffffffL || us == 0xffffffffL || loc == 0xffffffffL) return null;
      if ((flags & 1) != 0) return null; // encrypted
      int how = u2(b, p + 10);
      if (how != 0 && how != 8) return null; // a method ZipFile refuses the archive for
      if (p + 46 + nameLen > end) return null;
      try {
        a.names[k] = utf8.decode(ByteBuffer.wrap(b, p + 46, nameLen)).toString();
      } catch (CharacterCodingException e) {
        return null;
      }
      a.method[k] = how;
      a.compressed[k] = cs;
      a.size[k] = us;
      a.local[k] = base + loc;
      p += 46 + nameLen + extraLen + commentLen;
    }
    return a;
  }

  int count() {
    return names.length;
  }

  /** The declared (inflated) size of entry k. */
  long size(int k) {
    return size[k];
  }

  /**
   * The bytes of entry k, at most its declared size (fewer when its data ends first);
   * IOException for a damaged entry or one of an unknown method, as ZipFile reports them.
   */
  byte[] read(int k) throws IOException {
    long loc = local[k];
    if (loc < 0 || loc + 30 > bytes.length || s4(bytes, (int) loc) != LOC) {
      throw new IOException("invalid local header of " + names[k]);
    }
    long data = loc + 30 + u2(bytes, (int) loc + 26) + u2(bytes, (int) loc + 28);
    long cs = compressed[k];
    if (data + cs > bytes.length) throw new IOException("entry data past the end: " + names[k]);
    int declared = (int) Math.min(size[k], Integer.MAX_VALUE - 8);
    int from = (int) data;
    switch (method[k]) {
      case 0 -> {
        int n = (int) Math.min(cs, declared);
        byte[] out = new byte[n];
        System.arraycopy(bytes, from, out, 0, n);
        return out;
      }
      case 8 -> {
        return inflate(from, (int) cs, declared, names[k]);
      }
      default -> throw new IOException("invalid compression method of " + names[k]);
    }
  }

  private byte[] inflate(int from, int length, int declared, String name) throws IOException {
    inflater.reset();
    inflater.setInput(bytes, from, length);
    byte[] out = new byte[declared];
    int n = 0;
    boolean padded = false;
    try {
      while (n < declared) {
        int got = inflater.inflate(out, n, declared - n);
        n += got;
        if (inflater.finished()) break;
        if (got == 0 && inflater.needsInput()) {
          // The stream may want one byte past its data (as ZipFile feeds it); more is damage.
          if (padded) throw new IOException("unexpected end of the data of " + name);
          padded = true;
          inflater.setInput(new byte[1]);
        } else if (got == 0 && inflater.needsDictionary()) {
          throw new IOException("entry " + name + " needs a dictionary");
        }
      }
    } catch (DataFormatException e) {
      throw new IOException("damaged entry " + name + ": " + e.getMessage());
    }
    return n == declared ? out : java.util.Arrays.copyOf(out, n);
  }

  @Override
  public void close() {
    inflater.end();
  }

  /** The end-of-central-directory record: searched backwards over the longest comment. */
  private static int findEnd(byte[] b) {
    int last = b.length - 22;
    int first = Math.max(0, last - 0xffff);
    for (int p = last; p >= first; p--) {
      if (b[p] == 0x50 && s4(b, p) == EOCD && p + 22 + u2(b, p + 20) == b.length) return p;
    }
    return -1;
  }

  private static int u2(byte[] b, int p) {
    return (b[p] & 0xff) | (b[p + 1] & 0xff) << 8;
  }

  private static long u4(byte[] b, int p) {
    return s4(b, p) & 0xffffffffL;
  }

  private static int s4(byte[] b, int p) {
    return (b[p] & 0xff) | (b[p + 1] & 0xff) << 8 | (b[p + 2] & 0xff) << 16 | (b[p + 3] & 0xff) << 24;
  }
}
