package io.trelvane.analyzer;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;
import org.junit.Test;

/**
 * The archive read from memory gives what ZipFile gives: the same entries in the same order,
 * the same bytes for each, the same failure for a damaged entry; a layout it does not read is
 * left to ZipFile (null).
 */
public class ArchiveBytesTest {
  private static byte[] zip(boolean stored, String... namesAndTexts) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (ZipOutputStream z = new ZipOutputStream(out)) {
      for (int k = 0; k + 1 < namesAndTexts.length; k += 2) {
        byte[] data = namesAndTexts[k + 1].getBytes(java.nio.charset.StandardCharsets.UTF_8);
        ZipEntry e = new ZipEntry(namesAndTexts[k]);
        if (stored) {
          CRC32 crc = new CRC32();
          crc.update(data);
          e.setMethod(ZipEntry.STORED);
          e.setSize(data.length);
          e.setCompressedSize(data.length);
          e.setCrc(crc.getValue());
        }
        z.putNextEntry(e);
        z.write(data);
        z.closeEntry();
      }
    }
    return out.toByteArray();
  }

  /** Each entry as ZipFile reads it: its name, then its bytes or the failure's class. */
  private static List<Object> viaZipFile(byte[] archive) throws IOException {
    Path f = Files.createTempFile("archive", ".jar");
    try {
      Files.write(f, archive);
      List<Object> out = new ArrayList<>();
      try (ZipFile z = new ZipFile(f.toFile())) {
        var en = z.entries();
        while (en.hasMoreElements()) {
          ZipEntry e = en.nextElement();
          out.add(e.getName());
          try (InputStream in = z.getInputStream(e)) {
            out.add(Arrays.toString(ArchiveIndex.readClass(in, e.getSize())));
          } catch (IOException x) {
            out.add("failed");
          }
        }
      }
      return out;
    } finally {
      Files.delete(f);
    }
  }

  private static List<Object> viaMemory(byte[] archive) {
    ArchiveBytes a = ArchiveBytes.of(archive);
    assertNotNull(a);
    List<Object> out = new ArrayList<>();
    try (a) {
      for (int k = 0; k < a.count(); k++) {
        out.add(a.names[k]);
        try {
          out.add(Arrays.toString(a.read(k)));
        } catch (IOException x) {
          out.add("failed");
        }
      }
    }
    return out;
  }

  private static String big() {
    StringBuilder s = new StringBuilder();
    for (int k = 0; k < 20000; k++) s.append("line ").append(k % 97).append('\n');
    return s.toString();
  }

  private static int indexOf(byte[] b, byte[] what, int from) {
    outer:
    for (int i = from; i + what.length <= b.length; i++) {
      for (int j = 0; j < what.length; j++) if (b[i + j] != what[j]) continue outer;
      return i;
    }
    return -1;
  }

  @Test
  public void readsWhatZipFileReads() throws Exception {
    byte[] deflated = zip(false, "a/A.class", "first", "dir/", "", "b/B.class", big(), "é/C.class", "x");
    byte[] stored = zip(true, "a/A.class", "stored bytes", "b/B.class", big());
    // A launcher script before the archive: offsets count from the archive's own start.
    byte[] script = "#!/bin/sh\nexec java -jar \"$0\"\n".getBytes();
    byte[] prefixed = new byte[script.length + deflated.length];
    System.arraycopy(script, 0, prefixed, 0, script.length);
    System.arraycopy(deflated, 0, prefixed, script.length, deflated.length);
    // An entry whose data is damaged fails alone.
    byte[] damaged = deflated.clone();
    int data = indexOf(damaged, "b/B.class".getBytes(), 0) + "b/B.class".length();
    for (int k = data; k < data + 40; k++) damaged[k] = (byte) 0xff;
    // A declared size above the data: what the data holds, as ZipFile reads it.
    byte[] oversized = deflated.clone();
    int cen2 = indexOf(oversized, new byte[] {0x50, 0x4b, 0x01, 0x02}, 0);
    oversized[cen2 + 24] += 5;
    Object[][] table = {
        {"deflated", deflated}, {"stored", stored}, {"after a script", prefixed},
        {"damaged entry", damaged}, {"size above data", oversized},
    };
    for (Object[] row : table) {
      byte[] archive = (byte[]) row[1];
      assertEquals((String) row[0], viaZipFile(archive), viaMemory(archive));
    }
    assertEquals("failed", viaMemory(damaged).get(5));
  }

  @Test
  public void readsWholeFilesOfEverySize() throws Exception {
    // Files are read in pieces: sizes around and across the pieces' bounds.
    Path f = Files.createTempFile("archive", ".bin");
    try {
      for (int size : new int[] {0, 1, (1 << 18) - 1, 1 << 18, (1 << 18) + 1, 3 * (1 << 18) + 7}) {
        byte[] want = new byte[size];
        new java.util.Random(size).nextBytes(want);
        Files.write(f, want);
        assertArrayEquals("size " + size, want, Dependencies.readAll(f));
      }
    } finally {
      Files.delete(f);
    }
  }

  @Test
  public void leavesOtherLayoutsToZipFile() throws Exception {
    byte[] ok = zip(false, "a/A.class", "x");
    byte[] encrypted = ok.clone();
    int cen = indexOf(encrypted, new byte[] {0x50, 0x4b, 0x01, 0x02}, 0);
    encrypted[cen + 8] |= 1;
    byte[] zip64 = ok.clone();
    int end = indexOf(zip64, new byte[] {0x50, 0x4b, 0x05, 0x06}, 0);
    zip64[end + 16] = zip64[end + 17] = zip64[end + 18] = zip64[end + 19] = (byte) 0xff;
    byte[] badName = ok.clone();
    badName[cen + 46] = (byte) 0xc3; // a lone lead byte: no UTF-8
    byte[] method = ok.clone();
    method[cen + 10] = 99; // a compression method ZipFile refuses the archive for
    byte[] truncated = Arrays.copyOf(ok, ok.length - 30);
    for (byte[] b : new byte[][] {encrypted, zip64, badName, method, truncated, new byte[0], "PK".getBytes()}) {
      assertNull(ArchiveBytes.of(b));
    }
  }

  @Test
  public void indexFromMemoryIsTheIndexFromTheFile() throws Exception {
    // Every Debian jar the other tests use, read both ways: the same classes and tokens.
    for (String jar : List.of("/usr/share/java/commons-lang3.jar", "/usr/share/java/asm.jar")) {
      Path p = Path.of(jar);
      if (!Files.isRegularFile(p)) continue;
      ArchiveIndex fromFile = ArchiveIndex.build(p, "x", Log.none());
      ArchiveIndex fromMemory;
      try (ArchiveBytes a = ArchiveBytes.of(Files.readAllBytes(p))) {
        assertNotNull(jar, a);
        fromMemory = ArchiveIndex.build(a, p, "x", Log.none());
      }
      ByteArrayOutputStream x = new ByteArrayOutputStream(), y = new ByteArrayOutputStream();
      fromFile.write(new java.io.DataOutputStream(x));
      fromMemory.write(new java.io.DataOutputStream(y));
      assertArrayEquals(jar, x.toByteArray(), y.toByteArray());
    }
  }
}
