/*
 * Stands in for the file and folder pickers and for opening things, with plain files on both
 * sides. A pick parses the answer file anew and takes one key from it, so a test can change the
 * answers while the program runs. The opener passes its targets to a recorder, which appends them
 * as JSON lines under a lock.
 */
#include "vellowen/ui/scripted.h"

#include <cerrno>
#include <fstream>

#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::ui {
namespace {

auto scripted_log() { return log::get("vellowen.ui.scripted"); }

Json read_answers(const std::filesystem::path& file) {
  std::ifstream in(file);
  auto answers = Json::parse(in, nullptr, false);
  // Parsing is told not to throw, so bad or empty text comes back as a discarded value. Callers
  // get an object in either case and can use find on it without checking.
  if (!in.is_open() || answers.is_discarded() || !answers.is_object()) {
    scripted_log()->warn("the pick answers in {} can't be read; the picker answers as cancelled", to_utf8(file));
    return Json::object();
  }
  return answers;
}

}  // namespace

AnswerFileDialogs::AnswerFileDialogs(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> AnswerFileDialogs::choose_folder(const std::string&) {
  const auto answers = read_answers(file_);
  const auto it = answers.find("folder");
  if (it == answers.end() || !it->is_string()) return std::nullopt;
  return text::unescape_bytes(it->get<std::string>());
}

std::vector<std::string> AnswerFileDialogs::choose_files(const std::string&) {
  const auto answers = read_answers(file_);
  std::vector<std::string> out;
  const auto it = answers.find("files");
  if (it == answers.end() || !it->is_array()) return out;
  // Entries that are not strings are passed over, and the remaining paths keep their order.
  for (const auto& p : *it)
    if (p.is_string()) out.push_back(text::unescape_bytes(p.get<std::string>()));
  return out;
}

LineRecorder::LineRecorder(std::filesystem::path file) : file_(std::move(file)) {}

void LineRecorder::record(const char* kind, const std::string& target) {
  std::lock_guard lock(mutex_);
  std::ofstream out(file_, std::ios::app);
  out << Json{{kind, target}}.dump() << '\n';
  out.flush();
  // The check follows the flush, so a failure to open, write or flush ends here; EIO stands in
  // when errno holds no code.
  if (!out) throw OsError(errno ? errno : EIO, to_utf8(file_));
}

void RecordingOpener::open_folder(const std::string& path) { recorder_.record("folder", text::escape_bytes(path)); }

void RecordingOpener::open_address(const std::string& address) { recorder_.record("address", address); }

}  // namespace vellowen::ui
