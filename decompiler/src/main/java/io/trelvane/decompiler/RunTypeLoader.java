package io.trelvane.decompiler;

import com.strobel.assembler.metadata.Buffer;
import com.strobel.assembler.metadata.ITypeLoader;
import java.io.IOException;
import java.io.InputStream;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReference;
import java.net.URI;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The one type loader of a run: the classes given to decompile first, then the package roots of
 * class directories (so a class in com/ finds its neighbours in org/), then the JDK's own classes
 * from the runtime image. Immutable after construction, so any number of threads may load at
 * once.
 */
final class RunTypeLoader implements ITypeLoader {
  /** Where one class's bytes come from. */
  interface ClassBytes {
    byte[] read() throws IOException;
  }

  private final Map<String, ClassBytes> classes;
  private final List<Path> roots;
  private final FileSystem jrt;
  private final Map<String, String> moduleOfPackage = new HashMap<>();

  RunTypeLoader(Map<String, ClassBytes> classes, List<Path> roots) {
    this.classes = Map.copyOf(classes);
    this.roots = List.copyOf(roots);
    FileSystem fs = null;
    try {
      fs = FileSystems.getFileSystem(URI.create("jrt:/"));
      for (ModuleReference m : ModuleFinder.ofSystem().findAll()) {
        ModuleDescriptor d = m.descriptor();
        for (String p : d.packages()) {
          moduleOfPackage.putIfAbsent(p.replace('.', '/'), d.name());
        }
      }
    } catch (RuntimeException e) {
      // No runtime image (an exploded JDK): the JDK's types stay unresolved; procyon copes.
      fs = null;
    }
    this.jrt = fs;
  }

  @Override
  public boolean tryLoadType(String internalName, Buffer buffer) {
    try {
      byte[] b = load(internalName);
      if (b == null) {
        return false;
      }
      buffer.reset(b.length);
      System.arraycopy(b, 0, buffer.array(), 0, b.length);
      buffer.position(0);
      return true;
    } catch (IOException | RuntimeException e) {
      return false;
    }
  }

  private byte[] load(String name) throws IOException {
    ClassBytes given = classes.get(name);
    if (given != null) {
      return given.read();
    }
    if (!ClassFiles.isPlainInternalName(name)) {
      return null;
    }
    for (Path root : roots) {
      Path f = root.resolve(name + ".class");
      if (Files.isRegularFile(f)) {
        try (InputStream in = Files.newInputStream(f)) {
          return ClassFiles.readClass(in);
        }
      }
    }
    return loadJdk(name);
  }

  private byte[] loadJdk(String name) throws IOException {
    if (jrt == null) {
      return null;
    }
    int slash = name.lastIndexOf('/');
    String module = moduleOfPackage.get(slash < 0 ? "" : name.substring(0, slash));
    if (module == null) {
      return null;
    }
    Path f = jrt.getPath("/modules", module, name + ".class");
    if (!Files.isRegularFile(f)) {
      return null;
    }
    return Files.readAllBytes(f);
  }
}
