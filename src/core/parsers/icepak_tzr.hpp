#pragma once
// The Icepak archive reader's work once its byte stream is chosen; separate so that tests can
// feed it streams no file could hold (member sizes near 2^64).

#include <cstdint>

#include "core/error.hpp"
#include "core/schema/icepak.hpp"
#include "core/support/tar_reader.hpp"

namespace korvane::parsers {

// Lists the members of the tar stream in `src`; fails like the reader on an empty archive.
Result<IcepakTzrSummary> read_icepak_tar(tar::ByteSource& src, std::uint64_t max_bytes);

}  // namespace korvane::parsers
