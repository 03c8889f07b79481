// The state database: the program's memory between runs, one SQLite file ("state.db") holding every
// source file each job has seen and whether the mirror has it (the files table is the work queue),
// each job's current state, a bounded event log and a few program-wide values.
//
// One Database per process wraps one connection and is shared by every thread; each operation holds
// one re-entrant lock from its first statement to its last. An operation that meets another
// connection's lock (another process) lets go of the lock while it waits, so other threads go on,
// and the wait ends early on the calling thread's stop request. Opening checks the file's integrity,
// sets a file the engine finds damaged aside and starts afresh (any other failure leaves the file
// alone and reaches the caller), and brings an older layout up to date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/file_system.h"
#include "vellowen/paths.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellowen {

// The layout this build reads and writes, stored in meta as "schema_version".
inline constexpr int SCHEMA_VERSION = 4;

// How many events before the newest one the event log keeps (2,001 rows in all).
inline constexpr std::int64_t EVENTS_KEPT_BEFORE_NEWEST = 2000;

// How long an operation waits in all for a lock held by another connection or process before giving up.
inline constexpr double BUSY_TIMEOUT_SECONDS = 5.0;

// A failure reported by the database engine, a failed integrity check, an unrecoverable damaged
// file, or a call on a closed Database. what() is the engine's message or one finished sentence.
class DbError : public std::runtime_error {
 public:
  // code: the engine's extended result code; SQLITE_CORRUPT for a failed integrity check (the
  // engine's verdict, given by a check rather than a call); 0 when the failure is ours (closed, a
  // stored value this build cannot read, a companion file that cannot be removed).
  explicit DbError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The file was written by a newer layout than this build understands. Deliberately not a DbError:
// it never leads to setting the file aside, and the file is left exactly as it was.
class SchemaTooNew : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// File-status words, the only values of files.status. "pending" and "deferred" are outstanding work.
inline constexpr const char* STATUS_OK = "ok";
// <windows.h> defines an NTSTATUS of this name; a file that included it before this header
// means the file status here.
#ifdef STATUS_PENDING
#undef STATUS_PENDING
#endif
inline constexpr const char* STATUS_PENDING = "pending";
inline constexpr const char* STATUS_DEFERRED = "deferred";
inline constexpr const char* STATUS_ERROR = "error";
inline constexpr const char* STATUS_SKIPPED = "skipped";

// Event levels, the only values of events.level.
inline constexpr const char* LEVEL_INFO = "info";
inline constexpr const char* LEVEL_WARNING = "warning";
inline constexpr const char* LEVEL_ERROR = "error";

// The key that addresses a file's row, from its path relative to the job's destination root.
// Windows style: every "\" becomes "/" and the text is lower-cased (locale-independent), because
// the file system there ignores letter case. POSIX style: the relative path exactly as given, since
// Report.txt and report.txt are two files there and a backslash is an ordinary character of a name.
std::string file_key(std::string_view rel_path, PathStyle style = NATIVE_STYLE);

// A file as its file system numbers it (FileInfo's device and inode): how a file renamed at the
// source is told from one deleted and another created.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

// The identity in a file's status, or absent where the system gives none (inode 0).
std::optional<FileId> file_id_of(const sysio::FileInfo& info);

// One row of the files table.
struct FileRow {
  std::string job_id;
  std::string rel_key;
  std::string rel_path;
  std::string src_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime_ns;
  std::string status;
  std::int64_t attempts = 0;
  std::optional<std::string> error;
  std::optional<double> copied_at;
  std::optional<double> seen_at;
  // "ok": the source file whose content the mirror holds; otherwise the file last observed.
  // Absent when not known (rows of an older layout, systems without ids).
  std::optional<FileId> id = std::nullopt;
  // The mirror copy's content fingerprint (engine/fingerprint.h): taken by the copy that made it, or
  // by the first verification of a copy made before fingerprints were kept. Absent: not known yet.
  std::optional<std::string> fingerprint = std::nullopt;
  // When the mirror copy was last read back and found to hold its fingerprint; absent: never since
  // it was copied.
  std::optional<double> verified_at = std::nullopt;

  bool operator==(const FileRow&) const = default;
};

// The outcome of the last whole verification of a job (every mirror copy read back).
struct VerificationRow {
  std::string job_id;
  double finished_at = 0;
  std::int64_t checked = 0;   // mirror copies read back
  std::int64_t damaged = 0;   // found damaged on the backup drive
  std::int64_t problems = 0;  // could not be judged or put right (unreadable, missing, changed at the source)

