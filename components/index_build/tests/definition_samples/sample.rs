// Rust sample 😀
const LIMIT: u32 = 10;
static mut COUNTER: u32 = 0;
type Id = u64;
struct Point { x: i32, y: i32 }
union Raw { a: u32, b: f32 }
enum Shape { Circle(f64), Square { side: f64 } }
trait Area { fn area(&self) -> f64; }
mod inner { pub fn nested() {} }
macro_rules! square { ($x:expr) => { $x * $x }; }
impl Area for Point { fn area(&self) -> f64 { let é = 0.0; é } }
fn main() { let s = "é😀"; println!("{}", s); }
