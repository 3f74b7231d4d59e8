# Ruby sample 😀
LIMIT = 10
module Shapes
  VERSION = "1.0"
  class Circle
    def initialize(r)
      @r = r
    end
    def self.unit
      new(1)
    end
    def area
      3.14 * @r * @r
    end
  end
end
def helper(x) = x * 2
