// Language object of the indentlang grammar (ABI 14):
//
//   source_file   := block*
//   block         := line:_line (_indent children:block* _dedent)?
//   _line         := _text _newline
//   _text         := [^\n]*            (internal lexer, may be empty)
//   _indent, _dedent, _newline          (external scanner)
//
// The parse table is the LR(1) automaton of that grammar, with the two
// repetitions in the runtime's binary form (R := R R | item).
#include <stdbool.h>
#include <stdint.h>

#include "parser.h"

// The runtime picks the layout of lex_modes by this number. From ABI 15 on it reads entries with
// three fields, so raising it means changing the type of that array too.
#define LANGUAGE_VERSION 14
// Rows in parse_table, lex_modes and primary_state_ids; a new state needs an entry in all three.
#define STATE_COUNT 22
// States below this number are looked up by direct index, at state times SYMBOL_COUNT plus symbol.
// As it equals STATE_COUNT, that holds for all 22 states, and the compressed small table is not
// consulted.
#define LARGE_STATE_COUNT 22
#define SYMBOL_COUNT 10
#define ALIAS_COUNT 0
// Splits the symbol ids: 0 to 4 are terminals, whose table cells are action-list indexes, and 5 to
// 9 are non-terminals, whose cells are target states. A new token therefore has to be numbered
// before sym_source_file, with the later ids moved up.
#define TOKEN_COUNT 5
// Also the row width of external_scanner_states and the length of the valid_symbols array the
// scanner receives.
#define EXTERNAL_TOKEN_COUNT 3
#define FIELD_COUNT 2
// The longest production is a block with children: _line, _indent, block_repeat1 and _dedent. It
// sets the row width of alias_sequences.
#define MAX_ALIAS_SEQUENCE_LENGTH 4
#define PRODUCTION_ID_COUNT 5

// These ids are the columns of parse_table and the indexes of the name, metadata and public symbol
// tables, so renumbering one touches them all. The end symbol is fixed at 0 by the runtime.
enum {
  sym_end = ts_builtin_sym_end,
  sym__text = 1,
  sym__indent = 2,
  sym__dedent = 3,
  sym__newline = 4,
  sym_source_file = 5,
  sym__line = 6,
  sym_block = 7,
  aux_sym_source_file_repeat1 = 8,
  aux_sym_block_repeat1 = 9,
};

// Field ids start at 1 because 0 means no field; this is why field_names has one slot more than
// FIELD_COUNT.
enum { field_children = 1, field_line = 2 };

// The leading underscore is only part of the name. Whether a symbol shows up as a node is decided
// by symbol_metadata.
static const char *const symbol_names[SYMBOL_COUNT] = {
    [sym_end] = "end",
    [sym__text] = "_text",
    [sym__indent] = "_indent",
    [sym__dedent] = "_dedent",
    [sym__newline] = "_newline",
    [sym_source_file] = "source_file",
    [sym__line] = "_line",
    [sym_block] = "block",
    [aux_sym_source_file_repeat1] = "source_file_repeat1",
    [aux_sym_block_repeat1] = "block_repeat1",
};

