// The label pass: decides, for every line of a listing, whether its five-byte label recurs later
// in the file, and rewrites the label in place as the star form or the blank form.
//
// A line's label recurs when a five-byte window starting anywhere after the line's first byte,
// up to the file's length minus 4, equals it as a zero-terminated string (a zero byte inside the
// label ends the comparison); the window that runs off the end of the file reads 0xFF there.
// Star form: "*" and the five label bytes over the line's first six bytes. Blank form: five
// spaces over the label. A line whose line feed lies within its first five bytes has no label
// and is left alone; a line of exactly its label and a line feed has no room for the star form,
// so it is left alone when its label recurs (and counted as unfit) and blanked when it does not.
//
// The work is split in two so that a caller can shield the writing: plan_labels only reads, and
// write_labels only writes what the plan says; count_forms counts it instead, for a dry run.
// None of them prints, exits or throws. The plan they hand on, and who writes each part of it,
// is label_plan.h, and the words they share pass_options.h. The reading phase is reading_phase.cpp:
// one walk (walker.cpp, over the components in label_bytes.h, key_filter.h, pending_table.h
// and window_screen.h) on a small file, and on a large one the threaded stage of
// threaded_stage.cpp over the same walk, whose opening comment says how it works. The writing
// phase is writing_phase.cpp. Every result is the same, byte for byte, whatever the threads,
// chunks, rounds or blocks. Tested by label_pass_test.cpp against the reference model
// (test/reference_model.h) and by the fuzz target.
#pragma once

#include <cstdint>

#include "file_io.h"
#include "label_plan.h"
#include "pass_options.h"

namespace tagsift {

// Reads the whole file and decides every line's form; writes nothing. Returns 0 or the failure.
io_status plan_labels(file_io& file, const pass_options& options, label_plan* plan);

// Writes the forms that plan gives, block by block. When the file must grow (the star form of a
// label made of the file's last five bytes), that one-byte extension is the first write, so a
// full disk or a size limit fails before anything has changed. Returns 0 or the failure.
io_status write_labels(file_io& file, const label_plan& plan, const pass_options& options,
                       write_report* report);

// Reads the file as write_labels does and counts, in *report, the forms it would write, and in
// *lines every line of the file; writes nothing, reserves nothing and never grows the file.
// Every line that is neither starred nor blanked is left as it is. Returns 0 or the failure,
// which is a read's.
io_status count_forms(file_io& file, const label_plan& plan, const pass_options& options,
                      write_report* report, std::uint64_t* lines);

// The offset just past the last byte that write_labels may write for this plan (0 when it
// writes nothing): a file size limit below it would stop the writing part way.
std::uint64_t write_end(const label_plan& plan);

// Both phases, one after the other, through the file's data held in memory where
// hold_sparse_data (held_file.h) holds it. The file is left open.
io_status label_pass(file_io& file, const pass_options& options, write_report* report);

}  // namespace tagsift