  bool operator==(const VerificationRow&) const = default;
};

// One row of the job_state table.
struct JobStateRow {
  std::string job_id;
  std::string status;
  std::optional<std::string> message;
  std::optional<double> last_scan_at;
  std::optional<double> last_copy_at;  // never written; always absent

  bool operator==(const JobStateRow&) const = default;
};

// One open problem of a job: something a pass could not back up or could not look at, which stays
// until a later pass proves it gone.
struct ProblemRow {
  std::string kind;     // what sort of problem (the engine's PROBLEM_* words)
  std::string path;     // the source path it is about; empty when it is about the whole job
  std::string message;  // the sentence for the user; one row per sentence
  double since = 0;     // when it was first met

  bool operator==(const ProblemRow&) const = default;
};

// One row of the events table.
struct EventRow {
  std::int64_t id = 0;
  std::optional<std::string> job_id;  // absent for program-wide events
  double at = 0;
  std::string level;
  std::string message;

  bool operator==(const EventRow&) const = default;
};

// What a full scan needs of a row to tell an unchanged file: its key, size, time and whether "ok".
struct IndexRow {
  std::string rel_key;
  std::int64_t size = 0;      // -1 when unknown
  std::int64_t mtime_ns = 0;  // -1 when unknown
  bool ok = false;
  std::optional<FileId> id = std::nullopt;  // the row's file identity, when recorded
};

// A backed-up file as its row records it: where it lies in the mirror, its size and time.
struct MirroredRow {
  std::string rel_path;
  std::int64_t size = 0;      // 0 when unknown
  std::int64_t mtime_ns = 0;  // 0 when unknown
};

// A job's counts; every field is 0 where there is nothing to count.
struct Stats {
  std::int64_t files = 0;        // rows of the job
  std::int64_t bytes = 0;        // sum of known sizes
  std::int64_t ok = 0;           // status "ok"
  std::int64_t outstanding = 0;  // status "pending" or "deferred"
  std::int64_t errors = 0;       // status "error"
  double last_copy_at = 0;       // latest copied_at
  std::int64_t deferred = 0;     // status "deferred" (also counted in outstanding)
  std::int64_t online_only = 0;  // status "skipped" for a file still there (a cloud placeholder)
  std::int64_t ok_bytes = 0;     // sum of the known sizes of the rows "ok": what the mirror holds

  bool operator==(const Stats&) const = default;
};

// One item of a job's list of what isn't protected as stored: a file row (in error, put off, or
// skipped while still there, such as a cloud placeholder) or an open problem of a chosen kind.
struct UnprotectedRow {
  bool problem = false;
  std::string rel_path;              // a file's; empty for a problem
  std::string src_path;              // a file's source path, or the problem's path (may be empty)
  std::string status;                // a file's status word; empty for a problem
  std::optional<std::string> error;  // a file's stored error text
  std::string kind;                  // a problem's kind
  std::string message;               // a problem's sentence
  double since = 0;                  // when it first became so (a file of an older layout: its last sighting)
};

class Database;

// A numbered change from the previous layout to the one it produces, run at most once per file.
struct Migration {
  int version;
  std::function<void(Database&)> run;
};

// Every registered migration, ascending by version. 2: the files' identities (files.dev, files.ino);
// 3: when a file not backed up first became so (files.problem_since); 4: the mirror copies' content
// fingerprints and when each was last verified (files.fingerprint, files.verified_at).
const std::vector<Migration>& migrations();

class Database {
 public:
  // Opens the file (default: paths::state_db(); ":memory:" is a private in-memory database),
  // creating it and its folder when missing. The connection uses write-ahead logging and full
  // synchronisation. A lock held elsewhere is waited for up to BUSY_TIMEOUT_SECONDS through clock
  // (ended early by the calling thread's stop request), holding this object's lock meanwhile.
  // Only a file the engine reports as damaged (a result code whose primary code is SQLITE_CORRUPT
  // or SQLITE_NOTADB, or an integrity check that does not come back "ok") is renamed to
  // "{name}.corrupt-{local time stamp}", its -wal and -shm are deleted, a warning is logged and a
  // fresh database is created. File operations are retried 5 times, waiting 0.2 s times the attempt
  // number through clock between them (a stop request ends the retrying).
  // Throws: SchemaTooNew (file left untouched); DbError for every other failure of the opening,
  // carrying the engine's extended code, with the file, its -wal and -shm left as they were (an I/O
  // error, a full disk or no free inode, a read-only file system, a permission, memory, a lock that
  // stays busy or whose wait was stopped, any engine error on ":memory:"; code 0 for a stored
  // version that is not a whole number); DbError when the fresh opening after a set-aside fails too,
  // or a companion file cannot be removed; OsError when the folder cannot be created.
  // The folder is made and a damaged file set aside through fsys.
  explicit Database(std::optional<std::filesystem::path> path = std::nullopt, Clock& clock = system_clock(),
                    FileSystem& fsys = real_file_system());
  // Closes (see close()). The object must outlive every call into it from any thread.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Copies the write-ahead log into the database file and empties the log; failures are ignored,
  // and a reader or writer elsewhere is not waited for (the checkpoint is simply skipped).
  void checkpoint();
  // Discards writes not yet committed, checkpoints (failures ignored) and closes the connection.
  // Idempotent. Afterwards every operation throws DbError, also one racing with close() on
  // another thread.
  void close();
  bool is_closed() const;

