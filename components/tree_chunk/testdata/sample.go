package main

import (
	"fmt"
	"strings"
)

// Greeter says hello.
type Greeter struct {
	Name string
}

func (g *Greeter) Greet(other string) string {
	return fmt.Sprintf("hello %s from %s", other, g.Name)
}

type Speaker interface {
	Greet(string) string
}

func main() {
	var s Speaker = &Greeter{Name: "go"}
	for i := 0; i < 2; i++ {
		fmt.Println(strings.ToUpper(s.Greet("you")))
	}
	go func() {}()
}
