#include <string>
#include <vector>

namespace demo {

template <typename T>
class Stack {
 public:
  void push(T value) { items_.push_back(std::move(value)); }
  T pop() {
    T top = items_.back();
    items_.pop_back();
    return top;
  }
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<T> items_;
};

auto twice = [](int x) { return x * 2; };

}  // namespace demo

int main() {
  demo::Stack<std::string> s;
  s.push("x");
  return s.empty() ? 0 : demo::twice(1);
}
