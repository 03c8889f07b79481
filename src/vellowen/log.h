// The text log. Every module logs through a named logger ("vellowen", "vellowen.db", ...) that
// writes into one process-wide log. Until setup() attaches the rotating file, warnings and errors
// go to standard error as the bare message (the one-shot commands); afterwards every record at
// information level or above goes to the file as
//   2026-03-05 16:03:12,345 INFO vellowen.db: message
// A record is one line whatever its message holds: messages carry file names and error texts from
// outside (a file name may hold a line break), so each is written as line_text() shows it, and only
// a failure's description (failure()) adds lines of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace vellowen::log {

// Records of this logger (and loggers named below it) stay out of the file unless critical:
// the window toolkit is chatty.
inline constexpr const char* HOST_LOGGER = "webview";

inline constexpr std::uintmax_t ROTATE_BYTES = 1'000'000;
inline constexpr int BACKUP_COUNT = 3;
// The most of a record's message the log keeps; the rest is counted, not written. Room for a
// window's script error with its stack, which the log keeps whole.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16384;

// A message as the log writes it, on one line: escaped as text::printable escapes (control
// characters and bytes that are not well-formed UTF-8), and when longer than MAX_MESSAGE_BYTES,
// cut to at most that many of its bytes, never inside a character, followed by
// "… ({N} more bytes)" with N the bytes cut off.
std::string line_text(std::string_view message);

// The named logger, created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Creates the log file's folder, attaches the rotating file writer (".1" newest to ".3" oldest)
// with the noise filter, sets the threshold to information, replaces any writer already attached
// to the same file (so setting up twice writes each line once) and routes library warnings into
// the log. Throws OsError when the folder cannot be created or the file opened.
void setup(const std::filesystem::path& file);

// Detaches every file writer again (tests; the process-wide log is otherwise permanent).
void reset();

// A record that carries a failure: the message, then the failure's description on following lines,
// one line per failure (describe()), each written as line_text() shows it.
void failure(spdlog::logger& logger, spdlog::level::level_enum level, const std::string& message,
             const std::exception_ptr& error);

// The text of a failure: its type and message, and any nested failures, one per line.
std::string describe(const std::exception_ptr& error);

}  // namespace vellowen::log
