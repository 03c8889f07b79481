#include "vellowen/db.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>


#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/text.h"

// <windows.h>, which the headers above bring in on Windows, defines an NTSTATUS of this name; the
// file status is meant here (db.h's undefinition came before it).
#ifdef STATUS_PENDING
#undef STATUS_PENDING
#endif

namespace vellowen {
namespace {

constexpr const char* CLOSED_MESSAGE =
    "The state database has already been closed, so it can no longer be read or changed.";

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  job_id TEXT NOT NULL,
  rel_key TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  src_path TEXT NOT NULL,
  size INTEGER,
  mtime_ns INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  copied_at REAL,
  seen_at REAL,
  dev INTEGER,
  ino INTEGER,
  problem_since REAL,
  fingerprint TEXT,
  verified_at REAL,
  PRIMARY KEY (job_id, rel_key)
);
CREATE INDEX IF NOT EXISTS idx_files_status ON files(job_id, status);
CREATE TABLE IF NOT EXISTS job_state (
  job_id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'idle',
  message TEXT,
  last_scan_at REAL,
  last_copy_at REAL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT,
  at REAL NOT NULL,
  level TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_at ON events(at DESC);
CREATE TABLE IF NOT EXISTS problems (
  job_id TEXT NOT NULL,
  message TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  since REAL NOT NULL,
  PRIMARY KEY (job_id, message)
);
CREATE TABLE IF NOT EXISTS damaged_copies (
  drive TEXT NOT NULL,
  job_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS version_fingerprints (
  job_id TEXT NOT NULL,
  rel_key TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  PRIMARY KEY (job_id, rel_key, size, mtime_ns)
);
CREATE TABLE IF NOT EXISTS verifications (
  job_id TEXT PRIMARY KEY,
  finished_at REAL NOT NULL,
  checked INTEGER NOT NULL,
  damaged INTEGER NOT NULL,
  problems INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS held_files (
  job_id TEXT NOT NULL,
  rel_key TEXT NOT NULL,
  PRIMARY KEY (job_id, rel_key)
);
)sql";

#define FILE_COLUMNS \
  "job_id, rel_key, rel_path, src_path, size, mtime_ns, status, attempts, error, copied_at, seen_at, dev, ino, " \
  "fingerprint, verified_at"

// A file's problem_since as a row is written: a skipped file still there (a cloud placeholder; a
// file gone from the source is recorded with time 0) is not backed up from its first sighting on,
// and keeps the time it already has. Otherwise `otherwise`.
#define SKIPPED_SINCE(status, mtime, seen, otherwise) \
  "CASE WHEN " status "='skipped' AND " mtime "<>0 THEN COALESCE(" otherwise ", " seen ") ELSE " otherwise " END"

// The rows of a job's list of what isn't protected: files in error or put off, and skipped files
// that are still there (see SKIPPED_SINCE).
#define UNPROTECTED_FILES \
  "job_id=?1 AND (status IN ('error','deferred') OR (status='skipped' AND mtime_ns<>0))"

constexpr const char* SET_VERSION_SQL =
    "INSERT INTO meta(key, value) VALUES('schema_version', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Waits between attempts at a lock another connection holds, in seconds, as the engine's own
// timeout does; the last one repeats.
constexpr double BUSY_DELAYS[] = {0.001, 0.002, 0.005, 0.010, 0.015, 0.020, 0.025, 0.025, 0.025, 0.050, 0.050, 0.100};
constexpr std::size_t BUSY_STEPS = std::size(BUSY_DELAYS);

constexpr int RETRY_ATTEMPTS = 5;
constexpr double RETRY_STEP_SECONDS = 0.2;

auto db_log() { return log::get("vellowen.db"); }

fs::path with_suffix(const fs::path& p, const std::string& suffix) {
  auto out = p;
  out += to_path(suffix);
  return out;
}

std::string local_stamp(double seconds) {
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:%Y-%m-%dT%H-%M-%S}", tm);
}

// The engine's own verdict that the file is damaged. A failed integrity check carries
// SQLITE_CORRUPT too (see open()). Everything else (a full disk, no free inode, a read-only file
// system, a permission, memory, a lock held elsewhere) says nothing about the file's contents.
bool is_damage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

std::string file_key(std::string_view rel_path, PathStyle style) {
  if (style == PathStyle::posix) return std::string(rel_path);
  std::string out(rel_path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return text::lower(out);
}

std::optional<FileId> file_id_of(const sysio::FileInfo& info) {
  if (info.inode == 0) return std::nullopt;
  return FileId{info.device, info.inode};
}

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> registered = {
      // The files' identities: existing rows have none until a scan or a copy records one.
      {2,
       [](Database& db) {
         for (const char* column : {"dev", "ino"})
           if (db.column_absent("files", column)) db.execute(fmt::format("ALTER TABLE files ADD COLUMN {} INTEGER", column));
       }},
      // When each file not backed up first became so: rows already in error, put off or skipped
      // take their last sighting, the best time known for them.
      {3,
       [](Database& db) {
         if (db.column_absent("files", "problem_since")) {
           db.execute("ALTER TABLE files ADD COLUMN problem_since REAL");
           db.execute("UPDATE files SET problem_since=COALESCE(seen_at, 0) WHERE status IN ('error','deferred','skipped')");
         }
       }},
      // The mirror copies' fingerprints: copies made before have none, and get one the first time
      // they are verified (they come first in the verification queue). The tables of damaged
      // copies and of verifications are made by the layout's own CREATE IF NOT EXISTS.
      {4,
       [](Database& db) {
         if (db.column_absent("files", "fingerprint")) db.execute("ALTER TABLE files ADD COLUMN fingerprint TEXT");
         if (db.column_absent("files", "verified_at")) db.execute("ALTER TABLE files ADD COLUMN verified_at REAL");
       }},
  };
  return registered;
}

// One statement taken from the connection's cache for the length of a scope: bind, step, read
// columns; on leaving the scope it is reset and goes back to the cache.
class Database::Query {
 public:
  Query(Database& db, std::string_view sql) : db_(db), sql_(sql), stmt_(db.checkout(sql)) {}
  ~Query() { db_.give_back(sql_, stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int i, std::string_view v) {
    // The text outlives the statement's use: every binding is made in the full expression or scope
    // that steps the statement, and bindings are cleared when the statement goes back to the cache.
    return check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  Query& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Query& bind(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }
  Query& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : check(sqlite3_bind_null(stmt_, i));
  }
  Query& bind(int i, std::optional<double> v) { return v ? bind(i, *v) : check(sqlite3_bind_null(stmt_, i)); }
  // An identity in two columns, i and i + 1 (dev, ino), stored as 64-bit integers; absent: nulls.
  Query& bind_id(int i, const std::optional<FileId>& id) {
    if (!id) {
      check(sqlite3_bind_null(stmt_, i));
      return check(sqlite3_bind_null(stmt_, i + 1));
    }
    bind(i, static_cast<std::int64_t>(id->device));
    return bind(i + 1, static_cast<std::int64_t>(id->inode));
  }

  // True with a row to read, false when the statement has finished.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(sqlite3_errmsg(sqlite3_db_handle(stmt_)), sqlite3_extended_errcode(sqlite3_db_handle(stmt_)));
  }
  void run() {
    while (step()) {
    }
  }
  // Ready to step again with new bindings.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  bool is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  sqlite3_stmt* statement() const { return stmt_; }
  std::string text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
  }
  std::int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
  double real(int c) const { return sqlite3_column_double(stmt_, c); }
  std::optional<std::string> opt_text(int c) const { return is_null(c) ? std::nullopt : std::optional(text(c)); }
  std::optional<std::int64_t> opt_integer(int c) const {
    return is_null(c) ? std::nullopt : std::optional(integer(c));
  }
  std::optional<double> opt_real(int c) const { return is_null(c) ? std::nullopt : std::optional(real(c)); }

  FileRow file_row() const {
    return FileRow{text(0),        text(1),       text(2),     text(3),     opt_integer(4), opt_integer(5),
                   text(6),        integer(7),    opt_text(8), opt_real(9), opt_real(10), file_id(11),
                   opt_text(13),   opt_real(14)};
  }
  // The identity in columns c and c + 1 (dev, ino); absent when either is null.
  std::optional<FileId> file_id(int c) const {
    if (is_null(c) || is_null(c + 1)) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(integer(c)), static_cast<std::uint64_t>(integer(c + 1))};
  }

