// C# sample 😀
namespace Demo {
  public delegate void Handler(int code);
  public interface IShape { double Area(); }
  public struct Point { public int X; public int Y; }
  public enum Color { Red, Green = 3 }
  public record Person(string Name);
  public class Circle : IShape {
    private double radius = 1.0, éx = 2;
    public Circle(double r) { radius = r; }
    public double Radius { get; set; }
    public double Area() { var result = 3.14 * radius * radius; return result; }
  }
}
