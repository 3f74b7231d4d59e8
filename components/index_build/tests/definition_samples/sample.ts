// TypeScript sample 😀
declare function external(x: number): void;
export function add(a: number, b: number): number { const sum = a + b; return sum; }
function* gen() { yield 1; }
interface Shape { area(): number; readonly name: string; }
type Id = string | number;
enum Color { Red, Green }
namespace Outer { export const inner = 1; }
abstract class Base { abstract draw(): void; }
class Widget extends Base implements Shape {
  name = "é😀";
  private size: number = 3;
  draw() {}
  area() { return 1; }
}
let counter = 0;