 private:
  Query& check(int rc) {
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(sqlite3_db_handle(stmt_)), rc);
    return *this;
  }

  Database& db_;
  std::string_view sql_;
  sqlite3_stmt* stmt_;
};

// Runs one operation under the lock. When it meets another connection's lock (SQLITE_BUSY) it
// lets go of the lock, waits (the calling thread's stop token ends the wait) and runs the whole
// operation again from its start, for up to BUSY_TIMEOUT_SECONDS from the first refusal. The
// engine itself never waits (no busy handler): a statement in progress holds the connection, so
// only between attempts can other threads use it.
//
// Running an operation again is safe because BUSY only ever comes before it has written anything:
// - every write begins with begin_write(), "BEGIN IMMEDIATE" in autocommit, so its first statement
//   takes the write lock or meets BUSY. While a transaction is open (this operation's, or batched
//   writes of any thread) the connection holds the write lock, and its statements never meet BUSY;
// - COMMIT appends to the write-ahead log under that same lock, so it never meets BUSY either, and
//   no operation reads after its commit (mark_failed reads the attempt count before it);
// - reads change nothing; the opening's steps are each safe to repeat (see open()).
// As a guard, a BUSY that leaves a transaction open (a COMMIT refused in a rollback journal, should
// write-ahead logging ever be off) is never repeated: it is thrown at once.
template <class F>
auto Database::locked(F&& body) {
  std::unique_lock lock(mutex_);
  double first_refusal = 0;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      return body();
    } catch (const DbError& e) {
      if ((e.code() & 0xFF) != SQLITE_BUSY || (db_ && !sqlite3_get_autocommit(db_))) throw;
      const double now = clock_.monotonic();
      if (attempt == 0) first_refusal = now;
      const double left = BUSY_TIMEOUT_SECONDS - (now - first_refusal);
      if (left <= 0) throw;
      lock.unlock();
      if (!clock_.wait_for(std::min(BUSY_DELAYS[std::min(attempt, BUSY_STEPS - 1)], left)))
        throw DbError(std::string(e.what()) + ", and the wait for it was stopped", e.code());
      lock.lock();
    }
  }
}

Database::Database(std::optional<fs::path> path, Clock& clock, FileSystem& fsys)
    : path_(path ? *path : state_db()), clock_(clock), fsys_(fsys) {
  path_text_ = to_utf8(path_);
  in_memory_ = path_text_ == ":memory:";
  if (!in_memory_ && path_.has_parent_path()) fsys_.make_dirs(path_.parent_path());
  // Held for the whole construction, also while an opening waits for another process's lock
  // (locked() lets go of its own hold only): no other thread can hold a reference yet, so nothing
  // waits on it.
  std::lock_guard lock(mutex_);
  const auto open_waiting = [this] { locked([this] { open(); }); };
  try {
    open_waiting();
  } catch (const DbError& e) {
    // Only damage sets the file aside. Any other failure leaves a healthy file (and its log) where
    // it is: a lock held elsewhere says it is in use, an I/O error or a full disk says nothing about
    // its contents, and setting it aside would throw away every job's state.
    if (in_memory_ || !is_damage(e.code())) throw;
    set_aside(e.what());
    open_waiting();
  }
}

Database::~Database() {
  try {
    close();
  } catch (...) {
  }
}

