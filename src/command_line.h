// The command line of the tool: its options before the file name, the help and version texts,
// and the usage error of a line that names no file, more than one, or a bad option. Part of the
// driver, which alone prints. Tested by command_line_test.cpp, argv by argv.
#pragma once

#include <cstdio>

namespace tagsift {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;  // the file could not be opened, read or written
inline constexpr int exit_usage = 2;    // not exactly one file name, or an unknown option

// The texts of standard output that the command line decides: the first line of every run that
// goes on to a file or fails on its command line, the one that then says the line's syntax, and
// the answers to --help and --version.
extern const char banner[];
extern const char syntax[];
extern const char help[];
extern const char version[];

// What a command line asks for.
enum class run_mode {
  convert,      // rewrite the file
  dry_run,      // count what a rewrite would change, changing nothing
  help,         // write `help` and end
  version,      // write `version` and end
  usage_error,  // write `banner` (and `syntax` when names_wrong) and end with exit_usage
};
struct command_line {
  run_mode mode = run_mode::convert;
  const char* name = nullptr;  // the file, as given, for convert and dry_run
  bool names_wrong = false;    // a usage error for no file name or more than one
};

// Reads `argv[0] [OPTION]... FILE`: the options come before the file name, "-" alone is a file
// name and "--" ends the options. A usage error's words go to err, GNU's way: what is wrong, then
// where to look.
command_line read_command_line(int argc, const char* const* argv, std::FILE* err);

}  // namespace tagsift
