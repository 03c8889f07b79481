// The Linux change notifier, on inotify. One inotify instance per notifier and one watch per folder:
// inotify reports only a folder's direct entries, so a recursive watch is a watch on every folder of
// the tree, kept up as folders appear, move and go away.
//
// Reports are read by one thread that polls the inotify descriptor together with an eventfd that
// stop() writes to, so a stop ends the thread at once however quiet the folders are.
//
// Moves: inotify gives a move as two events, IN_MOVED_FROM in the old folder and IN_MOVED_TO in the
// new one, sharing a cookie. A "from" half waits up to MOVE_PAIR_WAIT for its partner; paired, they
// are one move report; alone, the "from" half is a deletion (moved out of every watch) and a "to" half
// a creation (moved in from outside).
//
// The folder table (watch descriptor -> folder path) is the one piece of state the thread changes
// after start; it is guarded by the shared mutex so watched_folders() may read it from any thread.
#include "vellowen/engine/notifier.h"
#include "vellowen/engine/notifier_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "vellowen/log.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_EXCL_UNLINK | IN_ONLYDIR;

// How long the first half of a move waits for its second half before it counts as a deletion. The
// kernel queues both halves together, so a partner that has not come by then is not coming.
constexpr auto MOVE_PAIR_WAIT = std::chrono::milliseconds(20);

constexpr double DESTROY_JOIN_SECONDS = 5.0;

auto notifier_log() { return log::get("vellowen.engine.notifier"); }

std::string join_path(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool is_at_or_below(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                            (folder.back() == '/' || path[folder.size()] == '/'));
}

struct Watch {
  std::string path;
  bool recursive = false;
};

struct Root {
  std::string path;
  bool recursive = false;
};

// Everything the thread touches, shared with the notifier object so that a detached thread never
// outlives what it uses.
struct Shared {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::shared_ptr<ChangeHandler> handler;

  std::atomic<bool> stopping{false};
  std::atomic<bool> incomplete{false};
  std::atomic<bool> warned{false};

  mutable std::mutex mutex;  // guards watches and roots
  std::unordered_map<int, Watch> watches;
  std::vector<Root> roots;  // as registered, for the walk after an overflow

  ~Shared() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void note_limit() {
    incomplete = true;
    if (!warned.exchange(true)) {
      notifier_log()->warn(
          "The system's limit of inotify watches is reached: some folders are not watched and their changes "
          "are seen only by full passes (raise fs.inotify.max_user_watches to watch them all)");
    }
  }

