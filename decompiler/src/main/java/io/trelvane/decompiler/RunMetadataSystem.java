package io.trelvane.decompiler;

import com.strobel.assembler.metadata.IResolverFrame;
import com.strobel.assembler.metadata.MetadataResolver;
import com.strobel.assembler.metadata.MetadataSystem;
import com.strobel.assembler.metadata.TypeDefinition;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.Stack;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The metadata system of a run, shared by every worker thread, so that each type (the JDK's
 * included) is read once per run.
 *
 * <p>Procyon's resolver is written for one thread: while it reads a class it keeps the
 * definitions in progress on a stack of frames that every lookup consults first. Shared between
 * threads, a lookup on one thread finds the half-read class of another (an outer class without
 * its members yet). Here the frames are per thread, reading runs under one lock, and a class
 * becomes visible to other threads only once the outermost read that brought it in is complete.
 */
final class RunMetadataSystem extends MetadataSystem {
  private final Map<String, TypeDefinition> resolved = new ConcurrentHashMap<>();
  private final Set<String> failed = ConcurrentHashMap.newKeySet();
  private final ReentrantLock readLock = new ReentrantLock();
  private final ThreadLocal<List<Map.Entry<String, TypeDefinition>>> pending =
      ThreadLocal.withInitial(ArrayList::new);
  private final boolean threadSafe;

  RunMetadataSystem(RunTypeLoader loader) {
    super(loader);
    threadSafe = installThreadFrames(this);
  }

  /** Whether more than one thread may use this system; false when the frames stay shared. */
  boolean isThreadSafe() {
    return threadSafe;
  }

  @Override
  protected TypeDefinition resolveType(String descriptor, boolean mightBePrimitive) {
    TypeDefinition t = resolved.get(descriptor);
    if (t != null) {
      return t;
    }
    if (failed.contains(descriptor)) {
      return null; // a missing type is asked for again and again
    }
    readLock.lock();
    try {
      t = super.resolveType(descriptor, mightBePrimitive);
      if (t == null) {
        failed.add(descriptor);
      } else {
        pending.get().add(Map.entry(descriptor, t));
      }
    } finally {
      if (readLock.getHoldCount() == 1) {
        List<Map.Entry<String, TypeDefinition>> done = pending.get();
        for (Map.Entry<String, TypeDefinition> e : done) {
          resolved.putIfAbsent(e.getKey(), e.getValue());
        }
        done.clear();
      }
      readLock.unlock();
    }
    return t;
  }

  /** Gives the resolver a frame stack per thread; false when procyon's layout is not known. */
  private static boolean installThreadFrames(MetadataResolver resolver) {
    try {
      Field f = MetadataResolver.class.getDeclaredField("_frames");
      f.setAccessible(true);
      if (!f.getType().isAssignableFrom(ThreadFrames.class)) {
        return false;
      }
      f.set(resolver, new ThreadFrames());
      return true;
    } catch (ReflectiveOperationException | RuntimeException e) {
      return false;
    }
  }

  /** A Stack whose contents belong to the calling thread. */
  @SuppressWarnings("serial")
  private static final class ThreadFrames extends Stack<IResolverFrame> {
    private final transient ThreadLocal<ArrayList<IResolverFrame>> frames =
        ThreadLocal.withInitial(ArrayList::new);

    @Override
    public IResolverFrame push(IResolverFrame item) {
      frames.get().add(item);
      return item;
    }

    @Override
    public IResolverFrame pop() {
      ArrayList<IResolverFrame> l = frames.get();
      if (l.isEmpty()) {
        throw new java.util.EmptyStackException();
      }
      return l.remove(l.size() - 1);
    }

    @Override
    public IResolverFrame peek() {
      ArrayList<IResolverFrame> l = frames.get();
      if (l.isEmpty()) {
        throw new java.util.EmptyStackException();
      }
      return l.get(l.size() - 1);
    }

    @Override
    public boolean empty() {
      return frames.get().isEmpty();
    }

    @Override
    public boolean isEmpty() {
      return frames.get().isEmpty();
    }

    @Override
    public int size() {
      return frames.get().size();
    }

    @Override
    public IResolverFrame get(int index) {
      return frames.get().get(index);
    }

    @Override
    public IResolverFrame elementAt(int index) {
      return frames.get().get(index);
    }

    @Override
    public boolean equals(Object o) {
      return o == this;
    }

    @Override
    public int hashCode() {
      return System.identityHashCode(this);
    }
  }
}
