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
// The folder table (watch descriptor -> folder path), the registered folders and the list of
// unwatched folders are guarded by the shared mutex, so they may be read from any thread. Only the
// thread changes them once it runs: add_watch() and retry_unwatched() hand their work to it
// (NotifierRequests), and it does that work between two batches of events, when no half of a move
// waits for its partner. A walk is thus never beside a rename or removal of the same folders: what
// changes during a walk arrives as events afterwards, against a table that already holds the walk.
//
// Unwatched folders: every folder of a recursive tree is either watched, in the list, or gone. A walk
// of a tree (registration, a folder that appears, a retry, the rewatch after an overflow) finds the
// tree's unwatched folders and replaces the list's entries at and below its top with them in one
// step, so a reader never sees a folder leave the list before its walk has watched it.
#include "vellowen/engine/notifier.h"
#include "vellowen/engine/notifier_inotify.h"
#include "vellowen/engine/notifier_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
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

// The folder holding path, or "" at the top.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || path.size() <= 1) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder was removed, moved away or replaced by something else: nothing there to watch.
bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

bool is_folder_now(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

struct Watch {
  std::string path;
  bool recursive = false;
  bool deleted = false;  // the system said the folder itself was removed
};

struct Root {
  std::string path;
  bool recursive = false;
};

// What a walk of one tree found: the watches it holds and the folders it could not watch.
struct Walk {
  std::vector<int> watched;
  std::vector<std::string> unwatched;
  int top_error = 0;      // why the top itself could not be watched; 0 when it is
  bool finished = true;  // false when a stop cut it short: what it found is not the whole tree
};

// Everything the thread touches, shared with the notifier object so that a detached thread never
// outlives what it uses.
struct Shared {
  int inotify_fd = -1;
  int wake_fd = -1;     // stop() writes here
  int request_fd = -1;  // work for the thread is waiting
  std::shared_ptr<ChangeHandler> handler;
  std::shared_ptr<std::atomic<std::size_t>> max_watches;  // empty: only the system's limit

  std::atomic<bool> stopping{false};
  std::atomic<bool> warned{false};
  NotifierRequests requests;

  mutable std::mutex mutex;  // guards watches, roots and unwatched
  std::unordered_map<int, Watch> watches;
  std::vector<Root> roots;         // as registered, for the walk after an overflow and for retries
  std::set<std::string> unwatched;  // see unwatched_folders(); ordered, so a tree's entries are a range

  ~Shared() {
    for (const int fd : {inotify_fd, wake_fd, request_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void note_limit() {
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
    {
      std::lock_guard lock(mutex);
      const auto it = watches.find(wd);
      if (it != watches.end()) {
        // The same folder again, perhaps by a newer name: the name just used is the one that is true now.
        it->second.path = path;
        it->second.recursive = it->second.recursive || recursive;
        return wd;
      }
      if (!max_watches || watches.size() < max_watches->load()) {
        watches.emplace(wd, Watch{path, recursive});
        return wd;
      }
      // Past our own limit: given back, as the system would not have given it. Its IN_IGNORED finds
      // no entry in the table.
      ::inotify_rm_watch(inotify_fd, wd);
    }
    note_limit();
    return -ENOSPC;
  }

  // Watches every folder below `top` (whose own watch, or its refusal, is the caller's), into walk.
  // Each folder is watched before it is listed, so nothing created meanwhile falls between the two.
  // With report, tells the handler of every entry found: content that came into being before its
  // folder was watched. A folder that cannot be watched is still listed: what it holds is unwatched
  // too, and with report, is reported once. A folder that vanishes meanwhile is left out (its
  // parent's watch reports its removal); one that cannot be listed, or whose entries cannot be
  // looked at, counts as unwatched. After the
  // limit of watches is met no further watch is asked for. `limit`: it is met already.
  void walk_below(const std::string& top, bool report, bool limit, Walk& walk) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      if (stopping) {
        walk.finished = false;
        return;
      }
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        const bool is_folder = it->symlink_status(kind_ec).type() == fs::file_type::directory;
        const std::string path = join_path(folder, name);
        if (report) emit(Change{ChangeKind::created, path, {}, is_folder});
        if (kind_ec && !is_gone(kind_ec.value())) {
          // Listed but not looked at (a folder that may be read but not entered): whether this is
          // a folder to watch is unknown, so the folder listed counts as unwatched below.
          walk.unwatched.push_back(folder);
          continue;
        }
        if (!is_folder) continue;
        if (!limit) {
          const int wd = add_one(path, true, false);
          if (wd >= 0) {
            walk.watched.push_back(wd);
            pending.push_back(path);
            continue;
          }
          if (is_gone(-wd)) continue;
          if (wd == -ENOSPC) {
            limit = true;  // no further watch can be had
          } else {
            notifier_log()->info("Changes in '{}' are seen only by full passes: {}", path, os_error_text(-wd));
          }
        }
        walk.unwatched.push_back(path);
        pending.push_back(path);
      }
      if (ec && !is_gone(ec.value())) {
        notifier_log()->info("The folders below '{}' are seen only by full passes: {}", folder, ec.message());
        walk.unwatched.push_back(folder);
      }
    }
  }

  // Watches a folder and, with recursive, everything below it, as a folder that appears in a tree
  // is watched: one that cannot be watched itself is still walked (what it holds is unwatched too).
  // One that is gone yields nothing.
  Walk watch_tree(const std::string& top, bool recursive, bool follow, bool report) {
    Walk walk;
    const int wd = add_one(top, recursive, follow);
    if (wd >= 0) {
      walk.watched.push_back(wd);
    } else {
      walk.top_error = -wd;
      if (is_gone(-wd)) return walk;
      walk.unwatched.push_back(top);
    }
    if (recursive) walk_below(top, report, wd == -ENOSPC, walk);
    return walk;
  }

  // The entries of the list at or below folder: [first, last).
  std::pair<std::set<std::string>::iterator, std::set<std::string>::iterator> unwatched_range(
      const std::string& folder) {
    // Below "/a/b" lies everything from "/a/b/" up to, not including, "/a/b0" ('0' follows '/'),
    // with nothing else between; "/a/b" itself sorts before that range, but "/a/b-x" falls between.
    std::string below = folder.back() == '/' ? folder : folder + "/";
    std::string past = below;
    past.back() = static_cast<char>('/' + 1);
    return {unwatched.lower_bound(below), unwatched.lower_bound(past)};
  }

  // Forgets the list's entries at and below folder. REQUIRES: mutex held.
  void forget_locked(const std::string& folder) {
    unwatched.erase(folder);
    const auto [first, last] = unwatched_range(folder);
    unwatched.erase(first, last);
  }

  void forget(const std::string& folder) {
    std::lock_guard lock(mutex);
    forget_locked(folder);
  }

  void mark_unwatched(const std::string& folder) {
    std::lock_guard lock(mutex);
    unwatched.insert(folder);
  }

  // The list's entries at and below top become what a finished walk of top found.
  void apply(const std::string& top, const Walk& walk) {
    if (!walk.finished) return;
    std::lock_guard lock(mutex);
    forget_locked(top);
    unwatched.insert(walk.unwatched.begin(), walk.unwatched.end());
  }

  // The list's entries at and below `from` are now at and below `to`.
  void rename_unwatched(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex);
    std::vector<std::string> moved;
    if (unwatched.erase(from) > 0) moved.push_back(to);
    const auto [first, last] = unwatched_range(from);
    for (auto it = first; it != last; ++it) moved.push_back(to + it->substr(from.size()));
    unwatched.erase(first, last);
    unwatched.insert(moved.begin(), moved.end());
  }

  // Ends the watches of a folder and everything below it, which is no longer in any watched tree.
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
    forget_locked(folder);
  }

  bool is_root(const std::string& path) const {
    std::lock_guard lock(mutex);
    return std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return r.path == path; });
  }

  // A folder registered by add_watch(). Throws OsError when the folder itself cannot be watched.
  void register_root(const std::string& path, bool recursive) {
    const int wd = add_one(path, recursive, true);
    if (wd < 0) throw OsError(-wd, path);
    Walk walk;
    walk.watched.push_back(wd);
    if (recursive) walk_below(path, /*report=*/false, /*limit=*/false, walk);
    {
      std::lock_guard lock(mutex);
      const auto it = std::find_if(roots.begin(), roots.end(), [&](const Root& r) { return r.path == path; });
      if (it == roots.end()) {
        roots.push_back(Root{path, recursive});
      } else {
        it->recursive = it->recursive || recursive;
      }
    }
    apply(path, walk);
  }

  // Tries again every unwatched folder with everything below it. Each tree is walked once: from the
  // topmost unwatched folders only.
  void retry() {
    std::vector<std::string> tops;
    std::vector<Root> registered;
    {
      std::lock_guard lock(mutex);
      registered = roots;
      for (const auto& folder : unwatched) {
        bool below_another = false;
        for (auto up = parent_of(folder); !up.empty() && !below_another; up = parent_of(up)) {
          below_another = unwatched.contains(up);
        }
        if (!below_another) tops.push_back(folder);
      }
    }
    for (const auto& top : tops) {
      if (stopping) return;
      // The registered folder whose tree holds top (the nearest, should one lie in another's).
      const Root* root = nullptr;
      for (const auto& r : registered) {
        if (is_at_or_below(top, r.path) && (!root || r.path.size() > root->path.size())) root = &r;
      }
      const bool is_root_itself = root && root->path == top;
      if (!root || (!is_root_itself && !root->recursive)) {
        forget(top);  // in no watched tree any more
        continue;
      }
      Walk walk = watch_tree(top, is_root_itself ? root->recursive : true, /*follow=*/is_root_itself,
                             /*report=*/false);
      // A registered folder stays listed while it cannot be watched, even when it is gone.
      if (is_root_itself && walk.top_error != 0 && is_gone(walk.top_error)) walk.unwatched.push_back(top);
      apply(top, walk);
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

// The thread's side: reads events, keeps the folder table and pairs the halves of moves, and does
// the work other threads hand it.
class Reader {
 public:
  explicit Reader(Shared& shared) : s_(shared) {}

  void run() {
    pollfd fds[3] = {{s_.inotify_fd, POLLIN, 0}, {s_.wake_fd, POLLIN, 0}, {s_.request_fd, POLLIN, 0}};
    alignas(inotify_event) char buffer[64 * 1024];
    while (!s_.stopping) {
      const int r = ::poll(fds, 3, poll_timeout_ms());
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
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(s_.request_fd, &count, sizeof count);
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
      // Work for the table waits while the half of a move does: the move may rename what it walks.
      if (moves_.empty() && s_.requests.waiting()) s_.requests.serve();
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
      if (event.mask & IN_DELETE_SELF) it->second.deleted = true;
      watch = it->second;
      if (event.mask & IN_IGNORED) s_.watches.erase(it);
    }
    if (event.mask & IN_IGNORED) {
      lost(watch);
      return;
    }
    const std::string name = event.len > 0 ? std::string(event.name, ::strnlen(event.name, event.len)) : std::string();
    const std::string path = join_path(watch.path, name);
    const bool folder = (event.mask & IN_ISDIR) != 0;

    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder in a watched tree is reported by its parent's watch; only a registered folder that
      // goes away (its parent unwatched) is reported here. A moved one keeps reporting under its old
      // name, so it is dropped, and is unwatched from now on: the folder asked for is not watched.
      if (name.empty() && s_.is_root(path)) {
        if (event.mask & IN_MOVE_SELF) {
          s_.drop(path);
          s_.mark_unwatched(path);
        }
        s_.emit(Change{ChangeKind::deleted, path, {}, true});
      }
      return;
    }
    if (event.mask & IN_CREATE) {
      s_.emit(Change{ChangeKind::created, path, {}, folder});
      if (folder && watch.recursive) watch_new_tree(path);
    } else if (event.mask & IN_DELETE) {
      if (folder) s_.forget(path);
      s_.emit(Change{ChangeKind::deleted, path, {}, folder});
    } else if (event.mask & IN_MOVED_FROM) {
      moves_.push_back(MoveFrom{event.cookie, path, folder, SteadyClock::now()});
    } else if (event.mask & IN_MOVED_TO) {
      moved_to(event.cookie, path, folder, watch.recursive);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
      s_.emit(Change{ChangeKind::modified, path, {}, folder});
    }
  }

  // The system ended a watch we did not remove (ours leave the table first). After the folder's own
  // removal that is its end; otherwise (its file system unmounted, most often) a folder still there
  // is no longer watched. A registered folder stays listed either way.
  void lost(const Watch& watch) {
    if (s_.is_root(watch.path)) {
      s_.mark_unwatched(watch.path);
    } else if (!watch.deleted && is_folder_now(watch.path)) {
      notifier_log()->info("The system ended the watch of '{}': its changes are seen only by full passes", watch.path);
      s_.mark_unwatched(watch.path);
    } else {
      s_.forget(watch.path);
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
  // paths and its subfolders' are renamed, in the table and in the list of unwatched folders. Moved
  // under a non-recursive watch its content is out of reach, so they are dropped; coming from under
  // a non-recursive watch it had none, so its tree is watched now and its content reported.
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
    if (had) {
      s_.rename_unwatched(from, to);
    } else {
      s_.forget(from);
      watch_new_tree(to);
    }
  }

  // A folder that appeared under a recursive watch: watched with all below it, and whatever it held
  // already reported (a folder made with files in it, or moved in whole), even where it cannot be
  // watched. Gone already: its removal follows.
  void watch_new_tree(const std::string& path) {
    s_.apply(path, s_.watch_tree(path, true, false, /*report=*/true));
  }

  // After an overflow the folder table may be out of date: folders made during it are unwatched,
  // moved ones carry old names, removed ones linger. Every registered folder is walked again; what is
  // found is watched under its present name and what is not found is dropped, and the list of
  // unwatched folders is what the walks found. Nothing is reported: the overflow report already
  // asks for a full walk.
  void rewatch() {
    std::vector<Root> roots;
    {
      std::lock_guard lock(s_.mutex);
      roots = s_.roots;
    }
    std::unordered_set<int> seen;
    std::set<std::string> unwatched;
    for (const auto& root : roots) {
      const Walk walk = s_.watch_tree(root.path, root.recursive, true, /*report=*/false);
      if (!walk.finished) return;  // stopping
      seen.insert(walk.watched.begin(), walk.watched.end());
      unwatched.insert(walk.unwatched.begin(), walk.unwatched.end());
      if (walk.top_error != 0) unwatched.insert(root.path);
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
    s_.unwatched = std::move(unwatched);
  }

  Shared& s_;
  std::vector<MoveFrom> moves_;  // "from" halves waiting for their partner, oldest first
};

void run_thread(std::shared_ptr<Shared> shared) {
  ::pthread_setname_np(::pthread_self(), "notifier");
  shared->requests.reader_begins();
  try {
    Reader(*shared).run();
  } catch (...) {
    log::failure(*notifier_log(), spdlog::level::err, "The change notifier stopped on a failure",
                 std::current_exception());
  }
  shared->requests.reader_ends();
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(std::shared_ptr<ChangeHandler> handler, InotifyOptions options) : s_(std::make_shared<Shared>()) {
    if (!handler) throw std::invalid_argument("a change notifier needs a handler");
    s_->handler = std::move(handler);
    s_->max_watches = std::move(options.max_watches);
    s_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s_->inotify_fd < 0) throw OsError(errno);
    s_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_->wake_fd < 0) throw OsError(errno);
    s_->request_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_->request_fd < 0) throw OsError(errno);
  }

  ~InotifyNotifier() override {
    stop();
    join(DESTROY_JOIN_SECONDS);
  }

  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  void add_watch(const fs::path& folder, bool recursive) override {
    std::string path = folder.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!hand_over([shared = s_, path, recursive] { shared->register_root(path, recursive); })) {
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
    const std::uint64_t one = 1;
    // A full counter (impossible after one write) or a failure still leaves `stopping` set, which the
    // thread checks after every wake-up.
    [[maybe_unused]] const auto written = ::write(s_->wake_fd, &one, sizeof one);
  }

  bool join(double timeout_seconds) override { return thread_.join(timeout_seconds); }

  bool alive() const override { return thread_.alive(); }

  std::vector<std::string> watched_folders() const override {
    std::lock_guard lock(s_->mutex);
    std::vector<std::string> folders;
    folders.reserve(s_->watches.size());
    for (const auto& [wd, watch] : s_->watches) folders.push_back(watch.path);
    return folders;
  }

  std::vector<std::string> unwatched_folders() const override {
    std::lock_guard lock(s_->mutex);
    return {s_->unwatched.begin(), s_->unwatched.end()};
  }

  std::size_t unwatched_count() const override {
    std::lock_guard lock(s_->mutex);
    return s_->unwatched.size();
  }

  void retry_unwatched() override {
    hand_over([shared = s_] { shared->retry(); });
  }

 private:
  // Runs work on the thread when it runs, here before it starts; false once stopped or ended.
  bool hand_over(std::function<void()> work) {
    if (s_->stopping) return false;
    return s_->requests.run(std::move(work), [fd = s_->request_fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    });
  }

  std::shared_ptr<Shared> s_;
  NotifierThread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_inotify_notifier(std::shared_ptr<ChangeHandler> handler, InotifyOptions options) {
  return std::make_unique<InotifyNotifier>(std::move(handler), std::move(options));
}

std::unique_ptr<Notifier> make_notifier(std::shared_ptr<ChangeHandler> handler) {
  return make_inotify_notifier(std::move(handler), {});
}

}  // namespace vellowen::engine
