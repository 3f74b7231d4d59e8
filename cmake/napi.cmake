# Node-API modules. Headers come from npm (node-addon-api, node-api-headers),
# so the build needs no system node headers. Symbols of the host are resolved
# when node loads the module.
set(NODE_MODULES_DIR ${PROJECT_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${NODE_MODULES_DIR}/node-addon-api/napi.h)
  message(FATAL_ERROR "node_modules is missing: run scripts/setup")
endif()

add_library(dep_napi INTERFACE)
target_include_directories(dep_napi SYSTEM INTERFACE
  ${NODE_MODULES_DIR}/node-addon-api
  ${NODE_MODULES_DIR}/node-api-headers/include)
# An exception that cannot be thrown into an environment being torn down (a
# worker thread ending) is dropped instead of unwinding into the host.
target_compile_definitions(dep_napi INTERFACE
  NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS NODE_ADDON_API_DISABLE_DEPRECATED NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS)
add_library(dep::napi ALIAS dep_napi)

# dorvil_napi_module(<name> SOURCES ... DEPS ...) -> build/<name>.node
function(dorvil_napi_module name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE dep::napi ${arg_DEPS} dorvil_warnings)
  # Keep our copies of third-party symbols private to the module.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()
