package io.trelvane.decompiler;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;

/** Small helpers over raw class files. */
final class ClassFiles {
  /** Larger class files are refused: the JVM itself would not load one this big. */
  static final int MAX_CLASS_FILE_BYTES = 32 << 20;

  private ClassFiles() {}

  /** The class's internal name (a/b/C) from its constant pool, or null when malformed. */
  static String internalName(byte[] b) {
    try {
      DataInputStream in = new DataInputStream(new ByteArrayInputStream(b));
      if (in.readInt() != 0xCAFEBABE) {
        return null;
      }
      in.readUnsignedShort(); // minor
      in.readUnsignedShort(); // major
      int count = in.readUnsignedShort();
      String[] utf8 = new String[count];
      int[] classNameIndex = new int[count];
      for (int i = 1; i < count; i++) {
        int tag = in.readUnsignedByte();
        switch (tag) {
          case 1:
            utf8[i] = in.readUTF();
            break;
          case 7:
            classNameIndex[i] = in.readUnsignedShort();
            break;
          case 8: case 16: case 19: case 20:
            in.readUnsignedShort();
            break;
          case 15:
            in.readUnsignedByte();
            in.readUnsignedShort();
            break;
          case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
            in.readInt();
            break;
          case 5: case 6:
            in.readLong();
            i++; // takes two slots
            break;
          default:
            return null;
        }
      }
      in.readUnsignedShort(); // access flags
      int thisClass = in.readUnsignedShort();
      if (thisClass <= 0 || thisClass >= count) {
        return null;
      }
      int nameIndex = classNameIndex[thisClass];
      if (nameIndex <= 0 || nameIndex >= count) {
        return null;
      }
      return utf8[nameIndex];
    } catch (IOException | RuntimeException e) {
      return null;
    }
  }

  /** Every byte of in, refusing more than MAX_CLASS_FILE_BYTES. */
  static byte[] readClass(InputStream in) throws IOException {
    byte[] b = in.readNBytes(MAX_CLASS_FILE_BYTES + 1);
    if (b.length > MAX_CLASS_FILE_BYTES) {
      throw new IOException("class file larger than " + MAX_CLASS_FILE_BYTES + " bytes");
    }
    return b;
  }

  /**
   * Whether an internal name names a file below a root and nothing else: no empty, "." or ".."
   * segment, no backslash, no leading slash. Names come from the classes being decompiled.
   */
  static boolean isPlainInternalName(String name) {
    if (name.isEmpty() || name.indexOf('\\') >= 0 || name.indexOf('\0') >= 0) {
      return false;
    }
    for (String seg : name.split("/", -1)) {
      if (seg.isEmpty() || seg.equals(".") || seg.equals("..")) {
        return false;
      }
    }
    return true;
  }
}
