// Go sample — 😀
package demo

const Limit = 10
const (
	A, B = 1, 2
)
var counter int
var (
	name = "é😀"
)
type Point struct {
	X, Y int
	label string
}
type Shape interface { Area() float64 }
func Add(a, b int) int { return a + b }
func (p *Point) Move(dx int) { p.X += dx }
