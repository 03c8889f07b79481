// The Windows change notifier, on ReadDirectoryChangesW. One folder handle per watch: the system
// watches a whole tree through one handle (or only the folder's direct entries), so folders that
// appear later need nothing of their own.
//
// Every watch's reads complete on one I/O completion port, and one thread waits on it. The first
// read of a watch is issued when the watch is added, so changes made between add_watch() and
// start() are kept by the system and reported once the thread runs. stop() posts a packet with no
// watch to the port, which ends the thread at once however quiet the folders are.
//
// Reports come as records of a buffer. A rename is two records, the old name and then the new one;
// paired, they are one move report. An old name whose partner does not follow within MOVE_PAIR_WAIT
// is a deletion (moved out of every watch); a new name alone is a creation (moved in from outside).
// A buffer that comes back empty, or the system's "enumerate the folder" answer, means reports
// were lost: an overflow report asks for a full walk.
//
// Windows does not say whether an entry is a file or a folder: an entry that appears is looked at,
// and a folder that appears under a recursive watch has its content reported too (a folder moved in
// whole, or made with files in it before the report was read).
//
// Unwatched folders: a watch whose reads fail for good (its folder removed or renamed, its share
// gone) is kept, marked lost, and listed until retry_unwatched() opens its folder again. Watches are
// added and reopened by the thread itself while it runs (NotifierRequests, woken by a packet with
// REQUEST_KEY), so that only the thread ever issues or collects a watch's reads.
#include "vellowen/engine/notifier.h"
#include "vellowen/engine/notifier_thread.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// The largest buffer a network share takes for one read.
constexpr std::size_t BUFFER_BYTES = 64 * 1024;

// How long the old half of a rename waits for its new half. The system delivers both in one buffer
// almost always; one that falls at a buffer's end comes with the very next read.
constexpr auto MOVE_PAIR_WAIT = std::chrono::milliseconds(20);
// How often, and how far apart, a folder that just appeared is asked for its listing before a full
// walk is asked for instead.
constexpr int LIST_ATTEMPTS = 3;
constexpr auto LIST_RETRY_WAIT = std::chrono::milliseconds(25);

// How long the ending thread waits for the system to hand back reads it cancelled.
constexpr DWORD CANCEL_DRAIN_MS = 2000;

constexpr double DESTROY_JOIN_SECONDS = 5.0;

// The completion key of the packet that asks the thread to serve requests. Watches' keys are their
// addresses, and the stop packet's key is 0.
constexpr ULONG_PTR REQUEST_KEY = 1;

auto notifier_log() { return log::get("vellowen.engine.notifier"); }

std::string join_path(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

// The registered text without trailing separators, keeping a drive's root ("C:\") whole.
std::string registered_text(const fs::path& folder) {
  std::string path = to_utf8(folder);
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         !(path.size() == 3 && path[1] == ':'))
    path.pop_back();
  return path;
}

// One watched folder and its read in flight. Its address is the completion key of its reads, and
// the system writes into its buffer until the read completes, so it never moves.
struct Watch {
  std::string path;  // as registered, for the reports
  fs::path folder;   // in extended form, for looking at what appeared
  bool recursive = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(BUFFER_BYTES / sizeof(DWORD));  // aligned for the records
  bool pending = false;  // a read is under way (touched only by the thread that owns the port's reads)
  bool gone = false;     // its reads failed for good: the folder is not watched (listed as unwatched)

  // Asks for the next batch of reports. False when the system refuses (the folder is gone).
  bool arm() {
    overlapped = OVERLAPPED{};
    pending = ::ReadDirectoryChangesW(handle, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                                      recursive ? TRUE : FALSE, NOTIFY_FILTER, nullptr, &overlapped, nullptr) != 0;
    return pending;
  }

  void close() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
};

// Everything the thread touches, shared with the notifier object so that a detached thread never
// outlives what it uses.
struct Shared {
  HANDLE port = nullptr;
  std::shared_ptr<ChangeHandler> handler;

  std::atomic<bool> stopping{false};

  NotifierRequests requests;

  mutable std::mutex mutex;  // guards the list of watches and their `gone` flags as others read them
  std::vector<std::unique_ptr<Watch>> watches;
  bool released = false;  // the watches' handles are closed

  ~Shared() {
    release_watches();
    if (port) ::CloseHandle(port);
  }

