// The real file system on Windows, on native handles. Paths reach the system as UTF-16, already in
// extended-length form (the callers pass winutil::epath), so long paths need nothing here.
//
// Sharing: a source is opened for reading with every sharing flag, so a program that has the file
// open with sharing allowed goes on undisturbed; one that holds it open without sharing makes the
// open fail with a sharing violation (32), which the copier judges as a file in use.
//
// Read-only files: the read-only attribute stands for the permission bits (a mode without any write
// bit sets it). It makes a delete and a rename over the file fail, so both clear it first and put it
// back when they fail.
//
// Durability: a file is forced to disk with FlushFileBuffers; a folder's entries as far as Windows
// offers it, by flushing a handle to the folder itself (opened with backup semantics). There is no
// whole-volume flush an ordinary user may call, so can_sync_volume is false and every file is
// flushed on its own.
//
// Holes: files are read and written whole, holes as zeros (next_data answers every file as data).
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <vector>

#include "vellowen/file_system.h"
#include "vellowen/paths.h"

namespace vellowen::sysio {
namespace {

// 100-nanosecond ticks between 1601-01-01 (the system's epoch) and 1970-01-01.
constexpr std::int64_t EPOCH_TICKS = 116444736000000000LL;

// The sharing a reader grants: everyone may go on reading, writing, renaming and deleting.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[noreturn]] void fail(DWORD code, const fs::path& path, const fs::path& path2 = {}) {
  throw OsError::windows(code, path.empty() ? std::string() : to_utf8(path),
                         path2.empty() ? std::string() : to_utf8(path2));
}

[[noreturn]] void fail_last(const fs::path& path, const fs::path& path2 = {}) {
  const DWORD code = ::GetLastError();
  fail(code, path, path2);
}

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

// Nanoseconds since 1970 from the system's ticks; beyond the range of the type the limit is kept.
std::int64_t nanoseconds(std::int64_t ticks) {
  const std::int64_t since = ticks - EPOCH_TICKS;
  if (since > INT64_MAX / 100) return INT64_MAX;
  if (since < INT64_MIN / 100) return INT64_MIN;
  return since * 100;
}

std::int64_t nanoseconds(const FILETIME& t) {
  return nanoseconds(static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

// The system's ticks for nanoseconds since 1970, rounded down; times before 1601 are held at its
// first tick (a tick of 0 means "leave unchanged" to the system).
FILETIME filetime_of(std::int64_t ns) {
  std::int64_t ticks = ns / 100;
  if (ns % 100 < 0) --ticks;
  ticks = ticks < -EPOCH_TICKS + 1 ? 1 : ticks + EPOCH_TICKS;
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return t;
}

// A reparse tag with this bit names another entry: a symbolic link, a junction, a mount point.
constexpr DWORD NAME_SURROGATE_BIT = 0x20000000;

// Reparse points that name another entry are the links of this system. Other reparse points (cloud
// placeholders, hydrated or not, deduplicated files) are ordinary files and folders with content of
// their own. One whose tag could not be read counts as a link: entering it could lead anywhere.
Kind kind_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag == 0 || (reparse_tag & NAME_SURROGATE_BIT)))
    return Kind::symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::regular;
}

// The permission bits the attributes stand for: everything but writing for a read-only entry.
std::uint32_t mode_of(DWORD attributes) {
  const std::uint32_t all = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0777 : 0666;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? all & ~0222u : all;
}

std::uint64_t file_id(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// The status of an open handle. The change time comes from the basic information; where a file
// system has none it is 0 (unknown).
FileInfo info_of_handle(HANDLE handle, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!::GetFileInformationByHandle(handle, &by_handle)) fail_last(path);
  DWORD tag = 0;
  if (by_handle.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info))
      tag = tag_info.ReparseTag;
  }
  FileInfo info;
  info.kind = kind_of(by_handle.dwFileAttributes, tag);
  info.size = static_cast<std::int64_t>(file_id(by_handle.nFileSizeHigh, by_handle.nFileSizeLow));
  info.mtime_ns = nanoseconds(by_handle.ftLastWriteTime);
  info.atime_ns = nanoseconds(by_handle.ftLastAccessTime);
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0)
    info.ctime_ns = nanoseconds(basic.ChangeTime.QuadPart);
  info.mode = mode_of(by_handle.dwFileAttributes);
  info.device = by_handle.dwVolumeSerialNumber;
  info.inode = file_id(by_handle.nFileIndexHigh, by_handle.nFileIndexLow);
  info.attributes = by_handle.dwFileAttributes;
  return info;
}

