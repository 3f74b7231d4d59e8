package demo;

import java.util.ArrayList;
import java.util.List;

/** A small Java class. */
public class Sample<T extends Comparable<T>> {
  private final List<T> items = new ArrayList<>();

  @Override
  public String toString() {
    return "Sample" + items;
  }

  public T max() {
    T best = null;
    for (T item : items) {
      if (best == null || item.compareTo(best) > 0) {
        best = item;
      }
    }
    return best;
  }

  interface Visitor<R> {
    R visit(Object o);
  }

  enum Color { RED, GREEN }
}