  // Every data operation below throws DbError for engine failures and after close(). Those marked
  // "commits" commit before returning, which also commits every write batched so far by any
  // thread. A write starts a transaction when none is open; it stays open until the next commit.
  // Meeting a lock held by another connection, an operation waits without holding this object's
  // lock (other threads go on using it) and then runs again from its start. Past
  // BUSY_TIMEOUT_SECONDS, or when the calling thread's stop token (current_stop_token()) is
  // requested during the wait, it throws DbError with the engine's SQLITE_BUSY code, having changed
  // nothing.

  // ---- program-wide values
  std::optional<std::string> get_meta(const std::string& key);
  void set_meta(const std::string& key, const std::string& value);  // commits

  // ---- file records
  // Each row also keeps when it first stopped being backed up (count_unprotected, unprotected):
  // set by its first mark_failed, or by record_seen of a skipped file still there (time not 0),
  // kept while it stays so, cleared by mark_copied and by record_seen with "ok".
  // The file key of a relative path in this platform's form (no database access).
  static std::string key(std::string_view rel_path) { return file_key(rel_path, NATIVE_STYLE); }
  std::optional<FileRow> get_file(const std::string& job_id, std::string_view rel_path);
  // The row with exactly this file key (see key()).
  std::optional<FileRow> get_file_by_key(const std::string& job_id, const std::string& rel_key);
  // Every row of the job in the compact form a full scan compares with, ascending by key in byte
  // order, read in one go under the lock.
  std::vector<IndexRow> file_index(const std::string& job_id);
  // The same rows, in no promised order, each handed to add as it is read (after expect, given how
  // many there are), so a caller keeping them in its own form copies none. The job's counts (stats)
  // are taken from the same reading, and answered from it until anything writes to the file.
  void file_index(const std::string& job_id, const std::function<void(std::size_t)>& expect,
                  const std::function<void(IndexRow&&)>& add);
  // Every row of the job, or only those with the given status; read in one go under the lock, so
  // the caller may call other operations while walking the list. No order is promised.
  // With a limit, at most that many rows (the first the database returns).
  std::vector<FileRow> iter_files(const std::string& job_id, const std::optional<std::string>& status = std::nullopt,
                                  std::optional<std::int64_t> limit = std::nullopt);
  // The row ids and recorded sizes (0 when none) of the job's rows with the status, in the order
  // iter_files gives them: a few bytes per row, for a pass that reads its rows in batches
  // (files_by_id) instead of holding them all.
  std::vector<std::pair<std::int64_t, std::int64_t>> file_ids(const std::string& job_id, const std::string& status);
  // The rows with these ids, in the given order; an id with no row is passed over.
  std::vector<FileRow> files_by_id(const std::vector<std::int64_t>& ids);
  // The relative paths of the job's rows with the status, read in one go (no order promised); the
  // light form of iter_files for a pass that needs only the names.
  std::vector<std::string> rel_paths(const std::string& job_id, const std::string& status);
  // The relative path, size and time of every row of the job with status "ok" (the files the
  // mirror holds), read in one go under the lock; no order promised.
  std::vector<MirroredRow> mirrored_files(const std::string& job_id);
  // Commits every batched write.
  void commit();
  // One observation of a source file: inserts the row, or replaces rel_path, src_path, size,
  // mtime_ns, status and seen_at of the existing row (attempts, error and copied_at are kept).
  // seen_at absent: now. Commits unless commit is false. The row's identity becomes id (none when
  // absent): the file observed.
  void record_seen(const std::string& job_id, std::string_view rel_path, const std::string& src_path,
                   std::int64_t size, std::int64_t mtime_ns, const std::string& status,
                   std::optional<double> seen_at = std::nullopt, bool commit = true,
                   const std::optional<FileId>& id = std::nullopt);
  // Sets only seen_at of an existing row; no row, no change. Commits unless commit is false.
  void touch_seen(const std::string& job_id, std::string_view rel_path, double seen_at, bool commit = true);
  // touch_seen for a row that is "ok" with exactly this size and modification time; true when there
  // was such a row. Never commits. What a scan does for an unchanged file, in one statement. The
  // row's identity becomes id when one is given (the unchanged content's file as it is now).
  bool touch_if_unchanged(const std::string& job_id, std::string_view rel_path, std::int64_t size,
                          std::int64_t mtime_ns, double seen_at, const std::optional<FileId>& id = std::nullopt);
  // Sets only the row's identity; no row, no change. Never commits.
  void set_file_id(const std::string& job_id, std::string_view rel_path, const std::optional<FileId>& id);
  // An existing row becomes "ok" with the copy's size and time, 0 attempts, no error, copied now.
  // Commits unless commit is false (a pass recording many finished copies commits them in groups).
  // The row's identity becomes id, the copied file's (none when absent).
  // The copy's fingerprint becomes the row's (none when absent) and the row counts as not verified
  // since (verified_at cleared).
  void mark_copied(const std::string& job_id, std::string_view rel_path, std::int64_t size, std::int64_t mtime_ns,
                   bool commit = true, const std::optional<FileId>& id = std::nullopt,
                   const std::optional<std::string>& fingerprint = std::nullopt);
  // An existing row takes the status and error and one more attempt; returns the attempt count
  // this call produced, or 0 (and no row is made) when there is none. Commits.
  std::int64_t mark_failed(const std::string& job_id, std::string_view rel_path, const std::string& status,
                           const std::string& error);
  // Deletes the row. Commits unless commit is false.
  void forget_file(const std::string& job_id, std::string_view rel_path, bool commit = true);
  // Rows of the job never seen, or last seen strictly before the given time.
  std::vector<FileRow> missing_since(const std::string& job_id, double time);
  // Rows of the job whose key is the folder's key (trailing "/" removed) or begins with it and "/".
  // A plain text comparison: "%" and "_" are ordinary characters.
  std::vector<FileRow> files_under(const std::string& job_id, std::string_view rel_folder);
  Stats stats(const std::string& job_id);
  // How many items the job's list of what isn't protected holds: files in error, put off, or
  // skipped while still there, plus the open problems of the given kinds. Counted by the database,
  // no row read.
  std::int64_t count_unprotected(const std::string& job_id, const std::vector<std::string>& problem_kinds);
  // One page of that list, newest first (ties by key or sentence), skipping offset items.
  std::vector<UnprotectedRow> unprotected(const std::string& job_id, const std::vector<std::string>& problem_kinds,
                                          std::int64_t limit, std::int64_t offset);

