// A real, size-limited tmpfs mounted at a folder for the life of the object (Linux; needs the right
// to mount). Tests that cannot mount skip with why_not().
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>

#include <fmt/format.h>

namespace vellowen::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MIB = 1024 * 1024;

// Mounted at construction when permitted, unmounted again at the latest when the object goes.
class Tmpfs {
 public:
  Tmpfs(fs::path at, std::uint64_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const auto options = fmt::format("size={}", bytes);
    if (::mount("vellowen-test", at_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      error_ = errno;
  }
  ~Tmpfs() { unmount(); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  std::string why_not() const {
    return fmt::format("mounting a tmpfs is not permitted here ({}); run the tests as root on a machine that "
                       "allows mounts to cover real volumes",
                       std::strerror(error_));
  }
  // Unmounts, as an unplugged drive goes: the mount-point folder stays behind.
  void unmount() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace vellowen::testing
