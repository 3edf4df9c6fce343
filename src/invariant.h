// A check of what the code itself guarantees, kept in every build: a broken one is a fault of the
// program, which must neither pass for a want of memory nor go on towards the user's file. Tested
// by waiting_union_test.cpp, whose lists check that a chunk's labels never outnumber its lines.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tagsift::internal {

// Says which check failed, on standard error as an assertion would, and ends the process at
// once: the reading phase writes nothing, so the file is as it was.
[[noreturn]] inline void broken_invariant(const char* what, const char* file, int line) {
  std::fprintf(stderr, "tagsift: internal error at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace tagsift::internal

#define TAGSIFT_INVARIANT(condition)  \
  ((condition) ? static_cast<void>(0) \
               : ::tagsift::internal::broken_invariant(#condition, __FILE__, __LINE__))