  // Watches one folder. Returns the watch descriptor, or -errno.
  int add_one(const std::string& path, bool recursive, bool follow) {
    const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), WATCH_MASK | (follow ? 0u : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int error = errno;
      if (error == ENOSPC) note_limit();
      return -error;
    }
    std::lock_guard lock(mutex);
    auto [it, inserted] = watches.try_emplace(wd, Watch{path, recursive});
    if (!inserted) {
      // The same folder again, perhaps by a newer name: the name just used is the one that is true now.
      it->second.path = path;
      it->second.recursive = it->second.recursive || recursive;
    }
    return wd;
  }

  // Watches every folder below `top` (already watched), and with report, tells the handler of every
  // entry found: content that came into being before its folder was watched. Each folder is watched
  // before it is listed, so nothing created meanwhile falls between the two. Folders that vanish or
  // cannot be read are left out. Returns the descriptors it watched.
  std::vector<int> add_below(const std::string& top, bool report) {
    std::vector<int> added;
    std::vector<std::string> pending{top};
    bool limit = false;
    while (!pending.empty() && !stopping) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        const bool is_folder = it->symlink_status(kind_ec).type() == fs::file_type::directory;
        const std::string path = join_path(folder, name);
        if (report) emit(Change{ChangeKind::created, path, {}, is_folder});
        if (!is_folder) continue;
        if (!limit) {
          const int wd = add_one(path, true, false);
          if (wd >= 0) {
            added.push_back(wd);
            pending.push_back(path);
            continue;
          }
          if (wd != -ENOSPC) continue;  // gone already, or unreadable
          limit = true;                 // no further watch can be had
        }
        if (report) pending.push_back(path);  // unwatched, but its content is still reported once
      }
    }
    return added;
  }

  // Ends the watches of a folder and everything below it.
  void drop(const std::string& folder) {
    std::lock_guard lock(mutex);
    for (auto it = watches.begin(); it != watches.end();) {
      if (is_at_or_below(it->second.path, folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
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
};

// The thread's side: reads events, keeps the folder table and pairs the halves of moves.
class Reader {
 public:
  explicit Reader(Shared& shared) : s_(shared) {}

  void run() {
    pollfd fds[2] = {{s_.inotify_fd, POLLIN, 0}, {s_.wake_fd, POLLIN, 0}};
    alignas(inotify_event) char buffer[64 * 1024];
    while (!s_.stopping) {
      const int r = ::poll(fds, 2, poll_timeout_ms());
      if (r < 0) {
        if (errno == EINTR) continue;
        notifier_log()->error("Waiting for changes failed: {}", os_error_text(errno));
        return;
      }
      if (fds[1].revents != 0 || s_.stopping) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        notifier_log()->error("The inotify descriptor failed; changes are no longer watched");
        return;
      }
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(s_.inotify_fd, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          notifier_log()->error("Reading changes failed: {}", os_error_text(errno));
          return;
        }
        for (ssize_t at = 0; at < n && !s_.stopping;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*event);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      flush_moves(SteadyClock::now() - MOVE_PAIR_WAIT);
    }
  }

 private:
  struct MoveFrom {
    std::uint32_t cookie;
    std::string path;
    bool folder;
    SteadyClock::time_point seen;
  };

  int poll_timeout_ms() const {
    if (moves_.empty()) return -1;
    const auto left = moves_.front().seen + MOVE_PAIR_WAIT - SteadyClock::now();
    return static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }

  // Reports every waiting "from" half seen at or before `older_than` as gone.
  void flush_moves(SteadyClock::time_point older_than) {
    while (!moves_.empty() && moves_.front().seen <= older_than) {
      MoveFrom from = std::move(moves_.front());
      moves_.erase(moves_.begin());
      if (from.folder) s_.drop(from.path);
      s_.emit(Change{ChangeKind::deleted, from.path, {}, from.folder});
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      flush_moves(SteadyClock::time_point::max());
      // Watches first, report second: a full walk begun on the report then misses nothing that
      // changes after it.
      rewatch();
      s_.emit(Change{ChangeKind::overflow, {}, {}, false});
      return;
    }
    Watch watch;
    {
      std::lock_guard lock(s_.mutex);
      const auto it = s_.watches.find(event.wd);
      if (it == s_.watches.end()) return;  // a watch already dropped
      if (event.mask & IN_IGNORED) {
        s_.watches.erase(it);  // the folder is gone, or its watch was removed
        return;
      }
      watch = it->second;
    }
    const std::string name = event.len > 0 ? std::string(event.name, ::strnlen(event.name, event.len)) : std::string();
    const std::string path = join_path(watch.path, name);
    const bool folder = (event.mask & IN_ISDIR) != 0;

    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder in a watched tree is reported by its parent's watch; only a registered folder that
      // goes away (its parent unwatched) is reported here. A moved one keeps reporting under its old
      // name, so it is dropped.
      if (name.empty() && is_root(path)) {
        if (event.mask & IN_MOVE_SELF) s_.drop(path);
        s_.emit(Change{ChangeKind::deleted, path, {}, true});
      }
      return;
    }
    if (event.mask & IN_CREATE) {
      s_.emit(Change{ChangeKind::created, path, {}, folder});
      if (folder && watch.recursive) watch_new_tree(path);
    } else if (event.mask & IN_DELETE) {
      s_.emit(Change{ChangeKind::deleted, path, {}, folder});
    } else if (event.mask & IN_MOVED_FROM) {
      moves_.push_back(MoveFrom{event.cookie, path, folder, SteadyClock::now()});
    } else if (event.mask & IN_MOVED_TO) {
      moved_to(event.cookie, path, folder, watch.recursive);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
      s_.emit(Change{ChangeKind::modified, path, {}, folder});
    }
  }

  void moved_to(std::uint32_t cookie, const std::string& path, bool folder, bool recursive) {
    const auto from = std::find_if(moves_.begin(), moves_.end(), [&](const MoveFrom& m) { return m.cookie == cookie; });
    if (from == moves_.end()) {
      s_.emit(Change{ChangeKind::created, path, {}, folder});
      if (folder && recursive) watch_new_tree(path);
      return;
    }
    const std::string old_path = std::move(from->path);
    moves_.erase(from);
    s_.emit(Change{ChangeKind::moved, old_path, path, folder});
    if (folder) rename_folder(old_path, path, recursive);
  }

  // A folder moved inside the watches keeps its watches (they follow the folder, not its name): its
  // paths and its subfolders' are renamed. Moved under a non-recursive watch its content is out of
  // reach, so they are dropped; coming from under a non-recursive watch it had none, so its tree is
  // watched now and its content reported.
  void rename_folder(const std::string& from, const std::string& to, bool recursive) {
    if (!recursive) {
      s_.drop(from);
      return;
    }
    bool had = false;
    {
      std::lock_guard lock(s_.mutex);
      for (auto& [wd, watch] : s_.watches) {
        if (!is_at_or_below(watch.path, from)) continue;
        watch.path = to + watch.path.substr(from.size());
        had = true;
      }
    }
    if (!had) watch_new_tree(to);
  }

  // A folder that appeared under a recursive watch: watched with all below it, and whatever it held
  // already reported (a folder made with files in it, or moved in whole).
  void watch_new_tree(const std::string& path) {
    const int wd = s_.add_one(path, true, false);
    // Gone already, or unreadable: its content is for the full pass. Past the watch limit the content
    // is still reported once.
    if (wd < 0 && wd != -ENOSPC) return;
    s_.add_below(path, /*report=*/true);
  }

  bool is_root(const std::string& path) const {
    std::lock_guard lock(s_.mutex);
    return std::any_of(s_.roots.begin(), s_.roots.end(), [&](const Root& r) { return r.path == path; });
  }

  // After an overflow the folder table may be out of date: folders made during it are unwatched,
  // moved ones carry old names, removed ones linger. Every registered folder is walked again; what is
  // found is watched under its present name and what is not found is dropped. Nothing is reported:
  // the overflow report already asks for a full walk.
  void rewatch() {
    std::vector<Root> roots;
    {
      std::lock_guard lock(s_.mutex);
      roots = s_.roots;
    }
    std::unordered_set<int> seen;
    for (const auto& root : roots) {
      const int wd = s_.add_one(root.path, root.recursive, true);
      if (wd < 0) continue;
      seen.insert(wd);
      if (!root.recursive) continue;
      for (const int below : s_.add_below(root.path, /*report=*/false)) seen.insert(below);
    }
    std::lock_guard lock(s_.mutex);
    for (auto it = s_.watches.begin(); it != s_.watches.end();) {
      if (seen.contains(it->first)) {
        ++it;
      } else {
        ::inotify_rm_watch(s_.inotify_fd, it->first);
        it = s_.watches.erase(it);
      }
    }
  }

  Shared& s_;
  std::vector<MoveFrom> moves_;  // "from" halves waiting for their partner, oldest first
};

void run_thread(std::shared_ptr<Shared> shared) {
  ::pthread_setname_np(::pthread_self(), "notifier");
  try {
    Reader(*shared).run();
  } catch (...) {
    log::failure(*notifier_log(), spdlog::level::err, "The change notifier stopped on a failure",
                 std::current_exception());
  }
}

class InotifyNotifier final : public Notifier {
 public:
  explicit InotifyNotifier(std::shared_ptr<ChangeHandler> handler) : s_(std::make_shared<Shared>()) {
    if (!handler) throw std::invalid_argument("a change notifier needs a handler");
    s_->handler = std::move(handler);
    s_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s_->inotify_fd < 0) throw OsError(errno);
    s_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_->wake_fd < 0) throw OsError(errno);
  }

  ~InotifyNotifier() override {
    stop();
    join(DESTROY_JOIN_SECONDS);
  }

  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  void add_watch(const fs::path& folder, bool recursive) override {
    if (thread_.started()) throw std::logic_error("watches are added before the change notifier starts");
    std::string path = folder.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int wd = s_->add_one(path, recursive, true);
    if (wd < 0) throw OsError(-wd, path);
    {
      std::lock_guard lock(s_->mutex);
      s_->roots.push_back(Root{path, recursive});
    }
    if (recursive) s_->add_below(path, /*report=*/false);
  }

  void start() override {
    thread_.start([shared = s_] { run_thread(shared); });
  }

  void stop() override {
    if (s_->stopping.exchange(true)) return;
    const std::uint64_t one = 1;
    // A full counter (impossible after one write) or a failure still leaves `stopping` set, which the
    // thread checks after every wake-up.
    [[maybe_unused]] const auto written = ::write(s_->wake_fd, &one, sizeof one);
  }

  bool join(double timeout_seconds) override { return thread_.join(timeout_seconds); }

  bool alive() const override { return thread_.alive(); }

  bool incomplete() const override { return s_->incomplete; }

  std::vector<std::string> watched_folders() const override {
    std::lock_guard lock(s_->mutex);
    std::vector<std::string> folders;
    folders.reserve(s_->watches.size());
    for (const auto& [wd, watch] : s_->watches) folders.push_back(watch.path);
    return folders;
  }

 private:
  std::shared_ptr<Shared> s_;
  NotifierThread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(std::shared_ptr<ChangeHandler> handler) {
  return std::make_unique<InotifyNotifier>(std::move(handler));
}

}  // namespace vellowen::engine
