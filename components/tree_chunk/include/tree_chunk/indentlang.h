#pragma once
// The indentlang grammar: a source_file of blocks, each block a line with
// the blocks indented under it. Language ABI 14, with an external scanner.
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

const TSLanguage* tree_sitter_indentlang(void);

void* tree_sitter_indentlang_external_scanner_create(void);
void tree_sitter_indentlang_external_scanner_destroy(void* payload);
unsigned tree_sitter_indentlang_external_scanner_serialize(void* payload, char* buffer);
void tree_sitter_indentlang_external_scanner_deserialize(void* payload, const char* buffer, unsigned length);

#ifdef __cplusplus
}
#endif