  // ---- verification of the mirror copies
  // Up to limit "ok" rows of the job in the order they are due to be read back: rows without a
  // fingerprint first (copied before fingerprints were kept), then by when they were last verified,
  // or copied when never verified since, oldest first; ties by key. Read in one go.
  std::vector<FileRow> verification_queue(const std::string& job_id, std::int64_t limit);
  // The "ok" row's mirror copy was read back at `at` and holds `fingerprint` (recorded when the row
  // had none). No row, or not "ok": no change. Never commits.
  void mark_verified(const std::string& job_id, std::string_view rel_path, const std::string& fingerprint, double at);
  // When every "ok" row of the job had last been verified (the oldest verification among them), or
  // nothing when some row has never been verified since its copy (or the job has no "ok" row).
  std::optional<double> verified_through(const std::string& job_id);
  // Records a mirror copy the backup drive was found to have damaged (drive: the destination's
  // identity, as the caller names it), stamped now, and returns how many copies on that drive were
  // found damaged at or after `since`, this one included. Commits.
  std::int64_t record_damage(const std::string& drive, const std::string& job_id, std::string_view rel_path,
                             double since);
  // A stored version of the file at rel_path with this size and modification time (a former mirror
  // copy, which keeps the copy's times) holds this fingerprint. Never commits.
  void record_version_fingerprint(const std::string& job_id, std::string_view rel_path, std::int64_t size,
                                  std::int64_t mtime_ns, const std::string& fingerprint);
  // The fingerprint recorded for such a version, if any.
  std::optional<std::string> version_fingerprint(const std::string& job_id, std::string_view rel_path,
                                                 std::int64_t size, std::int64_t mtime_ns);
  // How many copies on the drive were recorded damaged at or after `since`.
  std::int64_t damage_count(const std::string& drive, double since);
  // The job's last whole verification, replacing the one before. Commits.
  void set_verification(const VerificationRow& row);
  std::optional<VerificationRow> verification(const std::string& job_id);

