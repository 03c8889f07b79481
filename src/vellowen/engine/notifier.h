// The platform's file-system change notifier: watches folders (a whole tree, or one folder's direct
// entries) and reports each created, modified, deleted or moved file or folder to a handler, on a
// thread of its own. One implementation per platform, chosen at build time (notifier_inotify.cpp on
// Linux); the core uses only this interface, so tests can hand it a fake.
//
// Reports are hints, never the truth: the system may drop them when many arrive at once (an overflow
// report says so) and nothing is seen while the program is not running. Whoever listens must be able
// to answer an overflow with a full walk of its sources.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vellowen::engine {

enum class ChangeKind {
  created,   // a new entry appeared (made here, or moved in from outside every watch)
  modified,  // an entry's content or attributes changed
  deleted,   // an entry went away (removed, or moved out of every watch)
  moved,     // an entry was renamed or moved from `path` to `new_path`, both inside the watches
  overflow,  // reports were lost; no path
};

// One report. Paths are UTF-8 and full: the watched folder's path as it was registered (without a
// trailing separator), then the entry's path below it.
struct Change {
  ChangeKind kind = ChangeKind::modified;
  std::string path;      // the entry; for a move, where it was
  std::string new_path;  // for a move, where it is now; empty otherwise
  bool folder = false;   // the system said the entry is a folder
};

// Receives the reports. Held by shared ownership: the notifier's thread keeps it alive as long as it
// runs, even past a join that gave up waiting.
class ChangeHandler {
 public:
  virtual ~ChangeHandler() = default;
  // Called on the notifier's own thread, one report at a time, in the order the system gave them.
  // Must not block for long (reports queue up in the kernel meanwhile and may overflow) and must not
  // call the notifier's join(). An exception it throws is logged and the reports go on.
  virtual void dispatch(const Change& change) = 0;
};

// Life: constructed (watches may be added) -> start() -> running (watches may still be added, and
// unwatched folders retried) -> stop() -> ended (join() sees it).
// Every member may be called from any thread, except where a REQUIRES says otherwise. Destroying the
// notifier stops it and waits up to 5 s for its thread; a thread that has not ended by then is
// detached and ends on its own, touching only what it shares with the handler.
class Notifier {
 public:
  virtual ~Notifier() = default;

  // Watches a folder: with recursive, the whole tree below it, including folders that appear later;
  // otherwise its direct entries only (a new subfolder is reported, its content is not). Throws
  // OsError when the folder itself cannot be watched (missing, not a folder, no permission, or the
  // system's limit of watches reached); it is then not registered. A subfolder that cannot be
  // watched is not an error: it is listed by unwatched_folders().
  // May be called before start() or while the notifier runs; in the second case the tree is watched
  // when it returns and nothing is reported of what it already holds. Throws std::logic_error once
  // the notifier has stopped or its thread has ended.
  // REQUIRES: not called from the handler, nor while holding anything the handler waits for.
  virtual void add_watch(const std::filesystem::path& folder, bool recursive) = 0;

  // Starts the thread that delivers reports. Throws OsError (or std::system_error) when it cannot.
  // REQUIRES: called at most once.
  virtual void start() = 0;

  // Asks the thread to end and returns at once. After it returns no new dispatch begins; one already
  // under way finishes. Calling it again, or before start(), does nothing harmful.
  virtual void stop() = 0;

  // Waits at most timeout seconds for the thread to end after stop(). True when it has ended (or was
  // never started); false when it is still running, in which case it is let go (detached) and ends by
  // itself. REQUIRES: not called from the handler.
  virtual bool join(double timeout_seconds) = 0;

  // Whether the thread has been started and has not ended.
  virtual bool alive() const = 0;

  // The folders, in a watched tree, whose changes are not reported at this moment although they exist:
  // those the system refused to watch for any reason but their being gone (its limit of watches,
  // no permission, an I/O error...), those whose listing failed (what lies below them is unknown,
  // so they count as unwatched with everything below), those whose watch the system dropped while
  // they were still there (their file system unmounted), and registered folders whose watch ended
  // (removed, moved away or unmounted: the folder asked for is not watched, whatever now holds its
  // name). A folder leaves the list once it is watched again or, unless registered, once it is
  // removed or moved out of the watched trees. Sorted; at most one entry per folder. Full paths as
  // the reports name them.
  // The first time the system's limit of watches is met, a warning goes to the log.
  virtual std::vector<std::string> unwatched_folders() const = 0;

  // How many folders unwatched_folders() would list, without copying them.
  virtual std::size_t unwatched_count() const { return unwatched_folders().size(); }

  // Whether some folder is unwatched (unwatched_count() > 0): changes there are seen only by full
  // walks. What is found in a new folder that cannot be watched is still reported once, when it is
  // found.
  virtual bool incomplete() const { return unwatched_count() > 0; }

  // Tries again to watch every folder of unwatched_folders(), with everything below it (watched
  // before listed, as a folder that appears), and reports nothing: whoever asks walks its sources
  // afterwards. When it returns, unwatched_folders() tells the outcome. While the notifier runs the
  // work is done by its thread between two reports, so it waits for a report under way to be
  // handled; after stop() or the thread's end it does nothing.
  // REQUIRES: not called from the handler, nor while holding anything the handler waits for.
  virtual void retry_unwatched() = 0;

  // The folders watched at this moment, in no particular order (for diagnostics and tests).
  virtual std::vector<std::string> watched_folders() const = 0;
};

// A new notifier of this platform that reports to handler, or nullptr when this system has none.
// Throws OsError when the system refuses one (for example too many notifiers already open).
std::unique_ptr<Notifier> make_notifier(std::shared_ptr<ChangeHandler> handler);

}  // namespace vellowen::engine
