// The manual page (packaging/vellowen.1) and the program's --help name the same commands and
// options with the same help texts, so that neither can change without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;

// One command (or the program itself, "") with its help text and its options' help texts.
struct Entry {
  std::string help;
  std::map<std::string, std::string> options;
};
using Commands = std::map<std::string, Entry>;

std::string collapse(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text of a line of roff source as it reads: macro names and quotes gone, escapes resolved.
std::string roff_text(std::string line) {
  static const std::regex macro(R"(^\.(B|I|BR|BI|IR|RB|RI|IB|SS|SH|TP)\b ?)");
  if (line.starts_with(".") && !std::regex_search(line, macro)) return "";
  line = std::regex_replace(line, macro, "");
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(\\\(dq)"), "\"");
  line = std::regex_replace(line, std::regex(R"(\\&)"), "");
  // Alternating-font macros join their quoted arguments without the quotes.
  line = std::regex_replace(line, std::regex(R"re(" ([^"]*)")re"), "$1");
  line = std::regex_replace(line, std::regex("\""), "");
  return line;
}

// The COMMANDS section of the manual page: each .SS is a command (its first word), each .TP below
// it naming a "--" option one of its options; the text that follows is its help. The OPTIONS
// section holds the program's own options, under the command "".
Commands man_commands(const std::string& source) {
  Commands out;
  std::istringstream in(source);
  std::string line;
  bool in_commands = false;
  std::string command;
  std::string option;  // the option whose text is being read, or "" for the command's own
  bool next_is_tag = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".SH")) {
      // The program's own options are a command named "".
      in_commands = roff_text(line) == "COMMANDS" || roff_text(line) == "OPTIONS";
      command.clear();
      option.clear();
      continue;
    }
    if (!in_commands) continue;
    if (line.starts_with(".SS")) {
      command = collapse(roff_text(line));
      command = command.substr(0, command.find(' '));
      out[command];
      option.clear();
      continue;
    }
    if (line.starts_with(".TP")) {
      next_is_tag = true;
      continue;
    }
    const auto text = roff_text(line);
    if (next_is_tag) {
      next_is_tag = false;
      std::smatch m;
      if (std::regex_search(text, m, std::regex(R"(--[a-z][a-z-]*)"))) {
        option = m.str();
        out[command].options[option];
        continue;
      }
    }
    auto& help = option.empty() ? out[command].help : out[command].options[option];
    help += " " + text;
  }
  for (auto& [name, entry] : out) {
    entry.help = collapse(entry.help);
    for (auto& [o, h] : entry.options) h = collapse(h);
  }
  return out;
}

// A section of a help print ("Options:", "Subcommands:"): its entries' first words with their
// descriptions, which start at column 30 on the entry's line or, for a long entry, on the next.
std::map<std::string, std::string> help_section(const std::string& help, const std::string& title) {
  std::map<std::string, std::string> out;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  std::string current;
  constexpr std::size_t COLUMN = 30;
  while (std::getline(in, line)) {
    if (!line.starts_with(" ")) {
      inside = line == title;
      continue;
    }
    if (!inside) continue;
    if (line.find_first_not_of(' ') == 2) {
      std::smatch m;
      const std::string head = line.substr(0, std::min(line.size(), COLUMN));
      if (std::regex_search(head, m, std::regex(R"(--[a-z][a-z-]*)"))) {
        current = m.str();
      } else {
        current = collapse(head).substr(0, collapse(head).find(' '));
      }
      out[current] = line.size() > COLUMN && line[COLUMN - 1] == ' ' ? collapse(line.substr(COLUMN)) : "";
    } else if (!current.empty()) {
      out[current] = collapse(out[current] + " " + line);
    }
  }
  return out;
}

class ManPageTest : public ::testing::Test {
 protected:
  std::string help(std::vector<std::string> args) {
    args.insert(args.begin(), vellowen_binary());
    args.emplace_back("--help");
    const auto r = run_process(args, app_env(home.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  TempDir home;
};

TEST_F(ManPageTest, EveryCommandAndOptionIsDocumentedWithItsHelpTextAndNoOther) {
  std::ifstream file(VELLOWEN_SOURCE_DIR "/packaging/vellowen.1");
  ASSERT_TRUE(file) << "packaging/vellowen.1";
  std::stringstream source;
  source << file.rdbuf();
  const auto man = man_commands(source.str());

  // What the program says of itself, command by command, without the help option every command
  // has; the program's own options under "".
  Commands program;
  program[""].options = help_section(help({}), "Options:");
  for (const auto& [name, text] : help_section(help({}), "Subcommands:")) {
    program[name].help = text;
    for (const auto& [option, option_help] : help_section(help({name}), "Options:"))
      if (option != "--help") program[name].options[option] = option_help;
  }
  ASSERT_GE(program.size(), 5u) << help({});  // the parse found the commands
  ASSERT_TRUE(program[""].options.contains("--version")) << help({});

  std::set<std::string> man_names, program_names;
  for (const auto& [name, _] : man) man_names.insert(name);
  for (const auto& [name, _] : program) program_names.insert(name);
  EXPECT_EQ(man_names, program_names) << "commands in the manual page vs --help";

  for (const auto& [name, entry] : program) {
    const auto it = man.find(name);
    if (it == man.end()) continue;
    std::set<std::string> man_options, program_options;
    for (const auto& [o, _] : it->second.options) man_options.insert(o);
    for (const auto& [o, _] : entry.options) program_options.insert(o);
    EXPECT_EQ(man_options, program_options) << "options of '" << name << "'";
    if (name.empty()) continue;  // the standard options are worded for the page
    // The page's paragraph opens with the help text (as a sentence) and may go on.
    EXPECT_TRUE(it->second.help.starts_with(entry.help))
        << name << ": \"" << entry.help << "\" vs \"" << it->second.help << '"';
    for (const auto& [option, text] : entry.options) {
      const auto found = it->second.options.find(option);
      if (found == it->second.options.end()) continue;
      EXPECT_TRUE(found->second.starts_with(text))
          << name << ' ' << option << ": \"" << text << "\" vs \"" << found->second << '"';
    }
  }
}

}  // namespace
}  // namespace vellowen
