// A sparse file's data held in memory for its run: read once, in one read a stretch of data
// between holes, before the first phase, and every later read of the run served from there, so
// that the walk, the screen on several threads, the look for the changes inside holes and the
// writing, which each read the data again, read it from memory. Tested by held_file_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "buffers.h"
#include "file_io.h"
#include "pass_options.h"

namespace tagsift {

// A file whose data (the bytes outside its holes, as the file told them when it was held) is
// held in memory. Reads are served from there, a hole's bytes as zeros; writes go to the file,
// then to the copy, and a byte written that the copy does not hold (in a hole, or where a write
// failed and the file may hold anything) is read from the file from then on, so that every read
// returns what the file holds. Reads past the length held, and every other call, go to the file.
// Any number of threads may read and write at once.
class held_file : public file_io {
 public:
  // A stretch of data: the file's bytes [begin, end), held from bytes + at.
  struct stretch {
    std::uint64_t begin = 0, end = 0;
    std::uint64_t at = 0;
  };
  // The file of `length` bytes whose data stretches, in file order, hold the bytes of `memory`
  // as the file held them. The file must outlive it.
  held_file(file_io& file, std::uint64_t length, std::vector<stretch> data, zeroed_memory memory);

  io_status size(std::uint64_t* length) override { return file_.size(length); }
  io_status stamp(file_stamp* now) override { return file_.stamp(now); }
  io_status read_at(std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) override;
  io_status write_at(std::uint64_t offset, const void* buf, std::size_t len) override;
  io_status holes(std::vector<byte_range>* found) override { return file_.holes(found); }
  io_status reserve(std::uint64_t offset, std::uint64_t len) override {
    return file_.reserve(offset, len);
  }
  io_status close() override { return file_.close(); }

 private:
  // Notes that the file's bytes [begin, end) are to be read from the file. Under the lock, held
  // alone.
  void note_read_from_file(std::uint64_t begin, std::uint64_t end);

  file_io& file_;
  const std::uint64_t length_;
  const std::vector<stretch> data_;
  const zeroed_memory memory_;
  unsigned char* const bytes_;
  // Held shared by every read for as long as it takes from the copy, and alone by a write while
  // it changes the copy, so that no read meets a write of the same bytes.
  std::shared_mutex lock_;
  // Written by writes, under the lock held alone: the ranges within the length held that are
  // read from the file, by their first byte, none overlapping another; and whether one could not
  // be noted for want of memory, after which every read goes to the file.
  std::map<std::uint64_t, std::uint64_t> from_file_;
  bool all_from_file_ = false;
};

// The most data bytes of a sparse file that are held for its run on `machine`: a share of the
// memory the machine has and of what its limits leave.
std::uint64_t held_bound(const machine_limits& machine);

// What the phases of a run on `file` read and write: when the file has holes and its data takes
// at most held_bound(options->machine), a held_file in front of it, its data read with the
// memory of options->memory, and the memory it takes left out of what options->machine says the
// limits leave the reading; otherwise null, and the phases take the file itself, as they do when
// the memory cannot be had. Returns 0, or the failure of a read or of the look for the holes,
// with *held null and the file as it was.
io_status hold_sparse_data(file_io& file, pass_options* options, std::unique_ptr<file_io>* held);

}  // namespace tagsift
