// Text from the command line as the driver shows it on standard error: every byte told, none
// that a terminal would act on. Tested by shown_text_test.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

namespace tagsift {

// The length of the character of UTF-8 that starts at s, whose bytes end with a zero, when a
// terminal shows it as it is; 0 when none starts there: a control (C0, DEL, or C1 as a code
// point), a character that reorders or hides the text around it (the bidirectional controls, the
// zero-width characters, the byte order mark), or a byte of no valid sequence, which a terminal
// of another encoding could take for a C1 control.
std::size_t printable_length(const unsigned char* s);

// Writes text to `to` so that no byte of it can act on a terminal: a file name or an argument
// there may hold an escape sequence that moves the cursor or recolours the screen, a line feed
// that forges a message, or a bidirectional control that reorders what is shown. Every byte of a
// character printable_length refuses is written as a C escape (\n, \e, \x9b), and a backslash as
// \\, so that what is shown tells every byte.
void put_shown(std::FILE* to, const char* text);

}  // namespace tagsift
