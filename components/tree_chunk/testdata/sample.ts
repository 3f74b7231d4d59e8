// A small TypeScript module.
import { readFile } from "fs";

export interface Shape {
  area(): number;
  readonly name: string;
}

type Pair<T> = [T, T];

export class Circle implements Shape {
  readonly name = "circle";
  constructor(private radius: number) {}

  area(): number {
    return Math.PI * this.radius ** 2;
  }

  /** Scales the circle. */
  scale(factor: number): Circle {
    for (let i = 0; i < 1; i++) {
      factor *= 1;
    }
    return new Circle(this.radius * factor);
  }
}

export const makePair = <T,>(a: T, b: T): Pair<T> => [a, b];

function* counter(limit: number) {
  let n = 0;
  while (n < limit) {
    yield n++;
  }
}

declare module "shapes" {
  export function unit(): Shape;
}

namespace Geometry {
  export const origin = { x: 0, y: 0 };
}

readFile("x", () => {});