  // Opens the folder and issues its first read, so that changes from now on are kept by the system
  // even before the thread runs. Throws OsError when the folder cannot be watched.
  static void open(Watch& watch, HANDLE port) {
    const DWORD attributes = ::GetFileAttributesW(watch.folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = ::GetLastError();
      throw OsError::windows(code, watch.path);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw OsError::windows(ERROR_DIRECTORY, watch.path);
    watch.handle = ::CreateFileW(watch.folder.c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch.handle == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      throw OsError::windows(code, watch.path);
    }
    if (!::CreateIoCompletionPort(watch.handle, port, reinterpret_cast<ULONG_PTR>(&watch), 0) || !watch.arm()) {
      const DWORD code = ::GetLastError();
      watch.close();
      throw OsError::windows(code, watch.path);
    }
  }

  // A folder registered by add_watch().
  void add(const fs::path& folder, bool recursive) {
    auto watch = std::make_unique<Watch>();
    watch->path = registered_text(folder);
    watch->folder = winutil::epath(folder);
    watch->recursive = recursive;
    open(*watch, port);
    std::lock_guard lock(mutex);
    watches.push_back(std::move(watch));
  }

  // Opens every lost watch's folder again. One that still cannot be opened stays lost.
  void retry() {
    std::vector<Watch*> lost;
    {
      std::lock_guard lock(mutex);
      for (const auto& watch : watches)
        if (watch->gone) lost.push_back(watch.get());
    }
    for (Watch* watch : lost) {
      if (stopping) return;
      try {
        open(*watch, port);
      } catch (const OsError& e) {
        notifier_log()->debug("'{}' still cannot be watched: {}", watch->path, e.what());
        continue;
      }
      std::lock_guard lock(mutex);
      watch->gone = false;
    }
  }

  void emit(const Change& change) {
    if (stopping) return;
    try {
      handler->dispatch(change);
    } catch (...) {
      log::failure(*notifier_log(), spdlog::level::err, "A change handler failed", std::current_exception());
    }
  }

  // Cancels every read in flight, waits for the system to hand each one back (until then it may
  // still write into the watch's buffer), and closes the folders. A read that is not handed back in
  // time keeps its watch alive for good rather than free a buffer the system may still fill.
  void release_watches() {
    std::vector<std::unique_ptr<Watch>> own;
    {
      std::lock_guard lock(mutex);
      if (released) return;
      released = true;
      own.swap(watches);
    }
    std::size_t pending = 0;
    for (auto& w : own) {
      if (w->pending) {
        ::CancelIoEx(w->handle, &w->overlapped);
        ++pending;
      }
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(CANCEL_DRAIN_MS);
    while (pending > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) break;
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, static_cast<DWORD>(left));
      if (!overlapped) {
        if (!ok) break;  // nothing more came in time
        continue;        // the stop packet
      }
      auto* w = reinterpret_cast<Watch*>(key);
      if (w->pending) {
        w->pending = false;
        --pending;
      }
    }
    for (auto& w : own) {
      w->close();
      if (w->pending) (void)w.release();  // deliberately kept: the system still owns its buffer
    }
  }
};

// The thread's side: waits for completed reads, turns their records into reports and pairs the
// halves of renames.
class Reader {
 public:
  explicit Reader(Shared& shared) : s_(shared) {}

