# tree-sitter runtime and grammars, compiled from their npm packages
# (package.json pins versions whose generated parsers are ABI 14).
#
#   tree_sitter_runtime         the C runtime (tree_sitter/api.h)
#   ts_grammar_<name>           one grammar: c cpp c_sharp go java javascript
#                               php php_only python ruby rust typescript tsx
#   TS_GRAMMAR_<name>_DIR       the grammar package directory (queries/ lives there)
set(TS_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/node_modules/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${TS_PACKAGE_DIR}/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources are missing from node_modules: run scripts/setup")
endif()

add_library(tree_sitter_runtime STATIC ${TS_PACKAGE_DIR}/src/lib.c)
target_include_directories(tree_sitter_runtime SYSTEM
  PUBLIC ${TS_PACKAGE_DIR}/include PRIVATE ${TS_PACKAGE_DIR}/src)
target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tree_sitter_runtime PRIVATE -w)
set_target_properties(tree_sitter_runtime PROPERTIES C_STANDARD 11)

add_library(ts_grammars INTERFACE)

function(dorvil_ts_grammar name package_dir)
  set(src ${package_dir}/src)
  set(files ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND files ${src}/scanner.c)
  endif()
  add_library(ts_grammar_${name} STATIC ${files})
  # Each grammar compiles against its own copy of tree_sitter/parser.h.
  target_include_directories(ts_grammar_${name} PRIVATE ${src})
  target_compile_options(ts_grammar_${name} PRIVATE -w -O2)
  target_link_libraries(ts_grammar_${name} PUBLIC tree_sitter_runtime)
  target_link_libraries(ts_grammars INTERFACE ts_grammar_${name})
  set(TS_GRAMMAR_${name}_DIR ${package_dir} PARENT_SCOPE)
endfunction()

set(_nm ${PROJECT_SOURCE_DIR}/node_modules)
dorvil_ts_grammar(c ${_nm}/tree-sitter-c)
dorvil_ts_grammar(cpp ${_nm}/tree-sitter-cpp)
dorvil_ts_grammar(c_sharp ${_nm}/tree-sitter-c-sharp)
dorvil_ts_grammar(go ${_nm}/tree-sitter-go)
dorvil_ts_grammar(java ${_nm}/tree-sitter-java)
dorvil_ts_grammar(javascript ${_nm}/tree-sitter-javascript)
dorvil_ts_grammar(php ${_nm}/tree-sitter-php/php)
dorvil_ts_grammar(php_only ${_nm}/tree-sitter-php/php_only)
dorvil_ts_grammar(python ${_nm}/tree-sitter-python)
dorvil_ts_grammar(ruby ${_nm}/tree-sitter-ruby)
dorvil_ts_grammar(rust ${_nm}/tree-sitter-rust)
dorvil_ts_grammar(typescript ${_nm}/tree-sitter-typescript/typescript)
dorvil_ts_grammar(tsx ${_nm}/tree-sitter-typescript/tsx)
