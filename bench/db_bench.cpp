// The state database's cost on a real file (write-ahead log, full synchronisation), side by side
// with the same SQL statements run directly on the SQLite C API, so the wrapper's own cost shows
// as a ratio. 100,000 rows: batched record_seen with one commit, get_file look-ups, batched
// touch_seen, iter_files, stats.
//
//   cmake --preset release && cmake --build --preset release --target db_bench
//   build/release/bench/db_bench            (files in $VELLOWEN_BENCH_DIR, else the temp folder)
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vellowen/db.h"

namespace fs = std::filesystem;
using vellowen::Database;
using vellowen::FileRow;

namespace {

constexpr int ROWS = 100'000;
const std::string JOB = "8c0f6a52-3b1e-4d8e-9a55-0d7c1f2e9b10";

// The order matters: read_row picks these eleven columns by position, 0 for job_id up to 10 for
// seen_at. The constant must also stay above SELECT_ONE and SELECT_JOB, which are built from it
// during static initialisation, in order of definition.
const std::string FILE_COLUMNS =
    "job_id, rel_key, rel_path, src_path, size, mtime_ns, status, attempts, error, copied_at, seen_at";
// The eight placeholders are bound by position in raw_upsert. attempts, error and copied_at are
// not named, so a new row takes the schema's defaults for them and a conflict leaves their stored
// values as they were.
const std::string UPSERT =
    "INSERT INTO files(job_id, rel_key, rel_path, src_path, size, mtime_ns, status, seen_at) "
    "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(job_id, rel_key) DO UPDATE SET "
    "rel_path=excluded.rel_path, src_path=excluded.src_path, size=excluded.size, "
    "mtime_ns=excluded.mtime_ns, status=excluded.status, seen_at=excluded.seen_at";
const std::string SELECT_ONE = "SELECT " + FILE_COLUMNS + " FROM files WHERE job_id=? AND rel_key=?";
const std::string SELECT_JOB = "SELECT " + FILE_COLUMNS + " FROM files WHERE job_id=?";
const std::string TOUCH = "UPDATE files SET seen_at=? WHERE job_id=? AND rel_key=?";
// A comparison yields 0 or 1 in SQLite, so each SUM over one counts the matching rows. SUM and MAX
// over no rows give NULL, which COALESCE turns into 0.
const std::string STATS =
    "SELECT COUNT(*), COALESCE(SUM(size), 0), "
    "COALESCE(SUM(status='ok'), 0), COALESCE(SUM(status IN ('pending','deferred')), 0), "
    "COALESCE(SUM(status='error'), 0), COALESCE(MAX(copied_at), 0) FROM files WHERE job_id=?";

struct Paths {
  std::vector<std::string> rel;
  std::vector<std::string> src;
  std::vector<int> lookup_order;  // every row once, scattered
  Paths() {
    for (int i = 0; i < ROWS; ++i) {
      // Row 4241 gives Documents/Projects/p241/drafts/file-004241.txt: the folder number repeats
      // every 500 rows, while the file number keeps each path unique.
      rel.push_back(fmt::format("Documents/Projects/p{:03}/drafts/file-{:06}.txt", i % 500, i));
      src.push_back("/home/someone/" + rel.back());
      // 7919 shares no factor with 100,000, so the products modulo ROWS hit every index exactly
      // once: 0, 7919, 15838, and at i = 13, 102,947 wraps to 2947. A ROWS divisible by 7919 would
      // repeat some rows and miss others.
      lookup_order.push_back(static_cast<int>((static_cast<long long>(i) * 7919) % ROWS));
    }
  }
};

const Paths& paths() {
  // Built on the first call and kept until exit. The raw statements bind pointers into these
  // strings without copying, so the vectors must not change afterwards.
  static const Paths p;
  return p;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* env = std::getenv("VELLOWEN_BENCH_DIR");
    // An empty variable counts as unset. mkdtemp overwrites the six X's in place, so the pattern
    // has to be a writable string, and afterwards it holds the real folder name.
    std::string pattern = ((env && *env) ? fs::path(env) : fs::temp_directory_path()) / "vellowen-db-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the benchmark files");
    return fs::path(pattern);
  }();
  return dir;
}

