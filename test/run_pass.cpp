// The label pass run on an in-memory file, for the tests.
#include "run_pass.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "pass_run.h"
#include "test_doubles.h"
#include "test_files.h"

namespace tagsift::testing {

// Runs the label pass over a string and words the first difference between two texts for a failed
// check. The reading comes first and the writing follows only if it succeeded, so a failed reading
// leaves the report as it was built. The plan and the text are handed over whatever the status.
pass_run run_pass(std::string input, const pass_options& options) {
  memory_file file(std::move(input));
  pass_run r;
  tagsift::pass_run run(file, options);
  r.status = run.read();
  if (r.status == 0) r.status = run.write(pass_sink::file, &r.report);
  r.plan = std::move(run.plan());
  r.text = std::move(file.data);
  return r;
}

namespace {

// A line quoted, with every byte outside printable ASCII as \xNN.
std::string escaped(const std::string& line) {
  std::string out = "\"";
  for (const char c : line) {
    // Where char is signed, a byte from 0x80 up would be negative and print as more than two hex
    // digits.
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out + "\"";
}

}  // namespace

std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  // The search starts before the differing byte, since a line feed there ends its line rather than
  // starts it. For "a\nb" against "a\nc" the difference is at 2, the line feed at 1, and the line
  // starts at 2.
  const std::size_t line_start = got.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
  auto line_of = [from](const std::string& text) {
    // The start lies in the part both texts share, so substr cannot throw even when one text ends
    // there; without a line feed the count runs to the end.
    return escaped(text.substr(from, text.find('\n', from) - from));
  };
  return "line " + std::to_string(std::count(got.begin(), got.begin() + from, '\n') + 1) +
         ": got " + line_of(got) + ", want " + line_of(want);
}

}  // namespace tagsift::testing
