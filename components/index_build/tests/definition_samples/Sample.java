// Java sample 😀
package demo;
@interface Marker { String value(); }
interface Shape { double area(); }
enum Color { RED, GREEN, BLUE }
record Pair(int a, int b) {}
public class Sample implements Shape {
  private int count = 0, total;
  static final String NAME = "é😀";
  public Sample() { count = 1; }
  public double area() { int local = 2; return local; }
  class Inner { int x; }
}
