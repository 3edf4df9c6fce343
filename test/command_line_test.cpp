// Tests of the command line, in-process, argv by argv: what it asks the run to do, the file it
// names, and what a usage error says on standard error.
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tagsift {
namespace {

// A table of argument lists is run through read_command_line one row at a time, and the parsed
// result and the exact error text are compared with what the row expects. The helper read builds
// the argv, gives the parser an in-memory stream as its error output and returns both results
// together. No process is started and no file is opened, so a row costs only a parse. The expected
// messages are put together from the two strings here, and the hint to try --help ends the text of
// every usage error in the table.
const std::string try_help = "Try 'tagsift --help' for more information.\n";
// Expected between the extra operand message and the hint, but only when the operand looks like an
// option and no -- came before: {"a", "-n"} gets it, while {"a", "-"} and {"--", "a", "-n"} do
// not.
const std::string late_option = "tagsift: options come before the file name\n";

struct read_line {
  command_line line;
  std::string err;
};

// The argv points into the strings of args without copying them, so args must outlive any use of a
// pointer kept in the result.
read_line read(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tagsift"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  read_line got;
  // The count includes the program name, so {"-n", "a"} gives 3. No null pointer follows the last
  // argument here; the count alone marks the end.
  got.line = read_command_line(static_cast<int>(argv.size()), argv.data(), err);
  // Closing comes before the text is used, since open_memstream only brings the pointer and the
  // size up to date on a flush or a close.
  std::fclose(err);
  got.err.assign(text, size);
  // The stream's buffer is allocated with malloc and is the caller's to release once the stream is
  // closed.
  std::free(text);
  return got;
}

TEST(command_line, each_line_asks_for_its_run) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    run_mode mode;
    // Left empty for help, version and usage errors, even where a name was given, as in {"--help",
    // "a"}.
    std::string file;  // for a run on a file
    // True in the rows where an operand is missing or extra, false where an option is at fault:
    // {"a", "a"} sets it, {"-x", "--help"} does not.
    bool names_wrong;
    // The whole of standard error, so an empty string also checks that nothing was written.
    std::string err;
  } rows[] = {
      {"a name", {"a"}, run_mode::convert, "a", false, ""},
      {"-n", {"-n", "a"}, run_mode::dry_run, "a", false, ""},
      {"--dry-run", {"--dry-run", "a"}, run_mode::dry_run, "a", false, ""},
      {"-nn", {"-nn", "a"}, run_mode::dry_run, "a", false, ""},
      {"a dash alone is a name", {"-"}, run_mode::convert, "-", false, ""},
      {"after --, a dash begins a name", {"--", "-n"}, run_mode::convert, "-n", false, ""},
      {"-- as the name", {"--", "--"}, run_mode::convert, "--", false, ""},
      {"--help", {"--help"}, run_mode::help, "", false, ""},
      {"--help before a name", {"--help", "a"}, run_mode::help, "", false, ""},
      {"--help after -n", {"-n", "--help"}, run_mode::help, "", false, ""},
      {"--version", {"--version"}, run_mode::version, "", false, ""},
      {"no name",
       {},
       run_mode::usage_error,
       "",
       true,
       "tagsift: missing file operand\n" + try_help},
      {"-n and no name",
       {"-n"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: missing file operand\n" + try_help},
      {"-- and no name",
       {"--"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: missing file operand\n" + try_help},
      {"the same name twice",
       {"a", "a"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand 'a'\n" + try_help},
      {"three names: the second is told",
       {"a", "b", "c"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand 'b'\n" + try_help},
      {"an option after the name",
       {"a", "-n"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand '-n'\n" + late_option + try_help},
      {"a long option after the name",
       {"a", "--help"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand '--help'\n" + late_option + try_help},
      {"a dash alone after the name",
       {"a", "-"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand '-'\n" + try_help},
      {"after --, a second name that looks like an option",
       {"--", "a", "-n"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand '-n'\n" + try_help},
      {"the extra name shown escaped",
       {"a", "\x1b[2J"},
       run_mode::usage_error,
       "",
       true,
       "tagsift: extra operand '\\e[2J'\n" + try_help},
      {"an unknown long option",
       {"--foo", "a"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: unrecognized option '--foo'\n" + try_help},
      {"an unknown long option with a value",
       {"--dry=1", "a"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: unrecognized option '--dry=1'\n" + try_help},
      {"a long option with a value",
       {"--dry-run=yes", "a"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: option '--dry-run' doesn't allow an argument\n" + try_help},
      {"--help with a value",
       {"--help=1"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: option '--help' doesn't allow an argument\n" + try_help},
      {"--version with an empty value",
       {"--version="},
       run_mode::usage_error,
       "",
       false,
       "tagsift: option '--version' doesn't allow an argument\n" + try_help},
      {"an unknown letter after -n",
       {"-nx", "a"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: invalid option -- 'x'\n" + try_help},
      {"an unknown option before --help",
       {"-x", "--help"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: invalid option -- 'x'\n" + try_help},
      {"an unknown option shown escaped",
       {"--\x1b]0;x"},
       run_mode::usage_error,
       "",
       false,
       "tagsift: unrecognized option '--\\e]0;x'\n" + try_help},
  };
  // The checks are EXPECT, not ASSERT, so one failing row does not hide those after it; the row's
  // name tells which one failed.
  for (const auto& row : rows) {
    const read_line got = read(row.args);
    EXPECT_EQ(got.line.mode, row.mode) << row.name;
    // The name may be null, which std::string must not be built from, so null is compared as an
    // empty name.
    EXPECT_EQ(got.line.name ? std::string(got.line.name) : "", row.file) << row.name;
    EXPECT_EQ(got.line.names_wrong, row.names_wrong) << row.name;
    EXPECT_EQ(got.err, row.err) << row.name;
  }
}

}  // namespace
}  // namespace tagsift
