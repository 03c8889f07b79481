// Start at sign-in through the XDG autostart entry, and opening a folder through xdg-open, on real
// files in a temporary home: the entry is checked by the desktop tools themselves (validated, and
// launched by gio), and the opener is a fake xdg-open on PATH that reports its arguments.
#include "vellowen/winutil/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/faulty_fs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vellowen::winutil {
namespace {

using testing::Fault;
using testing::FaultyFileSystem;
using testing::names_in;
using testing::read_file;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A folder name with everything a shell or a desktop entry would read specially but "%". GLib checks
// an entry's program before it expands "%%" to "%", so it refuses an entry whose program path holds
// one; the quoting of "%" is checked against the format in the table below instead.
const std::string AWKWARD = "My \"odd\" $HOME `id` $(touch pwned); a & b | c 'q' \\ * ~ #";

// Reads a FIFO to its end: opening it waits until the other side has opened it for writing, so this
// waits exactly as long as it takes the process under test to write its report.
std::vector<std::string> read_fifo_fields(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"cannot open the report"};
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    fields.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// An executable script that writes "$0" (or the number of its arguments) and its arguments, each
// ended by NUL, into the FIFO. It lets go of the output it was given first, so whoever reads that
// to its end does not wait for the FIFO's reader.
void write_reporting_script(const fs::path& script, const fs::path& fifo, bool with_name = true) {
  write_file(script, "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\nprintf '%s\\0' " + std::string(with_name ? "\"$0\" " : "\"$#\" ") + "\"$@\" > '" +
                         fifo.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

class Autostart : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").c_str()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
  fs::path entry_ = dir_ / "config" / "autostart" / "vellowen.desktop";
  fs::path exe_ = fs::read_symlink("/proc/self/exe");
};

TEST_F(Autostart, EnableWritesOneEntryForThisProgramAndDisableRemovesIt) {
  EXPECT_FALSE(is_enabled());
  EXPECT_TRUE(disable()) << "nothing to remove, not even the folder";

  const auto expected = desktop_entry(exe_);
  ASSERT_TRUE(expected);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(enable());
    EXPECT_EQ(read_file(entry_), *expected);
    EXPECT_EQ(names_in(entry_.parent_path()), std::vector<std::string>{"vellowen.desktop"});
    EXPECT_EQ(fs::status(entry_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(is_enabled());
  }
  EXPECT_NE(expected->find("\nExec=\"" + exe_.string() + "\" tray\n"), std::string::npos) << *expected;

  EXPECT_TRUE(apply(false));
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_FALSE(is_enabled());
  EXPECT_TRUE(disable());
  EXPECT_TRUE(apply(true));
  EXPECT_TRUE(is_enabled());
}

TEST_F(Autostart, EntryIsValidAndStartsTheExecutableWithTray) {
  const auto folder = dir_ / AWKWARD;
  fs::create_directories(folder);
  const auto program = folder / "vellowen 1.0";
  const auto fifo = dir_ / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_reporting_script(program, fifo);
  const auto entry = desktop_entry(program);
  ASSERT_TRUE(entry);
  const auto file = dir_ / "check" / "vellowen.desktop";
  write_file(file, *entry);

  const auto validated = run_process({"desktop-file-validate", file.string()});
  EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
  EXPECT_EQ(validated.out + validated.err, "");

  const auto launched = run_process({"gio", "launch", file.string()});
  ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
  EXPECT_EQ(read_fifo_fields(fifo), (std::vector<std::string>{program.string(), "tray"}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST(AutostartCommand, QuotedForTheDesktopEntry) {
  struct Case {
    const char* path;
    std::optional<std::string> exec;
  };
  const Case cases[] = {
      {"/opt/vellowen/vellowen", R"("/opt/vellowen/vellowen" tray)"},
      {"/home/ann/My Apps/vellowen", R"("/home/ann/My Apps/vellowen" tray)"},
      {"/a\"b", R"("/a\\"b" tray)"},
      {"/a$b", R"("/a\\$b" tray)"},
      {"/a`b", R"("/a\\`b" tray)"},
      {"/a\\b", R"("/a\\\\b" tray)"},
      {"/100%/%u", R"("/100%%/%%u" tray)"},
      {"/caf\xC3\xA9 'x' ;&|<>~*?#()", "\"/caf\xC3\xA9 'x' ;&|<>~*?#()\" tray"},
      {"/a\nb", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(launch_command_for(c.path), c.exec);
  }
}

TEST_F(Autostart, EntryLocation) {
  EXPECT_EQ(autostart_file(), entry_);
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    EXPECT_EQ(autostart_file(), dir_ / "home" / ".config" / "autostart" / "vellowen.desktop");
  }
}

TEST_F(Autostart, AnEntrySwitchedOffInsideCountsAsDisabled) {
  struct Case {
    const char* content;
    bool enabled;
  };
  const Case cases[] = {
      {"", true},
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\r\nHidden = true\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Action x]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(entry_, c.content);
    EXPECT_EQ(is_enabled(), c.enabled);
  }
}

TEST_F(Autostart, AFailedWriteLeavesTheEarlierEntryWhole) {
  write_file(entry_, "[Desktop Entry]\nExec=old\n");
  for (const auto call : {sysio::Call::open_write, sysio::Call::write, sysio::Call::set_mode, sysio::Call::fsync,
                          sysio::Call::close, sysio::Call::rename}) {
    SCOPED_TRACE(static_cast<int>(call));
    FaultyFileSystem faulty;
    faulty.inject(Fault(call, 1, EIO));
    EXPECT_FALSE(enable(faulty));
    EXPECT_EQ(read_file(entry_), "[Desktop Entry]\nExec=old\n");
    EXPECT_EQ(names_in(entry_.parent_path()), std::vector<std::string>{"vellowen.desktop"});
  }
  // Written and renamed, but the folder could not be synced: not known to survive, so false.
  FaultyFileSystem faulty;
  faulty.inject(Fault(sysio::Call::sync_dir, 1, EIO));
  EXPECT_FALSE(enable(faulty));
  EXPECT_EQ(names_in(entry_.parent_path()), std::vector<std::string>{"vellowen.desktop"});
}

TEST_F(Autostart, DisableFailsOnlyForARealError) {
  write_file(entry_, "[Desktop Entry]\n");
  FaultyFileSystem faulty;
  faulty.inject(Fault(sysio::Call::unlink, 1, EACCES));
  EXPECT_FALSE(disable(faulty));
  EXPECT_TRUE(fs::exists(entry_));
  EXPECT_TRUE(disable(faulty));
  EXPECT_FALSE(fs::exists(entry_));
}

class OpenInExplorer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "empty-bin");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    write_reporting_script(dir_ / "bin" / "xdg-open", fifo_, false);
  }

  TempDir dir_;
  fs::path fifo_ = dir_ / "report";
  ScopedEnv path_{"PATH", (dir_ / "bin").c_str()};
};

TEST_F(OpenInExplorer, StartsXdgOpenWithThePathAloneAndLeavesNothingToReap) {
  const auto folder = dir_ / (AWKWARD + " 100%");
  fs::create_directories(folder);
  open_in_explorer(folder.string());
  EXPECT_EQ(read_fifo_fields(fifo_), (std::vector<std::string>{"1", folder.string()}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // The opener is not this process's child, and the helper that started it has been reaped.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenInExplorer, NothingAtThePathOpensNothing) {
  // Without an opener on PATH, starting one would throw: a missing path never gets that far.
  ScopedEnv path("PATH", (dir_ / "empty-bin").c_str());
  EXPECT_NO_THROW(open_in_explorer((dir_ / "missing").string()));
  EXPECT_NO_THROW(open_in_explorer(""));
  EXPECT_THROW(open_in_explorer(dir_.path().string()), OsError);
}

}  // namespace
}  // namespace vellowen::winutil