void remove_database(const fs::path& file) {
  // In WAL mode a database may have -wal and -shm files beside it, and these must go with it so
  // that the next database of that name starts empty. Removing a file that does not exist is no
  // error here.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

// ---- the SQLite C API, configured as the Database configures its connection

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const fs::path& file) {
    // NOMUTEX leaves out the connection's own lock, so a Raw and its statements may be used by one
    // thread at a time only.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // A negative cache_size is in KiB rather than pages: 16,384 KiB is 16 MiB, whatever the page
    // size.
    exec("PRAGMA cache_size=-16384");
  }
  ~Raw() { sqlite3_close_v2(db); }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // The caller owns the statement and finalizes it. PERSISTENT tells SQLite that it will be kept
  // and reused many times.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    return st;
  }
  // For statements that return no rows: a result row counts as a failure too. The reset is needed
  // before the next bind, which SQLite refuses on a statement still in mid-step. An UPDATE that
  // matches nothing also ends in SQLITE_DONE and passes unnoticed.
  void step_done(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
};

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the string must stay alive and
// unchanged until the statement has run. Callers pass JOB and strings held by paths(), never a
// temporary. Parameter indexes start at 1, column indexes at 0.
void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

std::string column_text(sqlite3_stmt* st, int c) {
  // The text is fetched before its byte count, so the count belongs to the UTF-8 form. The pointer
  // lasts only until the next step or reset, hence the copy; NULL becomes an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string();
}

template <class T>
std::optional<T> column_opt(sqlite3_stmt* st, int c) {
  // The type is asked before any value is read, because the numeric getters return 0 for NULL and
  // a missing value would look like a real zero.
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  if constexpr (std::is_same_v<T, double>) return sqlite3_column_double(st, c);
  else if constexpr (std::is_same_v<T, std::string>) return column_text(st, c);
  else return sqlite3_column_int64(st, c);
}

// Follows FILE_COLUMNS position by position. Nullable columns go through column_opt; attempts is
// read directly, so a NULL there would come out as 0.
FileRow read_row(sqlite3_stmt* st) {
  return FileRow{column_text(st, 0),           column_text(st, 1),          column_text(st, 2),
                 column_text(st, 3),           column_opt<std::int64_t>(st, 4), column_opt<std::int64_t>(st, 5),
                 column_text(st, 6),           sqlite3_column_int64(st, 7),  column_opt<std::string>(st, 8),
                 column_opt<double>(st, 9),    column_opt<double>(st, 10)};
}

// Binds the same values for row i as the record_seen calls do, so both sides store equal data: row
// 4241 has size 5241 and an mtime 4241 ns past the base.
void raw_upsert(Raw& raw, sqlite3_stmt* st, int i, double seen) {
  const auto& p = paths();
  bind_text(st, 1, JOB);
  bind_text(st, 2, p.rel[i]);  // the file key: the relative path itself on this platform
  bind_text(st, 3, p.rel[i]);
  bind_text(st, 4, p.src[i]);
  sqlite3_bind_int64(st, 5, 1000 + i);
  sqlite3_bind_int64(st, 6, 1'700'000'000'000'000'000LL + i);
  sqlite3_bind_text(st, 7, "pending", -1, SQLITE_STATIC);
  sqlite3_bind_double(st, 8, seen);
  raw.step_done(st);
}

// A file holding ROWS rows of one job, made once and shared by the reading benchmarks.
const fs::path& filled_database() {
  // Runs once, on the first call; the local Database is destroyed before the path is handed out.
  // The touch benchmarks later rewrite seen_at in this file but add or remove no rows, so the row
  // count checks still hold after them.
  static const fs::path file = [] {
    const auto f = bench_dir() / "filled.db";
    remove_database(f);
    Database db(f);
    const auto& p = paths();
    for (int i = 0; i < ROWS; ++i)
      db.record_seen(JOB, p.rel[i], p.src[i], 1000 + i, 1'700'000'000'000'000'000LL + i, "pending", 1.0, false);
    db.commit();
    return f;
  }();
  return file;
}