// One attempt at opening; a failure drops the connection, so the next attempt starts afresh. Each
// step may be repeated: the pragmas and the check change nothing or set what is already set, the
// schema is created only where missing, and each migration commits together with the version it
// reaches, so a repeat reads that version and goes on from there.
void Database::open() {
  const int rc = sqlite3_open_v2(path_text_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    drop_connection();
    throw DbError(message, code);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        if (std::strcmp(table, "files") == 0) ++static_cast<Database*>(self)->file_writes_;
      },
      this);
  try {
    Query(*this, "PRAGMA journal_mode=WAL").run();
    Query(*this, "PRAGMA synchronous=FULL").run();
    // Room for a full scan's batch in memory (16 MiB, taken only as used): a smaller cache spills
    // pages into the log in the middle of the transaction and doubles the cost of a scan.
    Query(*this, "PRAGMA cache_size=-16384").run();
    {
      // The check reads every page of the file: read straight from a mapping of it, not copied by
      // one read call each, it costs a third as much. The mapping is dropped after it, so the
      // memory it took is not held by the process for the rest of its run.
      Query(*this, "PRAGMA mmap_size=1073741824").run();
      // The check's findings are the engine's verdict of damage, so they carry its code for it.
      Query check(*this, "PRAGMA quick_check(1)");
      if (!check.step()) throw DbError("integrity check failed: no result", SQLITE_CORRUPT);
      const auto result = check.text(0);
      if (text::lower(result) != "ok") throw DbError("integrity check failed: " + result, SQLITE_CORRUPT);
    }
    Query(*this, "PRAGMA mmap_size=0").run();
    migrate();
  } catch (...) {
    drop_connection();
    throw;
  }
}

void Database::migrate() {
  std::optional<std::int64_t> found;
  if (Query(*this, "SELECT name FROM sqlite_master WHERE type='table' AND name='meta'").step()) {
    Query q(*this, "SELECT value FROM meta WHERE key='schema_version'");
    if (q.step()) {
      const auto stored = text::trim(q.text(0));
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
      if (ec != std::errc() || end != stored.data() + stored.size())
        throw DbError(fmt::format("the stored schema version '{}' is not a whole number", stored));
      found = value;
    }
  }
  // A newer layout is refused before anything is written, so the file stays exactly as it was.
  if (found && *found > SCHEMA_VERSION)
    throw SchemaTooNew(fmt::format(
        "{} was created by a newer version of Vellowen (database version {}, this build understands {}). "
        "Please update the app.",
        path_text_, *found, SCHEMA_VERSION));
  commit_open();
  execute(SCHEMA_SQL);
  if (!found) {
    // No version stamped: a new file, or tables kept without one. Tables of this layout are
    // stamped as they are; older ones are taken for the layout their columns show (no files'
    // identities: the first) and brought up to date.
    if (!column_absent("files", "dev") && !column_absent("files", "problem_since") &&
        !column_absent("files", "fingerprint")) {
      begin_write();
      Query(*this, SET_VERSION_SQL).bind(1, std::string_view(std::to_string(SCHEMA_VERSION))).run();
      commit_open();
      return;
    }
    found = column_absent("files", "dev") ? 1 : column_absent("files", "problem_since") ? 2 : 3;
  }
  for (const auto& migration : migrations()) {
    if (migration.version <= *found) continue;
    begin_write();
    migration.run(*this);
    Query(*this, SET_VERSION_SQL).bind(1, std::string_view(std::to_string(migration.version))).run();
    commit_open();
  }
}

// Setting a damaged file aside:
//
//   connection dropped -> file renamed to {name}.corrupt-{stamp} (retried; a failure is carried on
//   past, the next opening then meets the same file) -> {name}-wal, {name}-shm deleted (retried)
//     -> either still there: DbError, no further opening
//     -> both gone: warning, and the caller opens a fresh file
//
// The companions are deleted, never kept: a write-ahead log beside a new file of the same name
// would be applied to it.
void Database::set_aside(const std::string& reason) {
  drop_connection();
  const auto name = to_utf8(path_.filename());
  // Anything but "not found" counts as there: a file we cannot even look at is not taken for absent.
  const auto present = [this](const fs::path& p) { return !fsys_.status(p, false).missing(); };
  if (present(path_)) {
    const auto target = with_suffix(path_, ".corrupt-" + local_stamp(clock_.now()));
    // Never replaces an earlier set-aside copy.
    with_retries([&] { fsys_.rename_no_replace(path_, target); }, "set aside " + name);
  }
  std::vector<std::string> remaining;
  for (const char* suffix : {"-wal", "-shm"}) {
    const auto companion = with_suffix(path_, suffix);
    const auto companion_name = name + suffix;
    if (!present(companion)) continue;
    with_retries([&] { fsys_.unlink(companion); }, "remove " + companion_name);  // a file, never a folder
    if (present(companion)) remaining.push_back(companion_name);
  }
  if (!remaining.empty())
    throw DbError(fmt::format(
        "The state database is damaged and {} could not be removed. Close Vellowen completely and start it again.",
        fmt::join(remaining, ", ")));
  // The engine's report may run over several lines (an integrity check's findings); the log line is one.
  auto one_line = reason;
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  db_log()->warn("state database was damaged ({}); starting a fresh one. The previous file is kept alongside it.",
                 one_line);
}

bool Database::with_retries(const std::function<void()>& operation, const std::string& description) {
  for (int attempt = 1;; ++attempt) {
    try {
      operation();
      return true;
    } catch (const OsError& e) {
      // A stop request ends the waiting as the last attempt would.
      if (attempt >= RETRY_ATTEMPTS || !clock_.wait_for(RETRY_STEP_SECONDS * attempt)) {
        db_log()->warn("could not {}: {}", description, e.what());
        return false;
      }
    }
  }
}

void Database::drop_connection() noexcept {
  stats_seen_.reset();  // its marks of change count on this connection only
  // A statement still out is finalised when it comes back (give_back no longer finds it).
  for (auto& [sql, cached] : statements_)
    if (!cached.in_use) sqlite3_finalize(cached.statement);
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);  // releases the file once any statement still out is finalised
  db_ = nullptr;
}

sqlite3* Database::connection() const {
  if (!db_) throw DbError(CLOSED_MESSAGE);
  return db_;
}

sqlite3_stmt* Database::checkout(std::string_view sql) {
  auto* conn = connection();
  auto it = statements_.find(sql);
  if (it != statements_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return it->second.statement;
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw DbError(sqlite3_errmsg(conn), sqlite3_extended_errcode(conn));
  }
  // A text already in use further up the call chain gets a one-off statement of its own.
  if (it == statements_.end()) statements_.emplace(std::string(sql), Cached{statement, true});
  return statement;
}

void Database::give_back(std::string_view sql, sqlite3_stmt* statement) noexcept {
  const auto it = statements_.find(sql);
  if (db_ && it != statements_.end() && it->second.statement == statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    it->second.in_use = false;
    return;
  }
  // A one-off, or a statement that outlived its connection.
  sqlite3_finalize(statement);
}

