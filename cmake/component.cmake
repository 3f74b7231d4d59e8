# Warnings-as-errors for our own code only (never for grammars or the runtime
# compiled from npm packages).
add_library(dorvil_warnings INTERFACE)
target_compile_options(dorvil_warnings INTERFACE -Wall -Wextra -Werror)

# dorvil_component(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...]
#                  [TEST_DEPS <targets>...])
#
# Builds components/<name> as the static library <name>: sources are
# src/**/*.cpp and src/**/*.c, public headers live in include/<name>/.
# DEPS are what the public headers need and pass on to users; PRIVATE_DEPS
# only the sources (and the component's own tests) use.
# Tests are tests/**/*.cpp, linked into one GoogleTest binary <name>_tests and
# labelled <name>, so `ctest -L <name>` runs one component's tests.
function(dorvil_component name)
  cmake_parse_arguments(arg "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS} dorvil_warnings)
  else()
    # Headers only (or not started yet).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${arg_PRIVATE_DEPS} ${arg_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main dorvil_warnings)
    target_compile_definitions(${name}_tests PRIVATE
      DORVIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      DORVIL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_tests
      PROPERTIES LABELS ${name}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
