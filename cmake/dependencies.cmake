# System libraries, all from Debian packages (scripts/debian-packages.txt).
# Each is exposed as an imported target dep::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(dep_git2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(dep_re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(dep_sqlite REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(dep_cmark REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(dep_curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(dep_zlib REQUIRED IMPORTED_TARGET zlib)
find_package(TBB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(mimalloc REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)

add_library(dep::git2 ALIAS PkgConfig::dep_git2)
add_library(dep::re2 ALIAS PkgConfig::dep_re2)
add_library(dep::sqlite ALIAS PkgConfig::dep_sqlite)
add_library(dep::cmark ALIAS PkgConfig::dep_cmark)
add_library(dep::curl ALIAS PkgConfig::dep_curl)
add_library(dep::zlib ALIAS PkgConfig::dep_zlib)

add_library(dep_asio INTERFACE)
target_include_directories(dep_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(dep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(dep_asio INTERFACE Threads::Threads)
add_library(dep::asio ALIAS dep_asio)

add_library(dep_cli11 INTERFACE)
target_include_directories(dep_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
add_library(dep::cli11 ALIAS dep_cli11)

add_library(dep::tbb ALIAS TBB::tbb)
add_library(dep::fmt ALIAS fmt::fmt)
add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
add_library(dep::ssl ALIAS OpenSSL::SSL)
add_library(dep::crypto ALIAS OpenSSL::Crypto)
add_library(dep::mimalloc ALIAS mimalloc)

# Unicode character properties (letters, digits, white space) for the text diff.
pkg_check_modules(dep_icu REQUIRED IMPORTED_TARGET icu-uc)
add_library(dep::icu ALIAS PkgConfig::dep_icu)