void Database::begin_write() {
  if (sqlite3_get_autocommit(connection())) Query(*this, "BEGIN IMMEDIATE").run();
}

void Database::commit_open() {
  if (!sqlite3_get_autocommit(connection())) Query(*this, "COMMIT").run();
}

void Database::write_unit(const std::function<void()>& body) {
  begin_write();
  Query(*this, "SAVEPOINT unit").run();
  try {
    body();
  } catch (...) {
    try {
      Query(*this, "ROLLBACK TO unit").run();
      Query(*this, "RELEASE unit").run();
    } catch (const DbError&) {
      // The engine may already have rolled the whole transaction back.
    }
    throw;
  }
  Query(*this, "RELEASE unit").run();
}

void Database::execute(const std::string& sql) {
  std::lock_guard lock(mutex_);
  auto* conn = connection();
  char* message = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(conn);
    sqlite3_free(message);
    throw DbError(text, sqlite3_extended_errcode(conn));
  }
}

bool Database::column_absent(const std::string& table, const std::string& column) {
  std::lock_guard lock(mutex_);
  return !Query(*this, "SELECT 1 FROM pragma_table_info(?) WHERE name=?")
              .bind(1, std::string_view(table))
              .bind(2, std::string_view(column))
              .step();
}

void Database::checkpoint() {
  std::lock_guard lock(mutex_);
  try {
    // Not waited for: with a reader or writer elsewhere it gives up at once, and a shutdown does
    // not stall on it.
    Query(*this, "PRAGMA wal_checkpoint(TRUNCATE)").run();
  } catch (const DbError&) {
    // A checkpoint that cannot run now runs at a later one; nothing is lost.
  }
}

void Database::close() {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  try {
    // Closing never commits: batched writes not yet committed are discarded here, which also
    // lets the final checkpoint empty the log.
    if (!sqlite3_get_autocommit(db_)) Query(*this, "ROLLBACK").run();
  } catch (const DbError&) {
  }
  checkpoint();
  drop_connection();
}

bool Database::is_closed() const {
  std::lock_guard lock(mutex_);
  return db_ == nullptr;
}

// ---- program-wide values

std::optional<std::string> Database::get_meta(const std::string& key) {
  return locked([&]() -> std::optional<std::string> {
    Query q(*this, "SELECT value FROM meta WHERE key=?");
    q.bind(1, std::string_view(key));
    if (!q.step()) return std::nullopt;
    return q.text(0);
  });
}

void Database::set_meta(const std::string& key, const std::string& value) {
  locked([&] {
    begin_write();
    Query(*this, "INSERT INTO meta(key, value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
        .bind(1, std::string_view(key))
        .bind(2, std::string_view(value))
        .run();
    commit_open();
  });
}

// ---- file records

std::optional<FileRow> Database::get_file(const std::string& job_id, std::string_view rel_path) {
  return get_file_by_key(job_id, key(rel_path));
}

std::vector<IndexRow> Database::file_index(const std::string& job_id) {
  std::vector<IndexRow> rows;
  file_index(
      job_id, [&](std::size_t count) { rows.reserve(count); }, [&](IndexRow&& row) { rows.push_back(std::move(row)); });
  std::sort(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.rel_key < b.rel_key; });
  return rows;
}

void Database::file_index(const std::string& job_id, const std::function<void(std::size_t)>& expect,
                          const std::function<void(IndexRow&&)>& add) {
  locked([&] {
    stats_seen_.reset();
    // Counted first (from the key index alone), so the caller's list is not moved again and again
    // as it grows.
    {
      Query count(*this, "SELECT COUNT(*) FROM files WHERE job_id=?");
      count.bind(1, std::string_view(job_id));
      if (count.step()) expect(static_cast<std::size_t>(count.integer(0)));
    }
    // The counts hold for what this reading sees: taken only outside a transaction of this
    // connection (one rolled back would take back rows the counts include, unseen by the count of
    // writes), with the marks of change read before it (a write landing meanwhile makes them
    // stale, never wrong). Rows removed all at once, with no condition, would not be counted
    // either: every removal here names its job.
    const bool settled = sqlite3_get_autocommit(connection()) != 0;
    StatsSeen seen{job_id, {}, file_writes_, data_version()};
    Stats& stats = seen.stats;
    std::optional<double> last_copy;
    // Read in the table's own order: walking the key index instead would look up each row's other
    // columns in the table apart, a search per row.
    {
      Query q(*this,
              "SELECT rel_key, size, mtime_ns, status, dev, ino, copied_at FROM files NOT INDEXED WHERE job_id=?");
      q.bind(1, std::string_view(job_id));
      sqlite3_stmt* const statement = q.statement();
      while (q.step()) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        const std::string_view status = text != nullptr ? std::string_view(text) : std::string_view();
        const auto size = q.opt_integer(1);
        const auto mtime = q.opt_integer(2);
        const bool ok = status == STATUS_OK;
        ++stats.files;
        if (size) stats.bytes += *size;
        if (ok) {
          ++stats.ok;
          if (size) stats.ok_bytes += *size;
        } else if (status == STATUS_PENDING) {
          ++stats.outstanding;
        } else if (status == STATUS_DEFERRED) {
          ++stats.outstanding;
          ++stats.deferred;
        } else if (status == STATUS_ERROR) {
          ++stats.errors;
        } else if (status == STATUS_SKIPPED && mtime && *mtime != 0) {
          ++stats.online_only;
        }
        if (sqlite3_column_type(statement, 6) != SQLITE_NULL) {
          const double copied_at = sqlite3_column_double(statement, 6);
          last_copy = last_copy ? std::max(*last_copy, copied_at) : copied_at;
        }
        add({q.text(0), size.value_or(-1), mtime.value_or(-1), ok, q.file_id(4)});
      }
    }
    stats.last_copy_at = last_copy.value_or(0.0);
    if (settled) stats_seen_ = std::move(seen);
  });
}

std::int64_t Database::data_version() {
  Query q(*this, "PRAGMA data_version");
  return q.step() ? q.integer(0) : -1;
}

bool Database::unchanged_since(const StatsSeen& seen) {
  return file_writes_ == seen.file_writes && data_version() == seen.data_version;
}

