# The libraries of the Windows build, which no package registry serves for Windows:
# - nlohmann/json, CLI11, fmt (in its header-only mode) and spdlog are taken from the host's Debian
#   packages through a folder that holds only their headers: the host's /usr/include itself must
#   never be on the cross compiler's path, its C library headers would replace the mingw ones.
#   spdlog's implementation is compiled once (cmake/spdlog_compiled.cpp);
# - SQLite is compiled from the amalgamation and cpp-httplib used as one whole header, both fetched
#   by scripts/deps into third_party/;
# - GoogleTest is compiled from Debian's /usr/src/googletest (tests/CMakeLists.txt).

set(THIRD_PARTY_DIR ${CMAKE_SOURCE_DIR}/third_party)
foreach(fetched sqlite3/sqlite3.c sqlite3/VERSION cpp-httplib/httplib.h)
  if(NOT EXISTS ${THIRD_PARTY_DIR}/${fetched})
    message(FATAL_ERROR "${THIRD_PARTY_DIR}/${fetched} is missing: run scripts/deps")
  endif()
endforeach()

set(HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${HEADER_ONLY_DIR})
foreach(folder nlohmann CLI fmt spdlog)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/deps")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${HEADER_ONLY_DIR}/${folder} SYMBOLIC)
endforeach()

# xxHash, header-only (XXH_INLINE_ALL in the one file that hashes): two headers, linked one by one.
foreach(header xxhash.h xxh3.h)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing: run scripts/deps")
  endif()
  file(CREATE_LINK /usr/include/${header} ${HEADER_ONLY_DIR}/${header} SYMBOLIC)
endforeach()
add_library(vellowen_xxhash INTERFACE)
target_include_directories(vellowen_xxhash INTERFACE ${HEADER_ONLY_DIR})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${HEADER_ONLY_DIR})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${HEADER_ONLY_DIR})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${HEADER_ONLY_DIR})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(vellowen_spdlog STATIC ${CMAKE_SOURCE_DIR}/cmake/spdlog_compiled.cpp)
target_include_directories(vellowen_spdlog SYSTEM PUBLIC ${HEADER_ONLY_DIR})
target_compile_definitions(vellowen_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_link_libraries(vellowen_spdlog PUBLIC fmt::fmt)
add_library(spdlog::spdlog ALIAS vellowen_spdlog)

file(READ ${THIRD_PARTY_DIR}/sqlite3/VERSION SQLITE_VERSION)
string(STRIP "${SQLITE_VERSION}" SQLITE_VERSION)
message(STATUS "SQLite ${SQLITE_VERSION} from ${THIRD_PARTY_DIR}/sqlite3")
add_library(vellowen_sqlite3 STATIC ${THIRD_PARTY_DIR}/sqlite3/sqlite3.c)
target_include_directories(vellowen_sqlite3 SYSTEM PUBLIC ${THIRD_PARTY_DIR}/sqlite3)
# Serialized threading, as the distributions build it: one connection is shared by several threads.
target_compile_definitions(vellowen_sqlite3 PRIVATE SQLITE_THREADSAFE=1)
target_compile_options(vellowen_sqlite3 PRIVATE -w -O2)
add_library(SQLite::SQLite3 ALIAS vellowen_sqlite3)

file(READ ${THIRD_PARTY_DIR}/cpp-httplib/VERSION HTTPLIB_VERSION)
string(STRIP "${HTTPLIB_VERSION}" HTTPLIB_VERSION)
message(STATUS "cpp-httplib ${HTTPLIB_VERSION} from ${THIRD_PARTY_DIR}/cpp-httplib")
add_library(vellowen_httplib INTERFACE)
target_include_directories(vellowen_httplib SYSTEM INTERFACE ${THIRD_PARTY_DIR}/cpp-httplib)
target_link_libraries(vellowen_httplib INTERFACE ws2_32 crypt32)
