// The test settings of the programs that show the page (the window application and the development
// host): pickers that answer from a file instead of asking the user, and an opener that records
// what would have been opened instead of opening it. They let a browser test drive the real program
// end to end on a machine where no one can click a dialog.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vellowen/ui/api.h"

namespace vellowen::ui {

// Pickers that answer from a JSON file read afresh at every pick:
//   {"folder": "/path/to/folder" or null, "files": ["/path/a", "/path/b"]}
// A missing or null "folder" is a cancelled folder picker, a missing "files" a cancelled file
// picker; paths may be in the bridge's escaped form. A file that can't be read answers as
// cancelled (logged).
class AnswerFileDialogs final : public Dialogs {
 public:
  explicit AnswerFileDialogs(std::filesystem::path file);
  std::optional<std::string> choose_folder(const std::string& title) override;
  std::vector<std::string> choose_files(const std::string& title) override;

 private:
  std::filesystem::path file_;
};

// Appends one JSON line {kind: target} to a file; serialised, so that lines never interleave.
// Throws OsError when the line can't be written.
class LineRecorder {
 public:
  explicit LineRecorder(std::filesystem::path file);
  void record(const char* kind, const std::string& target);

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

// An opener that records {"folder": path} or {"address": url} instead of opening anything.
class RecordingOpener final : public Opener {
 public:
  explicit RecordingOpener(std::filesystem::path file) : recorder_(std::move(file)) {}
  void open_folder(const std::string& path) override;
  void open_address(const std::string& address) override;

 private:
  LineRecorder recorder_;
};

}  // namespace vellowen::ui