std::optional<FileRow> Database::get_file_by_key(const std::string& job_id, const std::string& k) {
  return locked([&]() -> std::optional<FileRow> {
    Query q(*this, "SELECT " FILE_COLUMNS " FROM files WHERE job_id=? AND rel_key=?");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(k));
    if (!q.step()) return std::nullopt;
    return q.file_row();
  });
}

std::vector<FileRow> Database::iter_files(const std::string& job_id, const std::optional<std::string>& status,
                                          std::optional<std::int64_t> limit) {
  const std::int64_t most = limit ? *limit : -1;  // SQLite reads a negative limit as none
  return locked([&] {
    std::vector<FileRow> rows;
    if (status) {
      Query q(*this, "SELECT " FILE_COLUMNS " FROM files WHERE job_id=? AND status=? LIMIT ?");
      q.bind(1, std::string_view(job_id)).bind(2, std::string_view(*status)).bind(3, most);
      while (q.step()) rows.push_back(q.file_row());
    } else {
      Query q(*this, "SELECT " FILE_COLUMNS " FROM files WHERE job_id=? LIMIT ?");
      q.bind(1, std::string_view(job_id)).bind(2, most);
      while (q.step()) rows.push_back(q.file_row());
    }
    return rows;
  });
}

std::vector<std::pair<std::int64_t, std::int64_t>> Database::file_ids(const std::string& job_id,
                                                                     const std::string& status) {
  return locked([&] {
    std::vector<std::pair<std::int64_t, std::int64_t>> ids;
    Query q(*this, "SELECT rowid, size FROM files WHERE job_id=? AND status=?");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(status));
    while (q.step()) ids.emplace_back(q.integer(0), q.opt_integer(1).value_or(0));
    return ids;
  });
}