// The identity map: no two symbols share a public id, so node symbols reach callers with the
// numbers used here.
static const TSSymbol public_symbol_map[SYMBOL_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Only source_file and block are visible, so a tree walk meets no other grammar nodes. Text, line
// ends and indentation tokens exist as hidden children, and the text of a line is reached through
// the byte range of its block. The repeat symbols are hidden helpers, so their blocks appear as
// direct children of the enclosing node.
static const TSSymbolMetadata symbol_metadata[SYMBOL_COUNT] = {
    [sym_end] = {.visible = false, .named = true},
    [sym__text] = {.visible = false, .named = true},
    [sym__indent] = {.visible = false, .named = true},
    [sym__dedent] = {.visible = false, .named = true},
    [sym__newline] = {.visible = false, .named = true},
    [sym_source_file] = {.visible = true, .named = true},
    [sym__line] = {.visible = false, .named = true},
    [sym_block] = {.visible = true, .named = true},
    [aux_sym_source_file_repeat1] = {.visible = false, .named = false},
    [aux_sym_block_repeat1] = {.visible = false, .named = false},
};

static const char *const field_names[FIELD_COUNT + 1] = {
    [0] = NULL,
    [field_children] = "children",
    [field_line] = "line",
};

// Production ids: 0 no fields; 1 block := _line ...; 2 block with children;
// 3 block_repeat1 := block_repeat1 block_repeat1; 4 block_repeat1 := block.
static const TSMapSlice field_map_slices[PRODUCTION_ID_COUNT] = {
    [1] = {.index = 0, .length = 1},
    [2] = {.index = 1, .length = 2},
    [3] = {.index = 3, .length = 2},
    [4] = {.index = 5, .length = 1},
};

// Each entry is field, child index, inherited. Child indexes count hidden symbols, so in a block
// with children _line is 0, _indent 1, the repeat 2 and _dedent 3. Inherited means that the field
// is looked up inside that hidden child: production 2 points at the repeat, productions 3 and 4
// lead on to the single blocks. Within a slice the entries must be sorted by field id, as the
// runtime narrows the slice from both ends.
static const TSFieldMapEntry field_map_entries[] = {
    {field_line, 0, false},
    {field_children, 2, true}, {field_line, 0, false},
    {field_children, 0, true}, {field_children, 1, true},
    {field_children, 0, false},
};

// One row of four per production id, 20 entries in all; zero means that the child keeps its own
// symbol.
static const TSSymbol alias_sequences[PRODUCTION_ID_COUNT * MAX_ALIAS_SEQUENCE_LENGTH] = {0};

// Action lists; the number after each name is its index in parse_actions.
enum {
  // Empty cells of parse_table are zero and so select this list, which has no actions: the token
  // is a syntax error in that state. Each list takes one header entry plus its actions, so indexes
  // rise by 2 after a single action and by 3 after a pair, as from 9 to 12 and from 46 to 49.
  // Inserting a list shifts all the numbers after it.
  A_NONE = 0,
  // Used only by state 0, the error state, where any token is taken into recovery.
  A_RECOVER = 1,
  A_SOURCE_EMPTY = 3,
  // Top-level and nested lines shift to separate states, 7 and 14, because different tokens may
  // follow them: end of input at the top, a dedent when nested.
  A_SHIFT_TEXT_TOP = 5,
  A_SOURCE_BLOCKS = 7,
  // Two runs of blocks are followed by more text. The reduce joins the runs first; the shift is
  // marked as a repetition, which the runtime passes over in normal parsing.
  A_REPEAT_JOIN_MORE = 9,
  A_REPEAT_JOIN = 12,
  A_REPEAT_ONE = 14,
  A_SHIFT_INDENT_TOP = 16,
  // A line with no indent after it is a complete block. If _indent follows, state 6 or 13 shifts
  // it instead and the block stays open.
  A_BLOCK_LINE = 18,
  A_SHIFT_NEWLINE_TOP = 20,
  A_LINE = 22,
  A_SHIFT_DEDENT_EMPTY_TOP = 24,
  A_SHIFT_TEXT_NESTED = 26,
  // An indent closed at once by a dedent. Three symbols are popped and production 1 is used, since
  // there is no children field to record.
  A_BLOCK_EMPTY_CHILDREN = 28,
  A_SHIFT_DEDENT_TOP = 30,
  A_BLOCK_CHILDREN = 32,
  A_SHIFT_INDENT_NESTED = 34,
  A_SHIFT_NEWLINE_NESTED = 36,
  A_SHIFT_DEDENT_EMPTY_NESTED = 38,
  A_SHIFT_DEDENT_NESTED = 40,
  A_CHILD_ONE = 42,
  A_CHILD_JOIN = 44,
  A_CHILD_JOIN_MORE = 46,
  A_ACCEPT = 49,
};

// REDUCE takes the symbol, the number of children popped, the dynamic precedence and the
// production id; SHIFT takes the next state. A line a followed by a line b indented by one space
// passes through states 1, 7, 8, 6, 9, 14, 15, 13, 20, 11 and 12. There A_BLOCK_CHILDREN pops four
// symbols back to state 1, and states 5, 3 and 2 finish the file. The designated indexes place
// each header, and the actions after it fill the following slots, so a wrong index overwrites a
// neighbour or leaves a hole.
static const TSParseActionEntry parse_actions[] = {
    [A_NONE] = {.entry = {.count = 0, .reusable = false}},
    [A_RECOVER] = {.entry = {.count = 1, .reusable = false}}, RECOVER(),
    [A_SOURCE_EMPTY] = {.entry = {.count = 1, .reusable = true}}, REDUCE(sym_source_file, 0, 0, 0),
    [A_SHIFT_TEXT_TOP] = {.entry = {.count = 1, .reusable = true}}, SHIFT(7),
    [A_SOURCE_BLOCKS] = {.entry = {.count = 1, .reusable = true}}, REDUCE(sym_source_file, 1, 0, 0),
    [A_REPEAT_JOIN_MORE] = {.entry = {.count = 2, .reusable = true}},
    REDUCE(aux_sym_source_file_repeat1, 2, 0, 0), SHIFT_REPEAT(7),
    [A_REPEAT_JOIN] = {.entry = {.count = 1, .reusable = true}}, REDUCE(aux_sym_source_file_repeat1, 2, 0, 0),
    [A_REPEAT_ONE] = {.entry = {.count = 1, .reusable = true}}, REDUCE(aux_sym_source_file_repeat1, 1, 0, 0),
    [A_SHIFT_INDENT_TOP] = {.entry = {.count = 1, .reusable = true}}, SHIFT(9),
    [A_BLOCK_LINE] = {.entry = {.count = 1, .reusable = true}}, REDUCE(sym_block, 1, 0, 1),
    [A_SHIFT_NEWLINE_TOP] = {.entry = {.count = 1, .reusable = true}}, SHIFT(8),
    [A_LINE] = {.entry = {.count = 1, .reusable = true}}, REDUCE(sym__line, 2, 0, 0),
    [A_SHIFT_DEDENT_EMPTY_TOP] = {.entry = {.count = 1, .reusable = true}}, SHIFT(10),
    [A_SHIFT_TEXT_NESTED] = {.entry = {.count = 1, .reusable = true}}, SHIFT(14),
    [A_BLOCK_EMPTY_CHILDREN] = {.entry = {.count = 1, .reusable = true}}, REDUCE(sym_block, 3, 0, 1),
    [A_SHIFT_DEDENT_TOP] = {.entry = {.count = 1, .reusable = true}}, SHIFT(12),
    [A_BLOCK_CHILDREN] = {.entry = {.count = 1, .reusable = true}}, REDUCE(sym_block, 4, 0, 2),
    [A_SHIFT_INDENT_NESTED] = {.entry = {.count = 1, .reusable = true}}, SHIFT(16),
    [A_SHIFT_NEWLINE_NESTED] = {.entry = {.count = 1, .reusable = true}}, SHIFT(15),
    [A_SHIFT_DEDENT_EMPTY_NESTED] = {.entry = {.count = 1, .reusable = true}}, SHIFT(17),
    [A_SHIFT_DEDENT_NESTED] = {.entry = {.count = 1, .reusable = true}}, SHIFT(19),
    [A_CHILD_ONE] = {.entry = {.count = 1, .reusable = true}}, REDUCE(aux_sym_block_repeat1, 1, 0, 4),
    [A_CHILD_JOIN] = {.entry = {.count = 1, .reusable = true}}, REDUCE(aux_sym_block_repeat1, 2, 0, 3),
    [A_CHILD_JOIN_MORE] = {.entry = {.count = 2, .reusable = true}},
    REDUCE(aux_sym_block_repeat1, 2, 0, 3), SHIFT_REPEAT(14),
    [A_ACCEPT] = {.entry = {.count = 1, .reusable = true}}, ACCEPT_INPUT(),
};

// Terminal columns hold action-list indexes, non-terminal columns the state
// to go to. States:
//   1 start            2 source_file done    3 blocks at top level
//   4 two block runs   5 top-level block     6 top-level line
//   7/8 top-level text and line end          9 top-level line + indent
//   10/12 top-level block ends               11 children of a top-level block
//   13..19 the same for nested blocks        20 one child   21 two child runs
static const uint16_t parse_table[LARGE_STATE_COUNT][SYMBOL_COUNT] = {
    [0] = {[sym_end] = A_RECOVER, [sym__text] = A_RECOVER, [sym__indent] = A_RECOVER,
           [sym__dedent] = A_RECOVER, [sym__newline] = A_RECOVER},
    [1] = {[sym_end] = A_SOURCE_EMPTY, [sym__text] = A_SHIFT_TEXT_TOP,
           [sym_source_file] = 2, [aux_sym_source_file_repeat1] = 3, [sym_block] = 5, [sym__line] = 6},
    [2] = {[sym_end] = A_ACCEPT},
    [3] = {[sym_end] = A_SOURCE_BLOCKS, [sym__text] = A_SHIFT_TEXT_TOP,
           [aux_sym_source_file_repeat1] = 4, [sym_block] = 5, [sym__line] = 6},
    [4] = {[sym_end] = A_REPEAT_JOIN, [sym__text] = A_REPEAT_JOIN_MORE,
           [aux_sym_source_file_repeat1] = 4, [sym_block] = 5, [sym__line] = 6},
    [5] = {[sym_end] = A_REPEAT_ONE, [sym__text] = A_REPEAT_ONE},
    [6] = {[sym_end] = A_BLOCK_LINE, [sym__text] = A_BLOCK_LINE, [sym__indent] = A_SHIFT_INDENT_TOP},
    [7] = {[sym__newline] = A_SHIFT_NEWLINE_TOP},
    [8] = {[sym_end] = A_LINE, [sym__text] = A_LINE, [sym__indent] = A_LINE},
    [9] = {[sym__dedent] = A_SHIFT_DEDENT_EMPTY_TOP, [sym__text] = A_SHIFT_TEXT_NESTED,
           [aux_sym_block_repeat1] = 11, [sym_block] = 20, [sym__line] = 13},
    [10] = {[sym_end] = A_BLOCK_EMPTY_CHILDREN, [sym__text] = A_BLOCK_EMPTY_CHILDREN},
    [11] = {[sym__dedent] = A_SHIFT_DEDENT_TOP, [sym__text] = A_SHIFT_TEXT_NESTED,
            [aux_sym_block_repeat1] = 21, [sym_block] = 20, [sym__line] = 13},
    [12] = {[sym_end] = A_BLOCK_CHILDREN, [sym__text] = A_BLOCK_CHILDREN},
    [13] = {[sym__dedent] = A_BLOCK_LINE, [sym__text] = A_BLOCK_LINE, [sym__indent] = A_SHIFT_INDENT_NESTED},
    [14] = {[sym__newline] = A_SHIFT_NEWLINE_NESTED},
    [15] = {[sym__dedent] = A_LINE, [sym__text] = A_LINE, [sym__indent] = A_LINE},
    [16] = {[sym__dedent] = A_SHIFT_DEDENT_EMPTY_NESTED, [sym__text] = A_SHIFT_TEXT_NESTED,
            [aux_sym_block_repeat1] = 18, [sym_block] = 20, [sym__line] = 13},
    [17] = {[sym__dedent] = A_BLOCK_EMPTY_CHILDREN, [sym__text] = A_BLOCK_EMPTY_CHILDREN},
    [18] = {[sym__dedent] = A_SHIFT_DEDENT_NESTED, [sym__text] = A_SHIFT_TEXT_NESTED,
            [aux_sym_block_repeat1] = 21, [sym_block] = 20, [sym__line] = 13},
    [19] = {[sym__dedent] = A_BLOCK_CHILDREN, [sym__text] = A_BLOCK_CHILDREN},
    [20] = {[sym__dedent] = A_CHILD_ONE, [sym__text] = A_CHILD_ONE},
    [21] = {[sym__dedent] = A_CHILD_JOIN, [sym__text] = A_CHILD_JOIN_MORE,
            [aux_sym_block_repeat1] = 21, [sym_block] = 20, [sym__line] = 13},
};

// Unused: every state is a large state.
static const uint16_t small_parse_table[1] = {0};
static const uint32_t small_parse_table_map[1] = {0};

// External lexing states: which of _indent, _dedent, _newline a state accepts.
enum { EXT_NONE, EXT_ALL, EXT_NEWLINE, EXT_INDENT, EXT_DEDENT, EXT_INDENT_DEDENT, EXT_STATE_COUNT };

// The chosen row is passed to the scanner as valid_symbols, so its columns follow the TOKEN_ order
// there. Row 0 is special: the runtime does not call the scanner at all for it. The row with all
// tokens serves state 0, so during error recovery the scanner sees every token as valid.
static const bool external_scanner_states[EXT_STATE_COUNT][EXTERNAL_TOKEN_COUNT] = {
    [EXT_NONE] = {false, false, false},
    [EXT_ALL] = {true, true, true},
    [EXT_NEWLINE] = {false, false, true},
    [EXT_INDENT] = {true, false, false},
    [EXT_DEDENT] = {false, true, false},
    [EXT_INDENT_DEDENT] = {true, true, false},
};

// The scanner reports 0, 1 or 2 and the runtime translates that here to symbols 2, 3 and 4. The
// order must match both the scanner's enum and the columns above.
static const TSSymbol external_symbol_map[EXTERNAL_TOKEN_COUNT] = {sym__indent, sym__dedent, sym__newline};

// Each external state allows just the external tokens that have an action in the same row of
// parse_table, so the two tables change together. The scanner runs first; if it declines, lexing
// restarts at the same position with lex_main. In state 13 a line with unchanged indentation is
// declined and so becomes _text, a sibling block.
static const TSLexMode lex_modes[STATE_COUNT] = {
    [0] = {.lex_state = 0, .external_lex_state = EXT_ALL},
    [1] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [2] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [3] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [4] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [5] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [6] = {.lex_state = 0, .external_lex_state = EXT_INDENT},
    [7] = {.lex_state = 0, .external_lex_state = EXT_NEWLINE},
    [8] = {.lex_state = 0, .external_lex_state = EXT_INDENT},
    [9] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [10] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [11] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [12] = {.lex_state = 0, .external_lex_state = EXT_NONE},
    [13] = {.lex_state = 0, .external_lex_state = EXT_INDENT_DEDENT},
    [14] = {.lex_state = 0, .external_lex_state = EXT_NEWLINE},
    [15] = {.lex_state = 0, .external_lex_state = EXT_INDENT_DEDENT},
    [16] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [17] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [18] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [19] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [20] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
    [21] = {.lex_state = 0, .external_lex_state = EXT_DEDENT},
};

// Every state is its own primary state, meaning that no state is a duplicate of another.
static const TSStateId primary_state_ids[STATE_COUNT] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
};

