// Feeds arbitrary bytes, as a relative path sent by the window, to the restore containment check
// over a real tree whose links lead inside, outside, up, to the system root, in a loop and
// nowhere. Properties (any failure aborts):
// - a path it accepts is the root joined with the path;
// - read as text it stays inside the root, both with this system's separators and with "/" and
//   "\" both taken as separators (".." and roots are judged either way);
// - resolved as the system resolves it, every link on the way followed, it stays inside the root;
// - a plain lower-case path ("a/bc/d") is accepted: the tree's links all have capital names, so
//   such a path meets none, and refusing it would be a check that refuses too much;
// - a plain name is one component directly below the root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vellowen/engine/restore.h"
#include "vellowen/file_system.h"
#include "vellowen/paths.h"

namespace {

namespace fs = std::filesystem;
using vellowen::is_within;
using vellowen::normal_form;
using vellowen::PathStyle;

fs::path g_base;       // the temporary folder holding the tree
fs::path g_root;       // the root the paths are checked against
fs::path g_real_root;  // the root with links resolved

void remove_tree() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

void make_tree() {
  std::string pattern = (fs::temp_directory_path() / "restore-path-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  g_base = pattern;
  g_root = g_base / "root";
  fs::create_directories(g_root / "dir" / "sub");
  fs::create_directories(g_base / "outside" / "x");
  { auto f = fopen((g_root / "file").c_str(), "w"); if (f) fclose(f); }
  fs::create_symlink(g_base, g_root / "Lup");
  fs::create_symlink("../outside", g_root / "Lout");
  fs::create_symlink("dir", g_root / "Lin");
  fs::create_symlink("/", g_root / "Labs");
  fs::create_symlink("Lloop", g_root / "Lloop");
  fs::create_symlink("../nowhere", g_root / "Ldangle");
  fs::create_symlink("file", g_root / "Lfile");
  fs::create_symlink("..", g_root / "dir" / "Lparent");
  fs::create_symlink("../../outside", g_root / "dir" / "Lescape");
  g_real_root = fs::canonical(g_root);
  atexit(remove_tree);
}

bool text_inside(const std::string& path, const fs::path& root) {
  const auto root_text = normal_form(root.string(), PathStyle::posix);
  return is_within(normal_form(path, PathStyle::posix), root_text, PathStyle::posix);
}

bool plain_lower_case(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  char previous = '/';
  for (char c : rel) {
    if (c == '/' && previous == '/') return false;
    if (c != '/' && (c < 'a' || c > 'z')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string rel(reinterpret_cast<const char*>(data), size);
  const auto answer = vellowen::engine::path_inside(vellowen::real_file_system(), g_root, rel);

  if (vellowen::engine::is_plain_name(rel)) {
    if (!answer && plain_lower_case(rel)) abort();
    const auto joined = normal_form((g_root / rel).string(), PathStyle::posix);
    if (normal_form(g_root.string(), PathStyle::posix) + "/" + rel != joined) abort();
  }
  if (!answer) {
    if (plain_lower_case(rel)) abort();
    return 0;
  }

  // The root joined with the path (repeated and trailing separators aside).
  if (normal_form(answer->string(), PathStyle::posix) != normal_form(g_root.string() + "/" + rel, PathStyle::posix))
    abort();

  // As text, with this system's separators and with both kinds.
  if (!text_inside(answer->string(), g_root)) abort();
  std::string both = rel;
  for (auto& c : both)
    if (c == '\\') c = '/';
  if (!text_inside(g_root.string() + "/" + both, g_root)) abort();

  // As the system resolves it. A path the system cannot name at all (a component or the whole
  // too long) reaches nothing.
  std::error_code ec;
  const auto real = fs::weakly_canonical(*answer, ec);
  if (ec) {
    if (ec == std::errc::filename_too_long) return 0;
    abort();
  }
  if (!is_within(real.string(), g_real_root.string(), PathStyle::posix)) abort();
  return 0;
}
