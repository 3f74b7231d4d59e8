// C++ sample — with ümlauts and 😀
#include <vector>
#define VERSION 3
#define SQUARE(x) ((x) * (x))
namespace outer { namespace inner {
using Index = unsigned;
typedef int Count;
class Widget {
 public:
  Widget();
  void draw() const;
  int size_;
  static constexpr int kMax = 4;
};
struct Pair { int first; int second; };
union Raw { int a; char b[4]; };
enum class Mode { Fast, Slow };
Widget::Widget() {}
void Widget::draw() const { int 😀x = 0; }
int free_function(int a) { int result = a * 2; return result; }
template <typename T> T identity(T v) { return v; }
}}
int counter = 0;