// One lexical state: `end` at the end of input, otherwise `_text` up to the
// next line feed (leading white space included, possibly empty).
static bool lex_main(TSLexer *lexer, TSStateId state) {
  (void)state;
  // Has to come before _text: that token may be empty, so it would also match at the end of input
  // and the file would never finish.
  if (lexer->eof(lexer)) {
    lexer->result_symbol = sym_end;
    lexer->mark_end(lexer);
    return true;
  }
  lexer->result_symbol = sym__text;
  // Marks an empty token first, so a blank line still yields a _text of length 0 for the _newline
  // after it.
  lexer->mark_end(lexer);
  // The line feed is left for the scanner, which alone produces _newline. A carriage return before
  // it is not special and stays in the text.
  while (!lexer->eof(lexer) && lexer->lookahead != '\n') {
    lexer->advance(lexer, false);
    lexer->mark_end(lexer);
  }
  return true;
}

// Defined in indentlang_scanner.c. The names and signatures must agree with it and with the
// function pointers in external_scanner below.
void *tree_sitter_indentlang_external_scanner_create(void);
void tree_sitter_indentlang_external_scanner_destroy(void *payload);
bool tree_sitter_indentlang_external_scanner_scan(void *payload, TSLexer *lexer, const bool *valid_symbols);
unsigned tree_sitter_indentlang_external_scanner_serialize(void *payload, char *buffer);
void tree_sitter_indentlang_external_scanner_deserialize(void *payload, const char *buffer, unsigned length);

