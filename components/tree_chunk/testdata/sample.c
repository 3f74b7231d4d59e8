#include <stdio.h>
#include <stdlib.h>

#define MAX(a, b) ((a) > (b) ? (a) : (b))

struct node {
  int value;
  struct node *next;
};

static int sum(const struct node *head) {
  int total = 0;
  for (; head != NULL; head = head->next) {
    total += head->value;
  }
  return total;
}

int main(int argc, char **argv) {
  struct node b = {2, NULL};
  struct node a = {1, &b};
  if (argc > 1) {
    printf("%s\n", argv[1]);
  }
  return MAX(sum(&a), 0);
}
