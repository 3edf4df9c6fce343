// The command line: the options, the file name, and the texts they call for.
#include "command_line.h"

#include <cstring>

#include "shown_text.h"

namespace tagsift {

const char banner[] =
    "\nTAGSIFT Version " TAGSIFT_VERSION " - stars the labels that recur, blanks the rest\n";

const char help[] =
    "Usage: tagsift [OPTION]... FILE\n"
    "Star the labels of FILE that recur later in it, blank the others, in place.\n"
    "\n"
    "  -n, --dry-run  read FILE and say how many lines would change; change nothing\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "      --         end the options, so that FILE may begin with '-'\n"
    "\n"
    "Exit status: 0 when the run completed, 1 when it failed, 2 on a usage error.\n"
    "The manual page tagsift(1) gives the rules and every message.\n";

const char version[] = "tagsift (TAGSIFT) " TAGSIFT_VERSION
                       "\n"
                       "Stars the labels of a listing that recur, blanks the rest.\n";
const char syntax[] = "Syntax: TAGSIFT FileName.\n\n";

namespace {

// The options as read, up to the first file name, and where the names begin.
struct options_read {
  bool dry_run = false;
  bool help = false;
  bool version = false;
  bool options_ended = false;            // by "--"
  const char* unknown_option = nullptr;  // a long option as given, or
  char unknown_letter = 0;               // a letter of a cluster of short ones, or
  const char* given_value = nullptr;     // the name of a long option given "=VALUE"
  int first_name = 1;                    // the index in argv of the first file name

  bool bad_option() const { return unknown_option || unknown_letter || given_value; }
};

constexpr const char* long_options[] = {"--dry-run", "--help", "--version"};

// Reads the options up to the first argument that is not one: "-" alone is a file name, and
// "--" ends the options. Stops at --help, --version or a bad option, which decide the run.
options_read read_options(int argc, const char* const* argv) {
  options_read c;
  for (; c.first_name < argc; ++c.first_name) {
    const char* arg = argv[c.first_name];
    if (arg[0] != '-' || arg[1] == '\0') break;
    if (arg[1] == '-') {
      if (arg[2] == '\0') {
        ++c.first_name;
        c.options_ended = true;
        break;
      }
      const std::size_t name_length = std::strcspn(arg, "=");
      const char* known = nullptr;
      for (const char* option : long_options) {
        if (std::strncmp(arg, option, name_length) == 0 && option[name_length] == '\0') {
          known = option;
        }
      }
      if (!known) {
        c.unknown_option = arg;
        return c;
      }
      if (arg[name_length] == '=') {
        c.given_value = known;
        return c;
      }
      if (std::strcmp(known, "--dry-run") == 0) {
        c.dry_run = true;
        continue;
      }
      c.help = std::strcmp(known, "--help") == 0;
      c.version = !c.help;
      return c;
    }
    for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
      if (*letter != 'n') {
        c.unknown_letter = *letter;
        return c;
      }
      c.dry_run = true;
    }
  }
  return c;
}

// The usage error of a command line with a bad option or not exactly one file name, GNU's words,
// on err. A second name that looks like an option was most likely meant for one.
void usage_error(std::FILE* err, const options_read& c, int argc, const char* const* argv) {
  if (c.unknown_option) {
    std::fputs("tagsift: unrecognized option '", err);
    put_shown(err, c.unknown_option);
    std::fputs("'\n", err);
  } else if (c.unknown_letter) {
    const char letter[] = {c.unknown_letter, '\0'};
    std::fputs("tagsift: invalid option -- '", err);
    put_shown(err, letter);
    std::fputs("'\n", err);
  } else if (c.given_value) {
    std::fprintf(err, "tagsift: option '%s' doesn't allow an argument\n", c.given_value);
  } else if (c.first_name >= argc) {
    std::fputs("tagsift: missing file operand\n", err);
  } else {
    const char* extra = argv[c.first_name + 1];
    std::fputs("tagsift: extra operand '", err);
    put_shown(err, extra);
    std::fputs("'\n", err);
    if (!c.options_ended && extra[0] == '-' && extra[1] != '\0') {
      std::fputs("tagsift: options come before the file name\n", err);
    }
  }
  std::fputs("Try 'tagsift --help' for more information.\n", err);
}

}  // namespace

command_line read_command_line(int argc, const char* const* argv, std::FILE* err) {
  const options_read c = read_options(argc, argv);
  command_line line;
  if (c.help || c.version) {
    line.mode = c.help ? run_mode::help : run_mode::version;
  } else if (c.bad_option() || argc - c.first_name != 1) {
    line.mode = run_mode::usage_error;
    line.names_wrong = !c.bad_option();
    usage_error(err, c, argc, argv);
  } else {
    line.mode = c.dry_run ? run_mode::dry_run : run_mode::convert;
    line.name = argv[c.first_name];
  }
  return line;
}

}  // namespace tagsift
