// The whole run of the tool on a command line, callable in-process so that tests can hand it a
// disk whose calls fail on purpose. Tested by driver_test.cpp in-process and binary_test.cpp on
// the built binary.
#pragma once

#include <cstdio>

#include "command_line.h"
#include "file_io.h"
#include "label_pass.h"

namespace tagsift {

// Whether the process entry ignores signals 32 and 33, which the C library keeps for itself and
// no signal mask holds: only where the layout of the kernel's sigaction is known, as the call
// must go round the library.
#if defined(__LP64__) && (defined(__x86_64__) || defined(__aarch64__))
inline constexpr bool library_signals_ignored = true;
#else
inline constexpr bool library_signals_ignored = false;
#endif

// Runs the tool as `argv[0] [OPTION]... FILE` (the options are those of the manual page),
// writing its messages to out and its diagnostics to err, and returns the exit status. The pass
// takes `options`; where options.machine is left at its default (machine_limits{}), the run
// reads this process's machine once (read_machine_limits) and takes its way by that.
int run_tagsift(int argc, const char* const* argv, disk_interface& disk, std::FILE* out,
                std::FILE* err, const pass_options& options = {});

}  // namespace tagsift