  void run() {
    while (!s_.stopping) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(s_.port, &bytes, &key, &overlapped, wait_ms());
      const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
      if (!overlapped) {
        if (!ok && code == WAIT_TIMEOUT) {
          flush_move();
          continue;
        }
        if (key == 0) return;  // the stop packet, or the port closed
        if (key == REQUEST_KEY) s_.requests.serve();
        continue;
      }
      auto& watch = *reinterpret_cast<Watch*>(key);
      watch.pending = false;
      if (s_.stopping) return;
      if (!ok) {
        if (code == ERROR_NOTIFY_ENUM_DIR) {
          overflow(watch);
        } else if (code != ERROR_OPERATION_ABORTED) {
          lose(watch, code);
        }
        continue;
      }
      if (bytes == 0) {  // the system's buffer ran over: what happened meanwhile is lost
        overflow(watch);
        continue;
      }
      // The records are read from a copy, so the next read is under way while they are handed on.
      const auto* first = reinterpret_cast<const unsigned char*>(watch.buffer.data());
      std::vector<unsigned char> records(first, first + std::min<std::size_t>(bytes, BUFFER_BYTES));
      rearm(watch);
      handle(watch, records);
    }
  }

 private:
  struct OldName {
    Watch* watch;
    std::string path;
    SteadyClock::time_point seen;
  };

  DWORD wait_ms() const {
    if (!old_name_) return INFINITE;
    const auto left = old_name_->seen + MOVE_PAIR_WAIT - SteadyClock::now();
    return static_cast<DWORD>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }

  // The old half of a rename that found no partner: it left every watch.
  void flush_move() {
    if (!old_name_) return;
    OldName old = std::move(*old_name_);
    old_name_.reset();
    s_.emit(Change{ChangeKind::deleted, old.path, {}, false});
  }

  void rearm(Watch& watch) {
    if (!watch.arm()) lose(watch, ::GetLastError());
  }

  // Reports were lost. The watch goes on (the system keeps no stale state to repair, unlike a table
  // of folders), and the report asks for a full walk.
  void overflow(Watch& watch) {
    flush_move();
    rearm(watch);
    s_.emit(Change{ChangeKind::overflow, {}, {}, false});
  }

  // The folder can no longer be watched: most often it was removed or renamed, or its share went
  // away. It is listed as unwatched until a retry opens it again. Gone, it is reported as gone, as a
  // registered folder that goes away is; still there, what changed in it since its last read is
  // unknown, so a full walk is asked for.
  void lose(Watch& watch, DWORD code) {
    flush_move();
    {
      std::lock_guard lock(s_.mutex);
      if (watch.gone) return;
      watch.gone = true;
    }
    // No read is under way now; the open handle would only keep a removed folder from going.
    if (!watch.pending) watch.close();
    notifier_log()->info("Changes in '{}' are no longer watched: {}", watch.path,
                         OsError::windows(code).what());
    const DWORD attributes = ::GetFileAttributesW(watch.folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      s_.emit(Change{ChangeKind::overflow, {}, {}, false});
    } else {
      s_.emit(Change{ChangeKind::deleted, watch.path, {}, true});
    }
  }

  bool is_folder(const Watch& watch, const std::string& relative) const {
    const DWORD attributes = ::GetFileAttributesW((watch.folder / to_path(relative)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  // An entry that appeared: a folder under a recursive watch brings its content along.
  void appeared(const Watch& watch, const std::string& relative, bool folder) {
    if (folder && watch.recursive) report_content(watch, relative);
  }

  // Reports every entry below a folder that just appeared as created. Links are not entered.
  void report_content(const Watch& watch, const std::string& relative) {
    std::vector<std::string> pending{relative};
    while (!pending.empty() && !s_.stopping) {
      const std::string below = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(watch.folder / to_path(below), ec);
      // A folder that has just been moved in can refuse a listing for a moment (seen under wine).
      for (int attempt = 1; ec && ec != std::errc::no_such_file_or_directory && attempt < LIST_ATTEMPTS; ++attempt) {
        std::this_thread::sleep_for(LIST_RETRY_WAIT);
        it = fs::directory_iterator(watch.folder / to_path(below), ec);
      }
      for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = join_path(below, to_utf8(it->path().filename()));
        std::error_code kind_ec;
        const bool folder = it->symlink_status(kind_ec).type() == fs::file_type::directory;
        s_.emit(Change{ChangeKind::created, join_path(watch.path, name), {}, folder});
        if (folder) pending.push_back(name);
      }
      // A folder that went away again is reported gone by its own record. One that could not be
      // listed may hold files no report will name: a full walk finds them.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        s_.emit(Change{ChangeKind::overflow, {}, {}, false});
        return;
      }
    }
  }

  void handle(Watch& watch, const std::vector<unsigned char>& records) {
    constexpr std::size_t HEAD = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    std::size_t at = 0;
    for (;;) {
      if (at + HEAD > records.size()) break;
      const auto& record = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(records.data() + at);
      if (at + HEAD + record.FileNameLength > records.size()) break;  // a record cut short
      const std::string relative = to_utf8(fs::path(std::wstring(record.FileName, record.FileNameLength / sizeof(WCHAR))));
      one(watch, record.Action, relative);
      if (record.NextEntryOffset == 0 || s_.stopping) break;
      at += record.NextEntryOffset;
    }
  }

  void one(Watch& watch, DWORD action, const std::string& relative) {
    const std::string path = join_path(watch.path, relative);
    if (action == FILE_ACTION_RENAMED_NEW_NAME) {
      const bool folder = is_folder(watch, relative);
      if (old_name_ && old_name_->watch == &watch) {
        const std::string old_path = std::move(old_name_->path);
        old_name_.reset();
        s_.emit(Change{ChangeKind::moved, old_path, path, folder});
        return;
      }
      flush_move();
      s_.emit(Change{ChangeKind::created, path, {}, folder});
      appeared(watch, relative, folder);
      return;
    }
    flush_move();
    switch (action) {
      case FILE_ACTION_ADDED: {
        const bool folder = is_folder(watch, relative);
        s_.emit(Change{ChangeKind::created, path, {}, folder});
        appeared(watch, relative, folder);
        break;
      }
      case FILE_ACTION_REMOVED: s_.emit(Change{ChangeKind::deleted, path, {}, false}); break;
      case FILE_ACTION_MODIFIED: s_.emit(Change{ChangeKind::modified, path, {}, false}); break;
      case FILE_ACTION_RENAMED_OLD_NAME: old_name_ = OldName{&watch, path, SteadyClock::now()}; break;
      default: break;  // an action this build does not know: the full passes see what it was
    }
  }

  Shared& s_;
  std::optional<OldName> old_name_;
};

