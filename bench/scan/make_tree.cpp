// Generates the benchmark's source tree, the same on every run: FILES files of about 4 KiB
// (3 to 5 KiB) in leaf folders of 50, the leaves grouped 50 to a top folder (100,000 files make
// 2,000 leaves and 40 tops), with fixed modification times. With --mirror, also a mirror of hard
// links to every file (same size and time: what a finished backup holds), on the same file system.
//
//   make_tree ROOT [--files N] [--mirror DIR]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int PER_FOLDER = 50;
constexpr std::int64_t BASE_TIME_NS = 1'700'000'000LL * 1'000'000'000LL;

// splitmix64: a fixed sequence on every platform and compiler.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A root that looks like an option ("--help") is a mistake, not a folder to fill with files.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: make_tree ROOT [--files N] [--mirror DIR]\n");
    return 2;
  }
  const fs::path root = argv[1];
  long files = 100000;
  fs::path mirror;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--mirror") == 0) mirror = argv[i + 1];
  }
  static const char* const extensions[] = {".docx", ".jpg", ".txt", ".pdf", ".xlsx", ".png", ".odt", ".csv"};
  Random random{20240611};
  std::vector<char> buffer(5 * 1024);
  for (long i = 0; i < files; ++i) {
    const long leaf = i / PER_FOLDER;
    char name[64];
    std::snprintf(name, sizeof name, "d%03ld/s%02ld/file-%06ld%s", leaf / PER_FOLDER, leaf % PER_FOLDER, i,
                  extensions[random.next() % 8]);
    const fs::path rel = name;
    if (i % PER_FOLDER == 0) {
      std::error_code ec;
      fs::create_directories(root / rel.parent_path(), ec);
      if (ec) die("create " + (root / rel.parent_path()).string());
      if (!mirror.empty()) fs::create_directories(mirror / rel.parent_path(), ec);
    }
    const std::size_t size = 3 * 1024 + random.next() % (2 * 1024 + 1);
    for (std::size_t k = 0; k < size; k += 8) {
      const std::uint64_t word = random.next();
      std::memcpy(buffer.data() + k, &word, std::min<std::size_t>(8, size - k));
    }
    const fs::path path = root / rel;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + path.string());
    if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) die("write " + path.string());
    const std::int64_t mtime = BASE_TIME_NS + i * 1'000'003'007LL;
    const timespec times[2] = {{static_cast<time_t>(mtime / 1'000'000'000), static_cast<long>(mtime % 1'000'000'000)},
                               {static_cast<time_t>(mtime / 1'000'000'000), static_cast<long>(mtime % 1'000'000'000)}};
    if (::futimens(fd, times) != 0) die("set times " + path.string());
    ::close(fd);
    if (!mirror.empty() && ::link(path.c_str(), (mirror / rel).c_str()) != 0 && errno != EEXIST)
      die("link " + (mirror / rel).string());
  }
  const long leaves = (files + PER_FOLDER - 1) / PER_FOLDER;
  std::printf("%ld files in %ld folders below %s\n", files, leaves + (leaves + PER_FOLDER - 1) / PER_FOLDER,
              root.c_str());
  return 0;
}
