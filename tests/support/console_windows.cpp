// The test program's own output on Windows: plain "\n" line ends, as on every other system.
// ctest reads the list of tests (--gtest_list_tests) line by line, and a "\r" the C runtime's
// text mode adds would end up in every test's name.
#ifdef _WIN32
#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace {

const bool binary_output = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
#endif
