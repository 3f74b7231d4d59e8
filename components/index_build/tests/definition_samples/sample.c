/* ünïcode 😀 comment */
#include <stdio.h>
#define LIMIT 10
#define MAX(a, b) ((a) > (b) ? (a) : (b))
typedef unsigned long size_type;
struct point { int x; int y; };
union value { int i; float f; };
enum color { RED, GREEN = 2, BLUE };
static int counter = 0, 😀_not_ident;
int add(int a, int b);
int add(int a, int b) { int local = a; return local + b; }
static void (*handler)(int sig);
typedef struct { char *name; } named_t;
int main(void) { const char *s = "é😀"; int é = 1; return add(1, 2); }
