#pragma once
// The system-call filter of the worker's readers (worker.cpp). Its allow-list is in
// gen_reader_filter.cpp, which has libseccomp make it into a program at build time; a reader
// writes its own process id into its copy of the program and loads it before it takes its
// request.

#include <cstdint>

namespace korvane::hdf5 {

// Stands in the program for the reader's process id, the only process that a reader may
// signal (the C library's abort() signals its own process): no reader's id is known before it
// is forked. No other constant of the program has this value; the generator checks that.
inline constexpr std::uint32_t kReaderPidPlaceholder = 0x7e5d1f0a;

}  // namespace korvane::hdf5
