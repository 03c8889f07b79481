#include "vellowen/log.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::log {
namespace {

// %* in the pattern: the level name as this log writes it.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(std::string_view(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// Marks the records failure() writes, whose payload is already in the log's form: the escaped
// message and the escaped description's lines, joined by line breaks of the log's own. Compared by
// address, so no other record can carry it.
constexpr char TRACE_RECORD[] = "vellowen::log::failure";

bool is_trace_record(const spdlog::details::log_msg& msg) { return msg.source.funcname == TRACE_RECORD; }

// A record's text as the log writes it: every record but failure()'s escaped onto one line here.
std::string record_text(const spdlog::details::log_msg& msg) {
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  return is_trace_record(msg) ? std::string(payload) : line_text(payload);
}

// %& in the pattern: the record's text (record_text), in place of the raw payload (%v).
class RecordText final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    dest.append(std::string_view(record_text(msg)));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<RecordText>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').add_flag<RecordText>('&').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %&");
  return formatter;
}

// The log file with its rotation: before a record would take the file to ROTATE_BYTES, the file
// becomes ".1", ".1" becomes ".2", ".2" becomes ".3" and the old ".3" is deleted.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path file) : file_(std::move(file)) {
    set_formatter_(line_formatter());
    open();
  }
  ~RotatingFileSink() override {
    if (stream_) std::fclose(stream_);
  }
  const fs::path& file() const { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (filtered(msg)) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() >= ROTATE_BYTES) rotate();
    if (!stream_) return;
    if (std::fwrite(line.data(), 1, line.size(), stream_) == line.size()) size_ += line.size();
    std::fflush(stream_);
  }
  void flush_() override {
    if (stream_) std::fflush(stream_);
  }
  void set_pattern_(const std::string&) override {}  // the line form is fixed
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override { formatter_ = std::move(f); }

 private:
  // The window toolkit's own logger is kept out unless critical. The filter sits here, on the file
  // writer, so the toolkit cannot undo it by changing its logger's level.
  static bool filtered(const spdlog::details::log_msg& msg) {
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    return name.substr(0, std::char_traits<char>::length(HOST_LOGGER)) == HOST_LOGGER &&
           msg.level < spdlog::level::critical;
  }

  void open() {
#ifdef _WIN32
    stream_ = _wfopen(file_.wstring().c_str(), L"ab");
#else
    stream_ = std::fopen(file_.c_str(), "ab");
#endif
    if (!stream_) throw OsError(errno, to_utf8(file_));
    std::fseek(stream_, 0, SEEK_END);
    const long at = std::ftell(stream_);
    size_ = at > 0 ? static_cast<std::size_t>(at) : 0;
  }

  fs::path numbered(int n) const {
    auto p = file_;
    p += fmt::format(".{}", n);
    return p;
  }

  void rotate() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    std::error_code ec;
    fs::remove(numbered(BACKUP_COUNT), ec);
    for (int n = BACKUP_COUNT - 1; n >= 1; --n) {
      if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    fs::rename(file_, numbered(1), ec);
    try {
      open();
    } catch (const OsError&) {
      stream_ = nullptr;  // nowhere left to write; records are dropped rather than failing callers
    }
  }

  fs::path file_;
  std::FILE* stream_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<spdlog::formatter> formatter_;
};

// The process-wide log every named logger writes into. With no file attached it writes warnings
// and errors to standard error as the bare message.
class ProcessSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void attach(std::shared_ptr<RotatingFileSink> sink) {
    std::lock_guard guard(mutex_);
    std::error_code ec;
    const auto wanted = fs::weakly_canonical(sink->file(), ec);
    std::erase_if(files_, [&](const auto& existing) {
      std::error_code ec2;
      return fs::weakly_canonical(existing->file(), ec2) == wanted;
    });
    files_.push_back(std::move(sink));
  }
  void detach_all() {
    std::lock_guard guard(mutex_);
    files_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (files_.empty()) {
      if (msg.level < spdlog::level::warn) return;
      const auto whole = record_text(msg);
      const std::string_view text = std::string_view(whole).substr(0, whole.find_first_of("\r\n"));
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
      std::fflush(stderr);
      return;
    }
    for (auto& f : files_) f->log(msg);
  }
  void flush_() override {
    for (auto& f : files_) f->flush();
  }

 private:
  std::vector<std::shared_ptr<RotatingFileSink>> files_;
};

std::shared_ptr<ProcessSink> process_sink() {
  static auto sink = std::make_shared<ProcessSink>();
  return sink;
}

std::mutex& loggers_mutex() {
  static std::mutex m;
  return m;
}

void sqlite_log(void*, int code, const char* message) {
  // Only what SQLite itself reports as worth a warning; notices (such as WAL recovery) are info.
  const int primary = code & 0xFF;
  const auto level = (primary == SQLITE_NOTICE) ? spdlog::level::info : spdlog::level::warn;
  get("vellowen.sqlite")->log(level, "({}) {}", code, message ? message : "");
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard guard(loggers_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, process_sink());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void setup(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw OsError(ec.value(), to_utf8(file.parent_path()));
  auto writer = std::make_shared<RotatingFileSink>(file);
  spdlog::set_level(spdlog::level::info);
  process_sink()->attach(std::move(writer));
  // Library warnings: SQLite reports through a process-wide callback that can only be installed
  // before the library is first used; later calls are refused and change nothing.
  static std::once_flag sqlite_once;
  std::call_once(sqlite_once, [] { sqlite3_config(SQLITE_CONFIG_LOG, sqlite_log, nullptr); });
}

void reset() { process_sink()->detach_all(); }

std::string line_text(std::string_view message) {
  if (message.size() <= MAX_MESSAGE_BYTES) return text::printable(message);
  // Cut before a character that would not fit whole: back over its continuation bytes to its
  // first byte (at most three, the longest character's).
  std::size_t cut = MAX_MESSAGE_BYTES;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++back) --cut;
  return fmt::format("{}\u2026 ({} more bytes)", text::printable(message.substr(0, cut)), message.size() - cut);
}

namespace {

// One line per failure: the outermost's type and message, then each nested one's after "caused by".
std::vector<std::string> failure_lines(const std::exception_ptr& error) {
  std::vector<std::string> lines;
  std::exception_ptr current = error;
  while (current && lines.size() < 16) {
    const char* lead = lines.empty() ? "" : "caused by ";
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
      lines.push_back(fmt::format("{}{}: {}", lead, status == 0 && demangled ? demangled : typeid(e).name(), e.what()));
      std::free(demangled);
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      lines.push_back(fmt::format("{}an unknown failure", lead));
    }
    current = next;
  }
  return lines;
}

}  // namespace

std::string describe(const std::exception_ptr& error) {
  return fmt::format("{}", fmt::join(failure_lines(error), "\n"));
}

void failure(spdlog::logger& logger, spdlog::level::level_enum level, const std::string& message,
             const std::exception_ptr& error) {
#ifdef _WIN32
  constexpr const char* LINE_BREAK = "\r\n";  // the record's own lines end as every line of the log does there
#else
  constexpr const char* LINE_BREAK = "\n";
#endif
  // Each part escaped on its own, so that only these line breaks start a line.
  auto text = line_text(message);
  for (const auto& line : failure_lines(error)) text += LINE_BREAK + line_text(line);
  logger.log(spdlog::source_loc{TRACE_RECORD, 1, TRACE_RECORD}, level, "{}", text);
}

}  // namespace vellowen::log