void run_thread(std::shared_ptr<Shared> shared) {
  shared->requests.reader_begins();
  try {
    Reader(*shared).run();
  } catch (...) {
    log::failure(*notifier_log(), spdlog::level::err, "The change notifier stopped on a failure",
                 std::current_exception());
  }
  shared->requests.reader_ends();
  shared->release_watches();
}

class WindowsNotifier final : public Notifier {
 public:
  explicit WindowsNotifier(std::shared_ptr<ChangeHandler> handler) : s_(std::make_shared<Shared>()) {
    if (!handler) throw std::invalid_argument("a change notifier needs a handler");
    s_->handler = std::move(handler);
    s_->port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!s_->port) {
      const DWORD code = ::GetLastError();
      throw OsError::windows(code);
    }
  }

  ~WindowsNotifier() override {
    stop();
    join(DESTROY_JOIN_SECONDS);
  }

  WindowsNotifier(const WindowsNotifier&) = delete;
  WindowsNotifier& operator=(const WindowsNotifier&) = delete;

  void add_watch(const fs::path& folder, bool recursive) override {
    if (!hand_over([shared = s_, folder, recursive] { shared->add(folder, recursive); })) {
      throw std::logic_error("the change notifier has stopped: no folder can be added to it");
    }
  }

  void start() override {
    if (thread_.started()) throw std::logic_error("the change notifier is started only once");
    s_->requests.running();
    try {
      thread_.start([shared = s_] { run_thread(shared); });
    } catch (...) {
      s_->requests.undo_running();
      throw;
    }
  }

  void stop() override {
    if (s_->stopping.exchange(true)) return;
    s_->requests.cancel();
    // A packet without a read wakes the thread; it then sees `stopping`.
    ::PostQueuedCompletionStatus(s_->port, 0, 0, nullptr);
  }

  bool join(double timeout_seconds) override { return thread_.join(timeout_seconds); }

  bool alive() const override { return thread_.alive(); }

  std::vector<std::string> watched_folders() const override {
    std::lock_guard lock(s_->mutex);
    std::vector<std::string> folders;
    for (const auto& watch : s_->watches)
      if (!watch->gone) folders.push_back(watch->path);
    return folders;
  }

  // The system has no limit of watches to reach and watches a whole tree through one handle: only
  // lost watches are unwatched.
  std::vector<std::string> unwatched_folders() const override {
    std::vector<std::string> folders;
    {
      std::lock_guard lock(s_->mutex);
      for (const auto& watch : s_->watches)
        if (watch->gone) folders.push_back(watch->path);
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
  }

  void retry_unwatched() override {
    hand_over([shared = s_] { shared->retry(); });
  }

 private:
  // Runs work on the thread when it runs, here before it starts; false once stopped or ended.
  bool hand_over(std::function<void()> work) {
    if (s_->stopping) return false;
    return s_->requests.run(std::move(work), [port = s_->port] {
      ::PostQueuedCompletionStatus(port, 0, REQUEST_KEY, nullptr);
    });
  }

  std::shared_ptr<Shared> s_;
  NotifierThread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(std::shared_ptr<ChangeHandler> handler) {
  return std::make_unique<WindowsNotifier>(std::move(handler));
}

}  // namespace vellowen::engine
