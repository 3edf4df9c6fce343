// The process entry: the console set up for the run, then the run on the real disk.
#include <unistd.h>

#include <cstdio>

#include "driver.h"

int main(int argc, char** argv) {
  // On a terminal every message shows as soon as it is written.
  if (isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  tagsift::posix_disk disk;
  return tagsift::run_tagsift(argc, argv, disk, stdout, stderr);
}
