// External scanner of the indentlang grammar: indentation tokens from a
// stack of indentation widths, and the end-of-line token.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "parser.h"

enum { TOKEN_INDENT, TOKEN_DEDENT, TOKEN_NEWLINE };

#define MAX_SERIALIZED_ENTRIES 256u
#define MIN_CAPACITY 8u

typedef struct {
  uint32_t *widths;
  uint32_t size;
  uint32_t capacity;
} IndentStack;

static void stack_reserve(IndentStack *stack, uint32_t needed) {
  if (needed <= stack->capacity) return;
  uint32_t capacity = stack->capacity * 2;
  if (capacity < needed) capacity = needed;
  if (capacity < MIN_CAPACITY) capacity = MIN_CAPACITY;
  uint32_t *grown = realloc(stack->widths, (size_t)capacity * sizeof(uint32_t));
  if (grown == NULL) abort();
  stack->widths = grown;
  stack->capacity = capacity;
}

static void stack_push(IndentStack *stack, uint32_t width) {
  stack_reserve(stack, stack->size + 1);
  stack->widths[stack->size++] = width;
}

void *tree_sitter_indentlang_external_scanner_create(void) {
  IndentStack *stack = calloc(1, sizeof(IndentStack));
  if (stack == NULL) abort();
  stack_reserve(stack, MIN_CAPACITY);
  stack_push(stack, 0);
  return stack;
}

void tree_sitter_indentlang_external_scanner_destroy(void *payload) {
  IndentStack *stack = payload;
  free(stack->widths);
  free(stack);
}

unsigned tree_sitter_indentlang_external_scanner_serialize(void *payload, char *buffer) {
  IndentStack *stack = payload;
  if (stack->size > MAX_SERIALIZED_ENTRIES) return 0;
  size_t bytes = (size_t)stack->size * sizeof(uint32_t);
  if (bytes > 0) memcpy(buffer, stack->widths, bytes);
  return (unsigned)bytes;
}

void tree_sitter_indentlang_external_scanner_deserialize(void *payload, const char *buffer, unsigned length) {
  IndentStack *stack = payload;
  stack->size = 0;
  if (length < sizeof(uint32_t)) return;
  uint32_t count = length / sizeof(uint32_t);
  stack_reserve(stack, count);
  memcpy(stack->widths, buffer, (size_t)count * sizeof(uint32_t));
  stack->size = count;
}

bool tree_sitter_indentlang_external_scanner_scan(void *payload, TSLexer *lexer, const bool *valid_symbols) {
  IndentStack *stack = payload;

  if (lexer->lookahead == '\n') {
    if (!valid_symbols[TOKEN_NEWLINE]) return false;
    lexer->advance(lexer, true);
    lexer->result_symbol = TOKEN_NEWLINE;
    return true;
  }

  uint32_t column = lexer->get_column(lexer);

  if (lexer->lookahead == 0) {
    if (valid_symbols[TOKEN_NEWLINE]) {
      lexer->result_symbol = TOKEN_NEWLINE;
      return true;
    }
    if (stack->size > 0 && stack->widths[stack->size - 1] > 0 && valid_symbols[TOKEN_DEDENT]) {
      stack->size--;
      lexer->result_symbol = TOKEN_DEDENT;
      return true;
    }
    return false;
  }

  // Indentation is only examined at the start of a line.
  if (column != 0) return false;

  uint32_t width = 0;
  for (;;) {
    if (lexer->lookahead == ' ') {
      width += 1;
    } else if (lexer->lookahead == '\t') {
      width += 4;
    } else {
      break;
    }
    lexer->advance(lexer, true);
  }

  if (stack->size == 0) {
    if (width == 0) return false;
    stack_push(stack, width);
    if (!valid_symbols[TOKEN_INDENT]) return false;
    lexer->result_symbol = TOKEN_INDENT;
    return true;
  }
  uint32_t top = stack->widths[stack->size - 1];
  if (width > top) {
    stack_push(stack, width);
    if (!valid_symbols[TOKEN_INDENT]) return false;
    lexer->result_symbol = TOKEN_INDENT;
    return true;
  }
  if (width == top) return false;
  // One level per call: the indentation is consumed now, so further levels
  // close on later lines or at the end of input.
  if (!valid_symbols[TOKEN_DEDENT]) return false;
  stack->size--;
  lexer->result_symbol = TOKEN_DEDENT;
  return true;
}