std::vector<FileRow> Database::files_by_id(const std::vector<std::int64_t>& ids) {
  return locked([&] {
    std::vector<FileRow> rows;
    rows.reserve(ids.size());
    // One read transaction for the batch, not one per row (each takes and drops the log's read lock).
    const bool own = sqlite3_get_autocommit(connection()) != 0;
    if (own) Query(*this, "BEGIN").run();
    try {
      Query q(*this, "SELECT " FILE_COLUMNS " FROM files WHERE rowid=?");
      for (const auto id : ids) {
        q.reset();
        q.bind(1, id);
        if (q.step()) rows.push_back(q.file_row());
      }
    } catch (...) {
      // Back in autocommit, so that a refusal (BUSY) can be tried again whole.
      if (own && !sqlite3_get_autocommit(connection())) sqlite3_exec(connection(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    if (own) Query(*this, "COMMIT").run();
    return rows;
  });
}

std::vector<std::string> Database::rel_paths(const std::string& job_id, const std::string& status) {
  return locked([&] {
    std::vector<std::string> out;
    Query q(*this, "SELECT rel_path FROM files WHERE job_id=? AND status=?");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(status));
    while (q.step()) out.push_back(q.text(0));
    return out;
  });
}

std::vector<MirroredRow> Database::mirrored_files(const std::string& job_id) {
  return locked([&] {
    std::vector<MirroredRow> out;
    Query q(*this, "SELECT rel_path, size, mtime_ns FROM files WHERE job_id=? AND status='ok'");
    q.bind(1, std::string_view(job_id));
    while (q.step()) out.push_back({q.text(0), q.opt_integer(1).value_or(0), q.opt_integer(2).value_or(0)});
    return out;
  });
}

void Database::commit() {
  locked([&] { commit_open(); });
}

void Database::record_seen(const std::string& job_id, std::string_view rel_path, const std::string& src_path,
                           std::int64_t size, std::int64_t mtime_ns, const std::string& status,
                           std::optional<double> seen_at, bool commit, const std::optional<FileId>& id) {
  const auto k = key(rel_path);
  locked([&] {
    const double seen = seen_at ? *seen_at : clock_.now();
    begin_write();
    Query(*this,
          "INSERT INTO files(job_id, rel_key, rel_path, src_path, size, mtime_ns, status, seen_at, dev, ino, "
          "problem_since) VALUES(?,?,?,?,?,?,?,?,?,?," SKIPPED_SINCE("?7", "?6", "?8", "NULL") ") "
          "ON CONFLICT(job_id, rel_key) DO UPDATE SET "
          "rel_path=excluded.rel_path, src_path=excluded.src_path, size=excluded.size, "
          "mtime_ns=excluded.mtime_ns, status=excluded.status, seen_at=excluded.seen_at, "
          "dev=excluded.dev, ino=excluded.ino, problem_since=CASE WHEN excluded.status='ok' THEN NULL ELSE "
          SKIPPED_SINCE("excluded.status", "excluded.mtime_ns", "excluded.seen_at", "files.problem_since") " END")
        .bind(1, std::string_view(job_id))
        .bind(2, std::string_view(k))
        .bind(3, rel_path)
        .bind(4, std::string_view(src_path))
        .bind(5, size)
        .bind(6, mtime_ns)
        .bind(7, std::string_view(status))
        .bind(8, seen)
        .bind_id(9, id)
        .run();
    if (commit) commit_open();
  });
}

void Database::touch_seen(const std::string& job_id, std::string_view rel_path, double seen_at, bool commit) {
  const auto k = key(rel_path);
  locked([&] {
    begin_write();
    Query(*this, "UPDATE files SET seen_at=? WHERE job_id=? AND rel_key=?")
        .bind(1, seen_at)
        .bind(2, std::string_view(job_id))
        .bind(3, std::string_view(k))
        .run();
    if (commit) commit_open();
  });
}

bool Database::touch_if_unchanged(const std::string& job_id, std::string_view rel_path, std::int64_t size,
                                  std::int64_t mtime_ns, double seen_at, const std::optional<FileId>& id) {
  const auto k = key(rel_path);
  return locked([&] {
    begin_write();
    Query(*this,
          "UPDATE files SET seen_at=?, dev=COALESCE(?, dev), ino=COALESCE(?, ino) "
          "WHERE job_id=? AND rel_key=? AND status='ok' AND size=? AND mtime_ns=?")
        .bind(1, seen_at)
        .bind_id(2, id)
        .bind(4, std::string_view(job_id))
        .bind(5, std::string_view(k))
        .bind(6, size)
        .bind(7, mtime_ns)
        .run();
    return sqlite3_changes(connection()) == 1;
  });
}

void Database::set_file_id(const std::string& job_id, std::string_view rel_path, const std::optional<FileId>& id) {
  const auto k = key(rel_path);
  locked([&] {
    begin_write();
    Query(*this, "UPDATE files SET dev=?, ino=? WHERE job_id=? AND rel_key=?")
        .bind_id(1, id)
        .bind(3, std::string_view(job_id))
        .bind(4, std::string_view(k))
        .run();
  });
}

void Database::mark_copied(const std::string& job_id, std::string_view rel_path, std::int64_t size,
                           std::int64_t mtime_ns, bool commit, const std::optional<FileId>& id,
                           const std::optional<std::string>& fingerprint) {
  const auto k = key(rel_path);
  locked([&] {
    const double now = clock_.now();
    begin_write();
    Query(*this,
          "UPDATE files SET status='ok', size=?, mtime_ns=?, attempts=0, error=NULL, copied_at=?, dev=?, ino=?, "
          "problem_since=NULL, fingerprint=?, verified_at=NULL WHERE job_id=? AND rel_key=?")
        .bind(1, size)
        .bind(2, mtime_ns)
        .bind(3, now)
        .bind_id(4, id)
        .bind(6, fingerprint)
        .bind(7, std::string_view(job_id))
        .bind(8, std::string_view(k))
        .run();
    if (commit) commit_open();
  });
}

std::vector<FileRow> Database::verification_queue(const std::string& job_id, std::int64_t limit) {
  return locked([&] {
    std::vector<FileRow> rows;
    Query q(*this, "SELECT " FILE_COLUMNS " FROM files WHERE job_id=? AND status='ok' "
                   "ORDER BY fingerprint IS NOT NULL, COALESCE(verified_at, copied_at, 0), rel_key LIMIT ?");
    q.bind(1, std::string_view(job_id)).bind(2, limit);
    while (q.step()) rows.push_back(q.file_row());
    return rows;
  });
}

void Database::mark_verified(const std::string& job_id, std::string_view rel_path, const std::string& fingerprint,
                             double at) {
  const auto k = key(rel_path);
  locked([&] {
    begin_write();
    Query(*this,
          "UPDATE files SET fingerprint=COALESCE(fingerprint, ?), verified_at=? "
          "WHERE job_id=? AND rel_key=? AND status='ok'")
        .bind(1, std::string_view(fingerprint))
        .bind(2, at)
        .bind(3, std::string_view(job_id))
        .bind(4, std::string_view(k))
        .run();
  });
}

std::optional<double> Database::verified_through(const std::string& job_id) {
  return locked([&]() -> std::optional<double> {
    Query q(*this,
            "SELECT COUNT(*), COUNT(verified_at), MIN(verified_at) FROM files WHERE job_id=? AND status='ok'");
    q.bind(1, std::string_view(job_id));
    if (!q.step() || q.integer(0) == 0 || q.integer(0) != q.integer(1)) return std::nullopt;
    return q.real(2);
  });
}

std::int64_t Database::record_damage(const std::string& drive, const std::string& job_id, std::string_view rel_path,
                                     double since) {
  return locked([&] {
    begin_write();
    Query(*this, "INSERT INTO damaged_copies(drive, job_id, rel_path, at) VALUES(?,?,?,?)")
        .bind(1, std::string_view(drive))
        .bind(2, std::string_view(job_id))
        .bind(3, rel_path)
        .bind(4, clock_.now())
        .run();
    std::int64_t count = 0;
    {
      Query q(*this, "SELECT COUNT(*) FROM damaged_copies WHERE drive=? AND at>=?");
      q.bind(1, std::string_view(drive)).bind(2, since);
      if (q.step()) count = q.integer(0);
    }
    commit_open();
    return count;
  });
}

void Database::record_version_fingerprint(const std::string& job_id, std::string_view rel_path, std::int64_t size,
                                          std::int64_t mtime_ns, const std::string& fingerprint) {
  const auto k = key(rel_path);
  locked([&] {
    begin_write();
    Query(*this,
          "INSERT INTO version_fingerprints(job_id, rel_key, size, mtime_ns, fingerprint) VALUES(?,?,?,?,?) "
          "ON CONFLICT(job_id, rel_key, size, mtime_ns) DO UPDATE SET fingerprint=excluded.fingerprint")
        .bind(1, std::string_view(job_id))
        .bind(2, std::string_view(k))
        .bind(3, size)
        .bind(4, mtime_ns)
        .bind(5, std::string_view(fingerprint))
        .run();
  });
}

std::optional<std::string> Database::version_fingerprint(const std::string& job_id, std::string_view rel_path,
                                                         std::int64_t size, std::int64_t mtime_ns) {
  const auto k = key(rel_path);
  return locked([&]() -> std::optional<std::string> {
    Query q(*this,
            "SELECT fingerprint FROM version_fingerprints WHERE job_id=? AND rel_key=? AND size=? AND mtime_ns=?");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(k)).bind(3, size).bind(4, mtime_ns);
    if (!q.step()) return std::nullopt;
    return q.text(0);
  });
}

std::int64_t Database::damage_count(const std::string& drive, double since) {
  return locked([&] {
    Query q(*this, "SELECT COUNT(*) FROM damaged_copies WHERE drive=? AND at>=?");
    q.bind(1, std::string_view(drive)).bind(2, since);
    return q.step() ? q.integer(0) : std::int64_t{0};
  });
}

void Database::set_verification(const VerificationRow& row) {
  locked([&] {
    begin_write();
    Query(*this,
          "INSERT INTO verifications(job_id, finished_at, checked, damaged, problems) VALUES(?,?,?,?,?) "
          "ON CONFLICT(job_id) DO UPDATE SET finished_at=excluded.finished_at, checked=excluded.checked, "
          "damaged=excluded.damaged, problems=excluded.problems")
        .bind(1, std::string_view(row.job_id))
        .bind(2, row.finished_at)
        .bind(3, row.checked)
        .bind(4, row.damaged)
        .bind(5, row.problems)
        .run();
    commit_open();
  });
}

std::optional<VerificationRow> Database::verification(const std::string& job_id) {
  return locked([&]() -> std::optional<VerificationRow> {
    Query q(*this, "SELECT job_id, finished_at, checked, damaged, problems FROM verifications WHERE job_id=?");
    q.bind(1, std::string_view(job_id));
    if (!q.step()) return std::nullopt;
    return VerificationRow{q.text(0), q.real(1), q.integer(2), q.integer(3), q.integer(4)};
  });
}

std::int64_t Database::mark_failed(const std::string& job_id, std::string_view rel_path, const std::string& status,
                                   const std::string& error) {
  const auto k = key(rel_path);
  return locked([&] {
    begin_write();
    // The first failure's time stays while the file goes on failing, put off or retried.
    Query(*this,
          "UPDATE files SET status=?, error=?, attempts=attempts+1, problem_since=COALESCE(problem_since, ?) "
          "WHERE job_id=? AND rel_key=?")
        .bind(1, std::string_view(status))
        .bind(2, std::string_view(error))
        .bind(3, clock_.now())
        .bind(4, std::string_view(job_id))
        .bind(5, std::string_view(k))
        .run();
    // Read inside the transaction, before the commit: a read after it could meet another writer's
    // lock, and running the operation again would count the attempt twice.
    std::int64_t attempts = 0;
    {
      Query q(*this, "SELECT attempts FROM files WHERE job_id=? AND rel_key=?");
      q.bind(1, std::string_view(job_id)).bind(2, std::string_view(k));
      if (q.step()) attempts = q.integer(0);
    }
    commit_open();
    return attempts;
  });
}

void Database::forget_file(const std::string& job_id, std::string_view rel_path, bool commit) {
  const auto k = key(rel_path);
  locked([&] {
    begin_write();
    Query(*this, "DELETE FROM files WHERE job_id=? AND rel_key=?")
        .bind(1, std::string_view(job_id))
        .bind(2, std::string_view(k))
        .run();
    if (commit) commit_open();
  });
}

std::vector<FileRow> Database::missing_since(const std::string& job_id, double time) {
  return locked([&] {
    std::vector<FileRow> rows;
    Query q(*this, "SELECT " FILE_COLUMNS " FROM files WHERE job_id=? AND (seen_at IS NULL OR seen_at < ?)");
    q.bind(1, std::string_view(job_id)).bind(2, time);
    while (q.step()) rows.push_back(q.file_row());
    return rows;
  });
}

std::vector<FileRow> Database::files_under(const std::string& job_id, std::string_view rel_folder) {
  auto folder = key(rel_folder);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // Keys beginning with "folder/" are exactly those in ["folder/", "folder0"): "0" follows "/"
  // in byte order. No pattern characters are involved.
  const auto low = folder + "/";
  const auto high = folder + "0";
  return locked([&] {
    std::vector<FileRow> rows;
    Query q(*this, "SELECT " FILE_COLUMNS
                   " FROM files WHERE job_id=? AND (rel_key=? OR (rel_key>=? AND rel_key<?))");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(folder)).bind(3, std::string_view(low)).bind(4, std::string_view(high));
    while (q.step()) rows.push_back(q.file_row());
    return rows;
  });
}

