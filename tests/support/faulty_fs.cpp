#include "support/faulty_fs.h"

#include <fmt/format.h>

#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::testing {

bool is_at_or_below(const fs::path& path, const fs::path& folder) {
  const auto plain = [](const fs::path& p) { return to_path(winutil::plain(to_utf8(p))); };
  const auto rel = plain(path).lexically_relative(plain(folder));
  return !rel.empty() && *rel.begin() != "..";
}

void FaultyFileSystem::inject(const Fault& fault) {
  std::lock_guard guard(mutex_);
  armed_.push_back({fault});
}

void FaultyFileSystem::clear() {
  std::lock_guard guard(mutex_);
  armed_.clear();
  for (auto& c : counters_) c = 0;
}

namespace {

// The error a fault stands for, as the real call would throw it.
OsError fault_error(const Fault& fault, const fs::path& path, const fs::path& path2 = {}) {
  if (fault.winerror == 0) return OsError(fault.error, path.string(), path2.string());
  // Windows' own descriptions of the codes tests use; any other is only numbered.
  std::string description = fmt::format("Windows error {}", fault.winerror);
  if (fault.winerror == 32) {
    description = "The process cannot access the file because it is being used by another process";
  } else if (fault.winerror == 33) {
    description = "The process cannot access the file because another process has locked a portion of the file";
  }
  return OsError::windows(fault.winerror, fault.error, description, path.string(), path2.string());
}

}  // namespace

std::optional<Fault> FaultyFileSystem::injected(Call call, const fs::path& path) {
  counters_[static_cast<std::size_t>(call)]++;
  if (before) before(call, path);
  std::lock_guard guard(mutex_);
  std::optional<Fault> hit;
  for (auto& a : armed_) {
    if (a.fault.call != call || a.spent) continue;
    if (!a.fault.under.empty() && !is_at_or_below(path, a.fault.under)) continue;
    ++a.seen;
    if (a.seen == a.fault.nth || (a.fault.persistent && a.seen > a.fault.nth)) {
      hit = a.fault;
      if (!a.fault.persistent) a.spent = true;
    }
  }
  return hit;
}

void FaultyFileSystem::check(Call call, const fs::path& path, const fs::path& path2) {
  if (const auto fault = injected(call, path)) throw fault_error(*fault, path, path2);
}

sysio::File FaultyFileSystem::open_read(const fs::path& path) {
  check(Call::open_read, path);
  return inner_.open_read(path);
}
sysio::File FaultyFileSystem::open_write(const fs::path& path, sysio::Create how) {
  check(Call::open_write, path);
  return inner_.open_write(path, how);
}
std::size_t FaultyFileSystem::read(sysio::File& file, void* buffer, std::size_t size) {
  check(Call::read, file.path());
  return inner_.read(file, buffer, size);
}
void FaultyFileSystem::write(sysio::File& file, const void* buffer, std::size_t size) {
  check(Call::write, file.path());
  inner_.write(file, buffer, size);
}
long long FaultyFileSystem::copy_range(sysio::File& in, sysio::File& out, std::size_t size) {
  // An injected "cannot do it" error answers -1 as the real one does, so tests can force the
  // read-and-write road.
  if (const auto fault = injected(Call::copy_range, in.path())) {
    const int error = fault->error;
    if (fault->winerror == 0 &&
        (error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == EBADF))
      return -1;
    throw fault_error(*fault, in.path(), out.path());
  }
  return inner_.copy_range(in, out, size);
}
sysio::DataRegion FaultyFileSystem::next_data(sysio::File& file, std::int64_t from) {
  check(Call::next_data, file.path());
  return inner_.next_data(file, from);
}
void FaultyFileSystem::seek(sysio::File& file, std::int64_t offset) {
  check(Call::seek, file.path());
  inner_.seek(file, offset);
}
void FaultyFileSystem::set_size(sysio::File& file, std::int64_t size) {
  check(Call::set_size, file.path());
  inner_.set_size(file, size);
}
void FaultyFileSystem::fsync(sysio::File& file) {
  check(Call::fsync, file.path());
  inner_.fsync(file);
}
void FaultyFileSystem::close(sysio::File& file) {
  if (const auto fault = injected(Call::close, file.path())) {
    file.discard();  // a failed close still releases the descriptor
    throw fault_error(*fault, file.path());
  }
  inner_.close(file);
}
void FaultyFileSystem::set_times(sysio::File& file, std::int64_t atime_ns, std::int64_t mtime_ns) {
  check(Call::set_times, file.path());
  inner_.set_times(file, atime_ns, mtime_ns);
}
void FaultyFileSystem::set_mode(sysio::File& file, std::uint32_t mode) {
  check(Call::set_mode, file.path());
  inner_.set_mode(file, mode);
}
sysio::FileInfo FaultyFileSystem::fstat(sysio::File& file) {
  check(Call::fstat, file.path());
  return inner_.fstat(file);
}
void FaultyFileSystem::link(const fs::path& from, const fs::path& to) {
  check(Call::link, from, to);
  inner_.link(from, to);
}
void FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  check(Call::rename, from, to);
  inner_.rename(from, to);
}
void FaultyFileSystem::rename_no_replace(const fs::path& from, const fs::path& to) {
  check(Call::rename, from, to);
  inner_.rename_no_replace(from, to);
}
void FaultyFileSystem::unlink(const fs::path& path) {
  check(Call::unlink, path);
  inner_.unlink(path);
}
void FaultyFileSystem::mkdir(const fs::path& path) {
  check(Call::mkdir, path);
  inner_.mkdir(path);
}
void FaultyFileSystem::rmdir(const fs::path& path) {
  check(Call::rmdir, path);
  inner_.rmdir(path);
}
sysio::File FaultyFileSystem::open_volume(const fs::path& folder) {
#ifdef _WIN32
  return sysio::File(sysio::File::NONE, folder);
#else
  return inner_.open_volume(folder);
#endif
}
void FaultyFileSystem::sync_volume(sysio::File& volume) {
  check(Call::fsync, volume.path());
#ifndef _WIN32
  inner_.sync_volume(volume);
#endif
}

void FaultyFileSystem::sync_dir(const fs::path& path) {
  check(Call::sync_dir, path);
  inner_.sync_dir(path);
}
sysio::FileInfo FaultyFileSystem::stat(const fs::path& path, bool follow) {
  check(Call::stat, path);
  return inner_.stat(path, follow);
}
std::vector<sysio::DirEntry> FaultyFileSystem::list_dir(const fs::path& path) {
  check(Call::list_dir, path);
  return inner_.list_dir(path);
}
std::vector<sysio::StatEntry> FaultyFileSystem::list_dir_status(const fs::path& path) {
  check(Call::list_dir, path);
  auto entries = inner_.list_dir_status(path);
  for (auto& entry : entries) {
    if (const auto fault = injected(Call::stat, path / entry.name)) {
      entry.info.reset();
      entry.error = fault->error;
    }
  }
  return entries;
}
sysio::Space FaultyFileSystem::space(const fs::path& path) {
  check(Call::space, path);
  return inner_.space(path);
}
std::uint32_t FaultyFileSystem::get_attributes(const fs::path& path) {
  check(Call::attributes, path);
  return inner_.get_attributes(path);
}
void FaultyFileSystem::set_attributes(const fs::path& path, std::uint32_t bits) {
  check(Call::attributes, path);
  inner_.set_attributes(path, bits);
}

}  // namespace vellowen::testing