// What the listing or the attribute query tells without opening the entry (no identity, no
// change time).
FileInfo info_of_attributes(DWORD attributes, DWORD reparse_tag, const FILETIME& written, const FILETIME& accessed,
                            DWORD size_high, DWORD size_low) {
  FileInfo info;
  info.kind = kind_of(attributes, reparse_tag);
  info.size = static_cast<std::int64_t>(file_id(size_high, size_low));
  info.mtime_ns = nanoseconds(written);
  info.atime_ns = nanoseconds(accessed);
  info.mode = mode_of(attributes);
  info.attributes = attributes;
  return info;
}

// An open handle, closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens an entry only to read its status; no sharing mode of another program refuses that.
HANDLE open_for_status(const fs::path& path, bool follow) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// The attributes with the read-only bit taken off; the answer says what to put back, or nothing
// when there was nothing to take off.
// The attribute belongs to the file, not to the name: when other names share the file (a stored
// version made by a hard link), clearing it for this name clears it for them too, so it is put back
// on the file by its identity once this name is gone.
struct ReadOnlyCleared {
  fs::path path;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  bool other_names = false;
  FILE_ID_DESCRIPTOR id{};

  explicit ReadOnlyCleared(const fs::path& target) : path(target) {
    const DWORD found = ::GetFileAttributesW(path.c_str());
    if (found == INVALID_FILE_ATTRIBUTES || !(found & FILE_ATTRIBUTE_READONLY)) return;
    {
      const Handle file(open_for_status(path, false));
      BY_HANDLE_FILE_INFORMATION info;
      if (file.valid() && ::GetFileInformationByHandle(file.get(), &info) && info.nNumberOfLinks > 1) {
        other_names = true;
        id.dwSize = sizeof id;
        id.Type = FileIdType;
        id.FileId.QuadPart = static_cast<LONGLONG>(file_id(info.nFileIndexHigh, info.nFileIndexLow));
      }
    }
    const DWORD rest = found & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (::SetFileAttributesW(path.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL)) attributes = found;
  }
  // Puts the bit back after the operation failed (a failure here changes nothing more).
  void restore() const {
    if (attributes != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(path.c_str(), attributes);
  }
  // After the operation took this name away: the file lives on under its other names, read-only as
  // it was. Best effort; the operation itself has succeeded.
  void keep_for_other_names() {
    if (attributes == INVALID_FILE_ATTRIBUTES || !other_names) return;
    const Handle folder(::CreateFileW(path.parent_path().c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) return;
    const Handle file(::OpenFileById(folder.get(), &id, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                                     nullptr, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!file.valid()) return;
    FILE_BASIC_INFO basic{};  // times of 0: left as they are
    basic.FileAttributes = attributes;
    ::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic);
  }
};

// The entries of a folder by the plain listing: names, kinds and what the listing carries.
template <typename Visit>
void find_entries(const fs::path& folder, Visit visit) {
  const auto pattern = folder / L"*";
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // An empty root of a drive has not even "." to find.
    if (code == ERROR_FILE_NOT_FOUND) {
      const DWORD attributes = ::GetFileAttributesW(folder.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    }
    fail(code, folder);
  }
  // Closed also when a visitor throws.
  struct FindCloser {
    void operator()(HANDLE handle) const { ::FindClose(handle); }
  };
  const std::unique_ptr<void, FindCloser> search(find);
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") visit(data);
    if (!::FindNextFileW(find, &data)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_NO_MORE_FILES) fail(code, folder);
      return;
    }
  }
}

std::string utf8_name(const wchar_t* name, std::size_t length) {
  return to_utf8(fs::path(std::wstring(name, length)));
}

class WindowsFileSystem final : public FileSystem {
 public:
  File open_read(const fs::path& path) override {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_last(path);
    return File(reinterpret_cast<std::intptr_t>(h), path);
  }

  File open_write(const fs::path& path, Create how) override {
    // Reading the status back (fstat, set_mode) needs the attributes too. Others may read the file
    // while it is written, and it may be renamed or removed under the open handle.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, how == Create::exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_last(path);
    return File(reinterpret_cast<std::intptr_t>(h), path);
  }