Stats Database::stats(const std::string& job_id) {
  return locked([&] {
    if (stats_seen_ && stats_seen_->job_id == job_id && unchanged_since(*stats_seen_)) return stats_seen_->stats;
    Query q(*this,
            "SELECT COUNT(*), COALESCE(SUM(size), 0), "
            "COALESCE(SUM(status='ok'), 0), COALESCE(SUM(status IN ('pending','deferred')), 0), "
            "COALESCE(SUM(status='error'), 0), COALESCE(MAX(copied_at), 0), COALESCE(SUM(status='deferred'), 0), "
            "COALESCE(SUM(status='skipped' AND mtime_ns<>0), 0), "
            "COALESCE(SUM(CASE WHEN status='ok' THEN size END), 0) FROM files WHERE job_id=?");
    q.bind(1, std::string_view(job_id));
    q.step();
    return Stats{q.integer(0), q.integer(1), q.integer(2), q.integer(3),
                 q.integer(4), q.real(5),    q.integer(6), q.integer(7), q.integer(8)};
  });
}

std::int64_t Database::count_unprotected(const std::string& job_id, const std::vector<std::string>& problem_kinds) {
  return locked([&] {
    std::int64_t total = 0;
    {
      Query q(*this, "SELECT COUNT(*) FROM files WHERE " UNPROTECTED_FILES);
      q.bind(1, std::string_view(job_id));
      q.step();
      total += q.integer(0);
    }
    for (const auto& kind : problem_kinds) {
      Query q(*this, "SELECT COUNT(*) FROM problems WHERE job_id=? AND kind=?");
      q.bind(1, std::string_view(job_id)).bind(2, std::string_view(kind));
      q.step();
      total += q.integer(0);
    }
    return total;
  });
}

