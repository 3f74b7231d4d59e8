<html><body>
<?php
// PHP sample 😀
const TOP = 1, OTHER = 2;
interface Shape { public function area(); }
trait Greets { public function hello() { return "hi"; } }
enum Suit { case Hearts; }
class Circle implements Shape {
  const PI = 3.14;
  public function area() { return self::PI; }
}
function helper($x) { return $x * 2; }
?>
</body></html>