const TSLanguage *tree_sitter_indentlang(void) {
  // One static object, so each call returns the same address. parse_file relies on this when it
  // compares a parser's language with this function's result.
  static const TSLanguage language = {
      .abi_version = LANGUAGE_VERSION,
      .symbol_count = SYMBOL_COUNT,
      .alias_count = ALIAS_COUNT,
      .token_count = TOKEN_COUNT,
      .external_token_count = EXTERNAL_TOKEN_COUNT,
      .state_count = STATE_COUNT,
      .large_state_count = LARGE_STATE_COUNT,
      .production_id_count = PRODUCTION_ID_COUNT,
      .field_count = FIELD_COUNT,
      .max_alias_sequence_length = MAX_ALIAS_SEQUENCE_LENGTH,
      .parse_table = &parse_table[0][0],
      .small_parse_table = small_parse_table,
      .small_parse_table_map = small_parse_table_map,
      .parse_actions = parse_actions,
      .symbol_names = symbol_names,
      .field_names = field_names,
      .field_map_slices = field_map_slices,
      .field_map_entries = field_map_entries,
      .symbol_metadata = symbol_metadata,
      .public_symbol_map = public_symbol_map,
      .alias_map = NULL,
      .alias_sequences = alias_sequences,
      // ABI 14 reads this array as two-field lexing modes.
      .lex_modes = (const TSLexerMode *)(const void *)lex_modes,
      .lex_fn = lex_main,
      .keyword_lex_fn = NULL,
      .keyword_capture_token = 0,
      .external_scanner =
          {
              .states = &external_scanner_states[0][0],
              .symbol_map = external_symbol_map,
              .create = tree_sitter_indentlang_external_scanner_create,
              .destroy = tree_sitter_indentlang_external_scanner_destroy,
              .scan = tree_sitter_indentlang_external_scanner_scan,
              .serialize = tree_sitter_indentlang_external_scanner_serialize,
              .deserialize = tree_sitter_indentlang_external_scanner_deserialize,
          },
      .primary_state_ids = primary_state_ids,
  };
  return &language;
}