std::vector<UnprotectedRow> Database::unprotected(const std::string& job_id, const std::vector<std::string>& problem_kinds,
                                                  std::int64_t limit, std::int64_t offset) {
  return locked([&] {
    // The problem kinds are bound as one text of ","-joined words, matched with instr(): kinds are
    // plain words without commas.
    std::string kinds = ",";
    for (const auto& kind : problem_kinds) kinds += kind + ",";
    Query q(*this,
            "SELECT 0, rel_path, src_path, status, error, '', COALESCE(problem_since, seen_at, 0) AS since, rel_key "
            "FROM files WHERE " UNPROTECTED_FILES " "
            "UNION ALL SELECT 1, '', path, '', NULL, kind, since, message FROM problems "
            "WHERE job_id=?1 AND instr(?2, ',' || kind || ',') > 0 "
            "ORDER BY since DESC, 8 LIMIT ?3 OFFSET ?4");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(kinds)).bind(3, limit).bind(4, offset);
    std::vector<UnprotectedRow> rows;
    while (q.step()) {
      UnprotectedRow row;
      row.problem = q.integer(0) != 0;
      row.rel_path = q.text(1);
      row.src_path = q.text(2);
      row.status = q.text(3);
      if (row.problem) {
        row.kind = q.text(5);
        row.message = q.text(7);
      } else {
        row.error = q.opt_text(4);
      }
      row.since = q.real(6);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// ---- job state

void Database::set_job_state(const std::string& job_id, const std::string& status,
                             const std::optional<std::string>& message, std::optional<double> last_scan_at) {
  locked([&] {
    begin_write();
    Query(*this,
          "INSERT INTO job_state(job_id, status, message, last_scan_at) VALUES(?,?,?,?) "
          "ON CONFLICT(job_id) DO UPDATE SET status=excluded.status, message=excluded.message, "
          "last_scan_at=COALESCE(excluded.last_scan_at, job_state.last_scan_at)")
        .bind(1, std::string_view(job_id))
        .bind(2, std::string_view(status))
        .bind(3, message)
        .bind(4, last_scan_at)
        .run();
    commit_open();
  });
}

std::optional<JobStateRow> Database::get_job_state(const std::string& job_id) {
  return locked([&]() -> std::optional<JobStateRow> {
    Query q(*this, "SELECT job_id, status, message, last_scan_at, last_copy_at FROM job_state WHERE job_id=?");
    q.bind(1, std::string_view(job_id));
    if (!q.step()) return std::nullopt;
    return JobStateRow{q.text(0), q.text(1), q.opt_text(2), q.opt_real(3), q.opt_real(4)};
  });
}

void Database::forget_job(const std::string& job_id) {
  locked([&] {
    write_unit([&] {
      Query(*this, "DELETE FROM files WHERE job_id=?").bind(1, std::string_view(job_id)).run();
      Query(*this, "DELETE FROM job_state WHERE job_id=?").bind(1, std::string_view(job_id)).run();
      Query(*this, "DELETE FROM problems WHERE job_id=?").bind(1, std::string_view(job_id)).run();
      Query(*this, "DELETE FROM held_files WHERE job_id=?").bind(1, std::string_view(job_id)).run();
      Query(*this, "DELETE FROM verifications WHERE job_id=?").bind(1, std::string_view(job_id)).run();
      Query(*this, "DELETE FROM version_fingerprints WHERE job_id=?").bind(1, std::string_view(job_id)).run();
    });
    commit_open();
  });
}

// ---- held deletions

void Database::set_held(const std::string& job_id, const std::vector<std::string>& rel_keys) {
  locked([&] {
    write_unit([&] {
      Query(*this, "DELETE FROM held_files WHERE job_id=?").bind(1, std::string_view(job_id)).run();
      for (const auto& rel_key : rel_keys) {
        Query(*this, "INSERT OR IGNORE INTO held_files(job_id, rel_key) VALUES(?,?)")
            .bind(1, std::string_view(job_id))
            .bind(2, std::string_view(rel_key))
            .run();
      }
    });
    commit_open();
  });
}

std::vector<FileRow> Database::held_files(const std::string& job_id) {
  return locked([&] {
    std::vector<FileRow> rows;
    Query q(*this, "SELECT " FILE_COLUMNS
                   " FROM files WHERE job_id=? AND rel_key IN (SELECT rel_key FROM held_files WHERE job_id=?)"
                   " ORDER BY rel_key");
    q.bind(1, std::string_view(job_id)).bind(2, std::string_view(job_id));
    while (q.step()) rows.push_back(q.file_row());
    return rows;
  });
}

// ---- problems

std::vector<ProblemRow> Database::problems(const std::string& job_id) {
  return locked([&] {
    Query q(*this, "SELECT kind, path, message, since FROM problems WHERE job_id=? ORDER BY since, rowid");
    q.bind(1, std::string_view(job_id));
    std::vector<ProblemRow> rows;
    while (q.step()) rows.push_back(ProblemRow{q.text(0), q.text(1), q.text(2), q.real(3)});
    return rows;
  });
}

bool Database::add_problem(const std::string& job_id, const std::string& kind, const std::string& path,
                           const std::string& message) {
  return locked([&] {
    begin_write();
    Query(*this, "INSERT OR IGNORE INTO problems(job_id, message, kind, path, since) VALUES(?,?,?,?,?)")
        .bind(1, std::string_view(job_id))
        .bind(2, std::string_view(message))
        .bind(3, std::string_view(kind))
        .bind(4, std::string_view(path))
        .bind(5, clock_.now())
        .run();
    const bool added = sqlite3_changes(connection()) == 1;
    commit_open();
    return added;
  });
}

void Database::drop_problems(const std::string& job_id, const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  locked([&] {
    begin_write();
    for (const auto& message : messages) {
      Query(*this, "DELETE FROM problems WHERE job_id=? AND message=?")
          .bind(1, std::string_view(job_id))
          .bind(2, std::string_view(message))
          .run();
    }
    commit_open();
  });
}

// ---- events

void Database::log_event(const std::string& level, const std::string& message,
                         const std::optional<std::string>& job_id) {
  locked([&] {
    const double now = clock_.now();
    write_unit([&] {
      Query(*this, "INSERT INTO events(job_id, at, level, message) VALUES(?,?,?,?)")
          .bind(1, job_id)
          .bind(2, now)
          .bind(3, std::string_view(level))
          .bind(4, std::string_view(message))
          .run();
      Query(*this, "DELETE FROM events WHERE id < (SELECT MAX(id) FROM events) - ?")
          .bind(1, EVENTS_KEPT_BEFORE_NEWEST)
          .run();
    });
    commit_open();
  });
}

std::vector<EventRow> Database::recent_events(std::int64_t limit, const std::optional<std::string>& job_id) {
  return locked([&] {
    std::vector<EventRow> rows;
    auto read = [&](Query& q) {
      while (q.step()) rows.push_back(EventRow{q.integer(0), q.opt_text(1), q.real(2), q.text(3), q.text(4)});
    };
    if (job_id && !job_id->empty()) {
      Query q(*this, "SELECT id, job_id, at, level, message FROM events WHERE job_id=? ORDER BY id DESC LIMIT ?");
      q.bind(1, std::string_view(*job_id)).bind(2, limit);
      read(q);
    } else {
      Query q(*this, "SELECT id, job_id, at, level, message FROM events ORDER BY id DESC LIMIT ?");
      q.bind(1, limit);
      read(q);
    }
    return rows;
  });
}

}  // namespace vellowen