void rows_counter(benchmark::State& state) {
  // The library multiplies the value by the iterations and divides by the time: 4 iterations in 2
  // s give 200,000 rows/s.
  state.counters["rows/s"] = benchmark::Counter(ROWS, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- record_seen of ROWS new rows with the batching flag off, then one commit

void db_record_seen_batched(benchmark::State& state) {
  const auto file = bench_dir() / "write.db";
  const auto& p = paths();
  for (auto _ : state) {
    // Deleting the old file and opening a new one stay off the clock. Each iteration needs an
    // empty database, or the second would measure updates instead of inserts.
    state.PauseTiming();
    remove_database(file);
    {
      Database db(file);
      state.ResumeTiming();
      for (int i = 0; i < ROWS; ++i)
        db.record_seen(JOB, p.rel[i], p.src[i], 1000 + i, 1'700'000'000'000'000'000LL + i, "pending", 2.0, false);
      db.commit();
      // Paused before the closing brace, so that the Database's destructor is not timed. The clock
      // is started again after the block because the loop expects it to be running.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  rows_counter(state);
}

void capi_record_seen_batched(benchmark::State& state) {
  const auto file = bench_dir() / "write.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(file);
    Database(file).close();  // the same schema
    {
      Raw raw(file);
      auto* st = raw.prepare(UPSERT);
      state.ResumeTiming();
      // One explicit transaction around all rows. Without it each upsert would commit by itself,
      // with a synchronisation to disk each time. IMMEDIATE takes the write lock here rather than
      // at the first write.
      raw.exec("BEGIN IMMEDIATE");
      for (int i = 0; i < ROWS; ++i) raw_upsert(raw, st, i, 2.0);
      raw.exec("COMMIT");
      state.PauseTiming();
      sqlite3_finalize(st);
    }
    state.ResumeTiming();
  }
  rows_counter(state);
}

// ---- get_file of every row once, in scattered order

void db_get_file(benchmark::State& state) {
  Database db(filled_database());
  const auto& p = paths();
  for (auto _ : state)
    for (int i : p.lookup_order) benchmark::DoNotOptimize(db.get_file(JOB, p.rel[i]));
  rows_counter(state);
}

void capi_get_file(benchmark::State& state) {
  Raw raw(filled_database());
  auto* st = raw.prepare(SELECT_ONE);
  const auto& p = paths();
  for (auto _ : state) {
    for (int i : p.lookup_order) {
      bind_text(st, 1, JOB);
      bind_text(st, 2, p.rel[i]);
      std::optional<FileRow> row;
      // An absent key leaves row empty. read_row copies the text out, which has to happen before
      // the reset invalidates the column pointers.
      if (sqlite3_step(st) == SQLITE_ROW) row = read_row(st);
      sqlite3_reset(st);
      benchmark::DoNotOptimize(row);
    }
  }
  sqlite3_finalize(st);
  rows_counter(state);
}

// ---- touch_seen of every existing row with the batching flag off, then one commit

void db_touch_seen_batched(benchmark::State& state) {
  Database db(filled_database());
  const auto& p = paths();
  double seen = 10.0;
  for (auto _ : state) {
    // Each pass writes a value different from the last, 11.0 first, then 12.0, and so on.
    seen += 1.0;
    for (int i = 0; i < ROWS; ++i) db.touch_seen(JOB, p.rel[i], seen, false);
    db.commit();
  }
  rows_counter(state);
}

void capi_touch_seen_batched(benchmark::State& state) {
  Raw raw(filled_database());
  auto* st = raw.prepare(TOUCH);
  const auto& p = paths();
  double seen = 10.0;
  for (auto _ : state) {
    seen += 1.0;
    raw.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < ROWS; ++i) {
      // The order follows TOUCH, where seen_at comes first and the two key columns after it.
      sqlite3_bind_double(st, 1, seen);
      bind_text(st, 2, JOB);
      bind_text(st, 3, p.rel[i]);
      raw.step_done(st);
    }
    raw.exec("COMMIT");
  }
  sqlite3_finalize(st);
  rows_counter(state);
}

// ---- iter_files: every row of the job read into a list

void db_iter_files(benchmark::State& state) {
  Database db(filled_database());
  for (auto _ : state) {
    auto rows = db.iter_files(JOB);
    if (rows.size() != ROWS) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  rows_counter(state);
}

void capi_iter_files(benchmark::State& state) {
  Raw raw(filled_database());
  auto* st = raw.prepare(SELECT_JOB);
  for (auto _ : state) {
    // Created anew in each iteration, so growing and freeing the list is part of the measured
    // time.
    std::vector<FileRow> rows;
    bind_text(st, 1, JOB);
    while (sqlite3_step(st) == SQLITE_ROW) rows.push_back(read_row(st));
    sqlite3_reset(st);
    // The step loop ends on an error just as on the last row; the count is what reveals a read
    // that was cut short.
    if (rows.size() != ROWS) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
  rows_counter(state);
}

// ---- stats over the job's rows

void db_stats(benchmark::State& state) {
  Database db(filled_database());
  for (auto _ : state) benchmark::DoNotOptimize(db.stats(JOB));
  rows_counter(state);
}

void capi_stats(benchmark::State& state) {
  Raw raw(filled_database());
  auto* st = raw.prepare(STATS);
  for (auto _ : state) {
    bind_text(st, 1, JOB);
    // An aggregate without GROUP BY yields a single row even when no file matches, so one step is
    // enough.
    sqlite3_step(st);
    vellowen::Stats s{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                      sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_double(st, 5)};
    sqlite3_reset(st);
    benchmark::DoNotOptimize(s);
  }
  sqlite3_finalize(st);
  rows_counter(state);
}

// Each entry must equal the part after "db/" and "capi/" in the names registered below. A name
// that matches neither is left out of the ratio table without a message.
const char* const OPERATIONS[] = {"record_seen_batched", "get_file", "touch_seen_batched", "iter_files", "stats"};

// The console table as usual, and each run's time and rows per second kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal; output sent to a file or pipe keeps the aligned table without
  // escape codes.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  struct Figures {
    double seconds = 0;  // per iteration, the median of the repetitions
    double rows_per_second = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Of the aggregates only the median is kept; mean and deviation go to the console table
      // alone.
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Figures f;
      // The adjusted time is in the benchmark's own unit, so the division holds only while
      // configure sets milliseconds: 250 ms becomes 0.25 s, or 400,000 rows/s.
      f.seconds = run.GetAdjustedRealTime() / 1000.0;  // milliseconds
      f.rows_per_second = ROWS / f.seconds;
      // function_name is the bare registered name, such as "db/get_file", without the suffixes for
      // minimum time and repetitions that the console shows. main looks the figures up by it.
      figures[run.run_name.function_name] = f;
    }
  }
  std::map<std::string, Figures> figures;
};

// Several timed runs of each, reported by their median: the machine is shared, and a single run
// can be slowed by whatever else runs beside it.
void configure(benchmark::internal::Benchmark* b) {
  // Wall time, because CPU time would leave out the waiting for the disk at each commit. Every
  // repetition runs for at least 2 seconds.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(db_record_seen_batched)->Name("db/record_seen_batched")->Apply(configure);
BENCHMARK(capi_record_seen_batched)->Name("capi/record_seen_batched")->Apply(configure);
BENCHMARK(db_get_file)->Name("db/get_file")->Apply(configure);
BENCHMARK(capi_get_file)->Name("capi/get_file")->Apply(configure);
BENCHMARK(db_touch_seen_batched)->Name("db/touch_seen_batched")->Apply(configure);
BENCHMARK(capi_touch_seen_batched)->Name("capi/touch_seen_batched")->Apply(configure);
BENCHMARK(db_iter_files)->Name("db/iter_files")->Apply(configure);
BENCHMARK(capi_iter_files)->Name("capi/iter_files")->Apply(configure);
BENCHMARK(db_stats)->Name("db/stats")->Apply(configure);
BENCHMARK(capi_stats)->Name("capi/stats")->Apply(configure);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the library's own flags, so anything left is a mistake.
  // Returning here comes before bench_dir() has made a folder.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("%d rows of one job; database files in %s (WAL, synchronous=FULL)\n", ROWS, bench_dir().c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-22s %14s %14s %10s\n", "operation", "Database rows/s", "C API rows/s", "ratio");
  for (const char* op : OPERATIONS) {
    const auto ours = reporter.figures.find(std::string("db/") + op);
    const auto raw = reporter.figures.find(std::string("capi/") + op);
    // A benchmark filter can leave one side of a pair unrun, and then there is no ratio to print.
    if (ours == reporter.figures.end() || raw == reporter.figures.end()) continue;
    // 0.30 s against 0.25 s prints as 1.20x. Nine columns and the x fill the ten of the heading.
    std::printf("%-22s %14.0f %14.0f %9.2fx\n", op, ours->second.rows_per_second, raw->second.rows_per_second,
                ours->second.seconds / raw->second.seconds);
  }
  std::printf("(ratio: the Database's time over the C API's time for the same statements; 1.00x costs nothing)\n");
  if (const auto scan = reporter.figures.find("db/record_seen_batched"); scan != reporter.figures.end())
    std::printf("a full scan's database work, %d rows recorded and committed: %.3f s\n", ROWS, scan->second.seconds);
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not turn a
  // finished run into a failure.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
