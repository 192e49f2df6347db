package io.trelvane.analyzer;

import java.io.BufferedOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.zip.CRC32;
import java.util.zip.CheckedOutputStream;

/**
 * An index saved on disk: a fixed header (magic, format version, body length, CRC-32 of the body)
 * and a body of what the caller writes followed by the index. A file that is short, of another
 * version, or whose checksum does not match is refused as a whole, so a reader never trusts part
 * of one. Files are written beside their place and moved over it, so readers see the old or the
 * new file, never a half-written one.
 */
final class IndexFile {
  static final int VERSION = 1;
  private static final byte[] MAGIC = "TRVANIDX".getBytes(StandardCharsets.US_ASCII);
  private static final int HEADER = MAGIC.length + 4 + 8 + 8;

  interface BodyWriter {
    void write(DataOutputStream out) throws IOException;
  }

  static void write(Path file, BodyWriter body) throws IOException {
    Files.createDirectories(file.getParent());
    Path tmp = Files.createTempFile(file.getParent(), file.getFileName().toString(), ".tmp");
    try {
      CRC32 crc = new CRC32();
      long length;
      try (FileChannel ch = FileChannel.open(tmp, StandardOpenOption.WRITE)) {
        ch.position(HEADER);
        OutputStream raw = Channels.newOutputStream(ch);
        DataOutputStream out = new DataOutputStream(
            new BufferedOutputStream(new CheckedOutputStream(nonClosing(raw), crc), 1 << 16));
        body.write(out);
        out.flush();
        length = ch.position() - HEADER;
        ByteBuffer h = ByteBuffer.allocate(HEADER);
        h.put(MAGIC).putInt(VERSION).putLong(length).putLong(crc.getValue()).flip();
        ch.write(h, 0);
        ch.force(false);
      }
      Files.move(tmp, file, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } finally {
      Files.deleteIfExists(tmp);
    }
  }

  /** The body of a valid file; IOException for a missing, short, foreign or damaged one. */
  static ByteBuffer read(Path file) throws IOException {
    byte[] all = Files.readAllBytes(file);
    ByteBuffer b = ByteBuffer.wrap(all);
    if (all.length < HEADER) throw new IOException("short index file");
    byte[] magic = new byte[MAGIC.length];
    b.get(magic);
    if (!java.util.Arrays.equals(magic, MAGIC)) throw new IOException("not an index file");
    int version = b.getInt();
    if (version != VERSION) throw new IOException("index format " + version + ", not " + VERSION);
    long length = b.getLong();
    long sum = b.getLong();
    if (length != all.length - HEADER) throw new IOException("index file of the wrong length");
    CRC32 crc = new CRC32();
    crc.update(all, HEADER, all.length - HEADER);
    if (crc.getValue() != sum) throw new IOException("index file checksum mismatch");
    return ByteBuffer.wrap(all, HEADER, all.length - HEADER).slice();
  }

  private static OutputStream nonClosing(OutputStream o) {
    return new java.io.FilterOutputStream(o) {
      @Override
      public void write(byte[] b, int off, int len) throws IOException {
        out.write(b, off, len);
      }

      @Override
      public void close() throws IOException {
        flush();
      }
    };
  }
}