  // ---- job state
  // Inserts or updates the job's row: status and message always (absent message: null),
  // last_scan_at only when given. Commits.
  void set_job_state(const std::string& job_id, const std::string& status,
                     const std::optional<std::string>& message = std::nullopt,
                     std::optional<double> last_scan_at = std::nullopt);
  std::optional<JobStateRow> get_job_state(const std::string& job_id);
  // Deletes the job's file rows, state row, problems, held set and last verification together; events,
  // meta values and the damaged copies recorded for its drive stay.
  // Commits.
  void forget_job(const std::string& job_id);

  // ---- held deletions: the rows a full pass would have removed when the guard held them back
  // Makes these file keys the job's held set, replacing the one before (none: nothing held). Commits.
  void set_held(const std::string& job_id, const std::vector<std::string>& rel_keys);
  // The rows of the job's held set that are still recorded, ascending by key in byte order.
  std::vector<FileRow> held_files(const std::string& job_id);

  // ---- problems
  // The job's open problems, oldest first.
  std::vector<ProblemRow> problems(const std::string& job_id);
  // Records a problem stamped now unless one with the same message is open; true when it is new.
  // Commits.
  bool add_problem(const std::string& job_id, const std::string& kind, const std::string& path,
                   const std::string& message);
  // Deletes the open problems of the job with these messages. Commits.
  void drop_problems(const std::string& job_id, const std::vector<std::string>& messages);

  // ---- events
  // Appends an event stamped now and drops every event more than EVENTS_KEPT_BEFORE_NEWEST before
  // the newest, together. Commits.
  void log_event(const std::string& level, const std::string& message,
                 const std::optional<std::string>& job_id = std::nullopt);
  // Newest first, at most limit; only the job's when job_id is given and not empty.
  std::vector<EventRow> recent_events(std::int64_t limit = 100, const std::optional<std::string>& job_id = std::nullopt);

  // For migrations, which run inside the opening's transaction and its wait; these two do not wait
  // for a lock held elsewhere (SQL text is not known to be safe to run twice).
  // Whether the table has no column of that name.
  bool column_absent(const std::string& table, const std::string& column);
  // Runs SQL text (one or more statements) on the connection.
  void execute(const std::string& sql);

 private:
  class Query;
  friend class Query;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void open();
  void migrate();
  void set_aside(const std::string& reason);
  bool with_retries(const std::function<void()>& operation, const std::string& description);
  void drop_connection() noexcept;
  sqlite3* connection() const;
  sqlite3_stmt* checkout(std::string_view sql);
  void give_back(std::string_view sql, sqlite3_stmt* statement) noexcept;
  void begin_write();
  void commit_open();
  // Runs a multi-statement write as one unit: on failure its own statements are undone and
  // writes batched before it stay.
  void write_unit(const std::function<void()>& body);
  // Runs body under the lock, waiting for another connection's lock between attempts with the
  // lock released, and returns what body returns.
  template <class F>
  auto locked(F&& body);

  std::filesystem::path path_;
  std::string path_text_;
  bool in_memory_ = false;
  Clock& clock_;
  FileSystem& fsys_;
  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  struct Cached {
    sqlite3_stmt* statement;
    bool in_use;
  };
  // Prepared once per connection and reused, keyed by SQL text.
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> statements_;
  // Rows of the files table written through this connection (counted by the engine's call for
  // every row inserted, changed or deleted), rolled back or not.
  std::uint64_t file_writes_ = 0;
  // A job's counts as a reading of all its rows found them, good while neither this connection
  // (file_writes_) nor another one (the file's data version) has written rows since.
  struct StatsSeen {
    std::string job_id;
    Stats stats;
    std::uint64_t file_writes = 0;
    std::int64_t data_version = 0;
  };
  std::optional<StatsSeen> stats_seen_;
  std::int64_t data_version();
  bool unchanged_since(const StatsSeen& seen);
};

}  // namespace vellowen
