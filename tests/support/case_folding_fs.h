// A file system for tests that behaves like one that ignores letter case but keeps it (FAT, exFAT,
// NTFS, SMB shares) below a root folder: every path below the root is resolved name by name to an
// existing entry whose name differs only in case, so "Report.txt" and "report.txt" are one file
// there. Everything else is passed on to another file system unchanged.
#pragma once


#include "vellowen/file_system.h"

namespace vellowen::testing {

namespace fs = std::filesystem;

class CaseFoldingFileSystem : public FileSystem {
 public:
  CaseFoldingFileSystem(fs::path root, FileSystem& inner = real_file_system())
      : root_(std::move(root)), inner_(inner) {}

  // The path as the folding file system finds it: each name below the root replaced by an existing
  // entry's name when they differ only in case.
  fs::path resolve(const fs::path& path);

  sysio::File open_read(const fs::path& path) override { return inner_.open_read(resolve(path)); }
  sysio::File open_write(const fs::path& path, sysio::Create how) override {
    return inner_.open_write(resolve(path), how);
  }
  std::size_t read(sysio::File& f, void* b, std::size_t n) override { return inner_.read(f, b, n); }
  void write(sysio::File& f, const void* b, std::size_t n) override { inner_.write(f, b, n); }
  long long copy_range(sysio::File& in, sysio::File& out, std::size_t n) override { return inner_.copy_range(in, out, n); }
  sysio::DataRegion next_data(sysio::File& f, std::int64_t from) override { return inner_.next_data(f, from); }
  void seek(sysio::File& f, std::int64_t offset) override { inner_.seek(f, offset); }
  void set_size(sysio::File& f, std::int64_t size) override { inner_.set_size(f, size); }
  void fsync(sysio::File& f) override { inner_.fsync(f); }
  void start_writeback(sysio::File& f) noexcept override { inner_.start_writeback(f); }
  void close(sysio::File& f) override { inner_.close(f); }
  void set_times(sysio::File& f, std::int64_t a, std::int64_t m) override { inner_.set_times(f, a, m); }
  void set_mode(sysio::File& f, std::uint32_t mode) override { inner_.set_mode(f, mode); }
  sysio::FileInfo fstat(sysio::File& f) override { return inner_.fstat(f); }
  void link(const fs::path& from, const fs::path& to) override { inner_.link(resolve(from), resolve(to)); }
  // A rename onto a name that differs only in case replaces that entry, keeping its spelling.
  void rename(const fs::path& from, const fs::path& to) override { inner_.rename(resolve(from), resolve(to)); }
  void rename_no_replace(const fs::path& from, const fs::path& to) override {
    inner_.rename_no_replace(resolve(from), resolve(to));
  }
  void unlink(const fs::path& path) override { inner_.unlink(resolve(path)); }
  void mkdir(const fs::path& path) override { inner_.mkdir(resolve(path)); }
  void rmdir(const fs::path& path) override { inner_.rmdir(resolve(path)); }
  void sync_dir(const fs::path& path) override { inner_.sync_dir(resolve(path)); }
  bool can_sync_volume(const fs::path& path) override { return inner_.can_sync_volume(resolve(path)); }
  sysio::File open_volume(const fs::path& folder) override { return inner_.open_volume(resolve(folder)); }
  void sync_volume(sysio::File& volume) override { inner_.sync_volume(volume); }
  bool stable_file_ids(const fs::path& path) override { return inner_.stable_file_ids(resolve(path)); }
  sysio::FileInfo stat(const fs::path& path, bool follow) override { return inner_.stat(resolve(path), follow); }
  std::vector<sysio::DirEntry> list_dir(const fs::path& path) override { return inner_.list_dir(resolve(path)); }
  std::vector<sysio::StatEntry> list_dir_status(const fs::path& path) override {
    return inner_.list_dir_status(resolve(path));
  }
  sysio::Space space(const fs::path& path) override { return inner_.space(resolve(path)); }
  std::uint32_t get_attributes(const fs::path& path) override { return inner_.get_attributes(resolve(path)); }
  void set_attributes(const fs::path& path, std::uint32_t bits) override { inner_.set_attributes(resolve(path), bits); }

 private:
  fs::path root_;
  FileSystem& inner_;
};

}  // namespace vellowen::testing
