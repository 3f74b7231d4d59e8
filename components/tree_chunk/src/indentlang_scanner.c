// External scanner of the indentlang grammar: indentation tokens from a
// stack of indentation widths, and the end-of-line token.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "parser.h"

// Indexes into valid_symbols and values of result_symbol; the order must match the external token
// tables of the grammar.
enum { TOKEN_INDENT, TOKEN_DEDENT, TOKEN_NEWLINE };

// 256 widths of 4 bytes fill the 1024 bytes tree-sitter provides for scanner state.
#define MAX_SERIALIZED_ENTRIES 256u
#define MIN_CAPACITY 8u

// Widths of the open indentation levels, innermost last. create pushes a base of 0, but a restored
// stack can be empty, which scan treats as base 0.
typedef struct {
  uint32_t *widths;
  uint32_t size;
  uint32_t capacity;
} IndentStack;

// Returns false when memory runs out; the stack is unchanged then.
static bool stack_reserve(IndentStack *stack, uint32_t needed) {
  if (needed <= stack->capacity) return true;
  // Doubles, with a floor of 8: capacity goes from 0 to 8, then to 16 when a ninth entry is
  // needed.
  uint32_t capacity = stack->capacity * 2;
  if (capacity < needed) capacity = needed;
  if (capacity < MIN_CAPACITY) capacity = MIN_CAPACITY;
  // Kept in a separate variable so the old block is not lost when realloc fails.
  uint32_t *grown = realloc(stack->widths, (size_t)capacity * sizeof(uint32_t));
  if (grown == NULL) return false;
  stack->widths = grown;
  stack->capacity = capacity;
  return true;
}

static bool stack_push(IndentStack *stack, uint32_t width) {
  if (!stack_reserve(stack, stack->size + 1)) return false;
  stack->widths[stack->size++] = width;
  return true;
}

void *tree_sitter_indentlang_external_scanner_create(void) {
  IndentStack *stack = calloc(1, sizeof(IndentStack));
  if (stack == NULL) return NULL;
  if (!stack_push(stack, 0)) {
    // The failed push allocated no widths, so only the struct needs freeing.
    free(stack);
    return NULL;
  }
  return stack;
}

void tree_sitter_indentlang_external_scanner_destroy(void *payload) {
  IndentStack *stack = payload;
  if (stack == NULL) return;
  free(stack->widths);
  free(stack);
}

unsigned tree_sitter_indentlang_external_scanner_serialize(void *payload, char *buffer) {
  IndentStack *stack = payload;
  if (stack == NULL || stack->size > MAX_SERIALIZED_ENTRIES) return 0;
  size_t bytes = (size_t)stack->size * sizeof(uint32_t);
  if (bytes > 0) memcpy(buffer, stack->widths, bytes);
  return (unsigned)bytes;
}

void tree_sitter_indentlang_external_scanner_deserialize(void *payload, const char *buffer, unsigned length) {
  IndentStack *stack = payload;
  if (stack == NULL) return;
  // Cleared first, so short input or a failed reserve leaves an empty stack and no stale widths.
  stack->size = 0;
  if (length < sizeof(uint32_t)) return;
  uint32_t count = length / sizeof(uint32_t);
  if (!stack_reserve(stack, count)) return;
  memcpy(stack->widths, buffer, (size_t)count * sizeof(uint32_t));
  stack->size = count;
}

bool tree_sitter_indentlang_external_scanner_scan(void *payload, TSLexer *lexer, const bool *valid_symbols) {
  IndentStack *stack = payload;
  if (stack == NULL) return false;

  if (lexer->lookahead == '\n') {
    // Declining lets the internal lexer produce the empty _text of a blank line; the stack is
    // untouched.
    if (!valid_symbols[TOKEN_NEWLINE]) return false;
    lexer->advance(lexer, true);
    lexer->result_symbol = TOKEN_NEWLINE;
    return true;
  }

  uint32_t column = lexer->get_column(lexer);

  // End of input reads as 0. A last line without a line feed first gets an empty _newline, then
  // each call closes one level: widths 0, 2, 4 give two dedents.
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
      // A tab adds a flat 4 wherever it stands, so a space and a tab make 5.
      width += 4;
    } else {
      break;
    }
    lexer->advance(lexer, true);
  }

  if (stack->size == 0) {
    if (width == 0) return false;
    if (!stack_push(stack, width)) return false;
    if (!valid_symbols[TOKEN_INDENT]) return false;
    lexer->result_symbol = TOKEN_INDENT;
    return true;
  }
  uint32_t top = stack->widths[stack->size - 1];
  if (width > top) {
    // If the token is then declined, the push does not last: the runtime restores the serialized
    // state before each scan.
    if (!stack_push(stack, width)) return false;
    if (!valid_symbols[TOKEN_INDENT]) return false;
    lexer->result_symbol = TOKEN_INDENT;
    return true;
  }
  // Equal width means a sibling line, which the internal lexer reads as _text.
  if (width == top) return false;
  // One level per call: the indentation is consumed now, so further levels
  // close on later lines or at the end of input.
  if (!valid_symbols[TOKEN_DEDENT]) return false;
  stack->size--;
  lexer->result_symbol = TOKEN_DEDENT;
  return true;
}
