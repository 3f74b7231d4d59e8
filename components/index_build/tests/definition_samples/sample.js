// JavaScript sample 😀
const limit = 10, other = 'é';
let counter;
function add(a, b) { const sum = a + b; return sum; }
function* gen() { yield 1; }
class Widget {
  size = 3;
  #hidden = 1;
  constructor() { this.x = 1; }
  draw() { var 😀 = 1; }
  static create() { return new Widget(); }
}
const arrow = () => { let inner = 2; };
var { a, b } = obj;