  std::size_t read(File& file, void* buffer, std::size_t size) override {
    DWORD done = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle_of(file), buffer, want, &done, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
      fail(code, file.path());
    }
    return done;
  }

  void write(File& file, const void* buffer, std::size_t size) override {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
      DWORD done = 0;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
      if (!::WriteFile(handle_of(file), p, want, &done, nullptr)) fail_last(file.path());
      if (done == 0) fail(ERROR_DISK_FULL, file.path());  // nothing taken and no reason given
      p += done;
      size -= done;
    }
  }

  long long copy_range(File&, File&, std::size_t) override { return -1; }

  DataRegion next_data(File& file, std::int64_t from) override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_of(file), &size)) fail_last(file.path());
    const std::int64_t end = size.QuadPart;
    const std::int64_t start = std::min(from, end);
    seek(file, start);
    return {start, end};
  }

  void seek(File& file, std::int64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!::SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN)) fail_last(file.path());
  }

  void set_size(File& file, std::int64_t size) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) fail_last(file.path());
  }

  void fsync(File& file) override {
    if (!::FlushFileBuffers(handle_of(file))) fail_last(file.path());
  }

  void start_writeback(File&) noexcept override {}

  void close(File& file) override {
    if (!file.is_open()) return;
    const auto h = reinterpret_cast<HANDLE>(file.release());
    if (!::CloseHandle(h)) fail_last(file.path());
  }

  void set_times(File& file, std::int64_t atime_ns, std::int64_t mtime_ns) override {
    const FILETIME accessed = filetime_of(atime_ns);
    const FILETIME written = filetime_of(mtime_ns);
    if (!::SetFileTime(handle_of(file), nullptr, &accessed, &written)) fail_last(file.path());
  }

  void set_mode(File& file, std::uint32_t mode) override {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic)) fail_last(file.path());
    const bool read_only = (mode & 0222) == 0;
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (read_only) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == basic.FileAttributes) return;
    FILE_BASIC_INFO change{};  // times of 0: left as they are
    change.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle_of(file), FileBasicInfo, &change, sizeof change)) fail_last(file.path());
  }

  FileInfo fstat(File& file) override { return info_of_handle(handle_of(file), file.path()); }

  void link(const fs::path& from, const fs::path& to) override {
    if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) fail_last(from, to);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    ReadOnlyCleared target(to);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      target.keep_for_other_names();
      return;
    }
    const DWORD code = ::GetLastError();
    target.restore();
    fail(code, from, to);
  }

  void rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) fail_last(from, to);
  }

  void unlink(const fs::path& path) override {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail_last(path);
    // A junction or a link to a folder is a link, but the system removes it as a folder.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (!::RemoveDirectoryW(path.c_str())) fail_last(path);
      return;
    }
    ReadOnlyCleared file(path);
    if (::DeleteFileW(path.c_str())) {
      file.keep_for_other_names();
      return;
    }
    const DWORD code = ::GetLastError();
    file.restore();
    fail(code, path);
  }

  void mkdir(const fs::path& path) override {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    }
    fail(code, path);
  }

  void rmdir(const fs::path& path) override {
    if (!::RemoveDirectoryW(path.c_str())) fail_last(path);
  }

  void sync_dir(const fs::path& path) override {
    // Flushing needs a handle that may write; backup semantics is what lets a folder be opened.
    const Handle folder(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) fail_last(path);
    if (::FlushFileBuffers(folder.get())) return;
    const DWORD code = ::GetLastError();
    // File systems that cannot flush a folder: its entries are as durable as they get there.
    switch (code) {
      case ERROR_INVALID_FUNCTION:
      case ERROR_INVALID_HANDLE:
      case ERROR_NOT_SUPPORTED:
      case ERROR_INVALID_PARAMETER:
      case ERROR_WRITE_PROTECT: return;
      default: fail(code, path);
    }
  }

  bool can_sync_volume(const fs::path&) override { return false; }
  // A file index is unique only while the file is open on some file systems (FAT numbers it by its
  // place in the folder, shares by the server's whim), and the volume serial says nothing about a
  // network drive: ids here never prove a file is the same one on their own.
  bool stable_file_ids(const fs::path&) override { return false; }

  // Windows lets no ordinary user flush a whole volume (can_sync_volume is false).
  File open_volume(const fs::path& folder) override { fail(ERROR_NOT_SUPPORTED, folder); }
  void sync_volume(File& volume) override { fail(ERROR_NOT_SUPPORTED, volume.path()); }

  FileInfo stat(const fs::path& path, bool follow) override {
    const Handle h(open_for_status(path, follow));
    if (h.valid()) return info_of_handle(h.get(), path);
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) fail(code, path);
    // Some entries refuse even an open for their status (the paging file, a folder without the
    // right to list it); the attribute query still answers for them.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) fail(code, path);
    DWORD tag = 0;
    if (!follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) tag = reparse_tag(path);
    return info_of_attributes(data.dwFileAttributes, tag, data.ftLastWriteTime, data.ftLastAccessTime,
                              data.nFileSizeHigh, data.nFileSizeLow);
  }

  std::vector<DirEntry> list_dir(const fs::path& path) override {
    std::vector<DirEntry> out;
    find_entries(path, [&](const WIN32_FIND_DATAW& data) {
      out.push_back({utf8_name(data.cFileName, std::wcslen(data.cFileName)),
                     kind_of(data.dwFileAttributes, data.dwReserved0)});
    });
    return out;
  }

  std::vector<StatEntry> list_dir_status(const fs::path& path) override {
    // One handle to the folder reads every entry's status with the listing, identity and change
    // time included; a file system that cannot list that way is listed plainly.
    const Handle folder(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) fail_last(path);
    BY_HANDLE_FILE_INFORMATION own;
    if (!::GetFileInformationByHandle(folder.get(), &own)) fail_last(path);
    std::vector<StatEntry> out;
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // aligned for the records
    for (bool first = true;; first = false) {
      if (!::GetFileInformationByHandleEx(folder.get(), first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                          buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        if (first && (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
                      code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_LEVEL))
          return list_plainly(path);
        fail(code, path);
      }
      const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
      for (;;) {
        const auto& record = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring_view name(record.FileName, record.FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") out.push_back(entry_of(record, own.dwVolumeSerialNumber));
        if (record.NextEntryOffset == 0) break;
        at += record.NextEntryOffset;
      }
    }
    return out;
  }

  Space space(const fs::path& path) override {
    ULARGE_INTEGER available, total, free_total;
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, &total, &free_total)) fail_last(path);
    return Space{available.QuadPart, total.QuadPart};
  }

  std::uint32_t get_attributes(const fs::path& path) override {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail_last(path);
    return attributes;
  }

  void set_attributes(const fs::path& path, std::uint32_t bits) override {
    if (!::SetFileAttributesW(path.c_str(), bits ? bits : FILE_ATTRIBUTE_NORMAL)) fail_last(path);
  }

 private:
  // The reparse tag of a link or other reparse point, 0 when it cannot be read.
  static DWORD reparse_tag(const fs::path& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return 0;
    ::FindClose(find);
    return data.dwReserved0;
  }

  static StatEntry entry_of(const FILE_ID_BOTH_DIR_INFO& record, DWORD volume) {
    StatEntry entry;
    entry.name = utf8_name(record.FileName, record.FileNameLength / sizeof(wchar_t));
    FileInfo info;
    // For a reparse point the listing carries its tag where the extended attributes' size would be.
    info.kind = kind_of(record.FileAttributes, (record.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? record.EaSize : 0);
    info.size = record.EndOfFile.QuadPart;
    info.mtime_ns = nanoseconds(record.LastWriteTime.QuadPart);
    info.atime_ns = nanoseconds(record.LastAccessTime.QuadPart);
    if (record.ChangeTime.QuadPart != 0) info.ctime_ns = nanoseconds(record.ChangeTime.QuadPart);
    info.mode = mode_of(record.FileAttributes);
    info.device = volume;
    info.inode = static_cast<std::uint64_t>(record.FileId.QuadPart);
    info.attributes = record.FileAttributes;
    entry.info = info;
    return entry;
  }

  static std::vector<StatEntry> list_plainly(const fs::path& path) {
    std::vector<StatEntry> out;
    find_entries(path, [&](const WIN32_FIND_DATAW& data) {
      StatEntry entry;
      entry.name = utf8_name(data.cFileName, std::wcslen(data.cFileName));
      entry.info = info_of_attributes(data.dwFileAttributes, data.dwReserved0, data.ftLastWriteTime,
                                      data.ftLastAccessTime, data.nFileSizeHigh, data.nFileSizeLow);
      out.push_back(std::move(entry));
    });
    return out;
  }
};

}  // namespace

void File::discard() noexcept {
  if (handle_ != NONE) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = NONE;
}

FileSystem& real_file_system() {
  static WindowsFileSystem instance;
  return instance;
}

}  // namespace vellowen::sysio
