#pragma once
// The links of a group as stored, held against what the library decodes from them when it lists
// the group or looks a name up in it. HDF5 1.10 stops at a link message it cannot decode and
// then frees entries of its link table that it never filled, and it copies the names of an older
// group out of its local heap up to a NUL that need not be there.

#include <optional>

#include "hdf5/damage.hpp"

namespace korvane::hdf5 {

// Refuses a group whose links do not hold what the library reads from them: a link message (in
// the header or in dense storage) whose fields run past it or are of a version, type or flags
// the library cannot read; dense storage whose index names no object of its heap; a name or soft
// link value of an older group that does not end inside its local heap. What cannot be followed
// here is left to the library, and a group whose header cannot be followed refuses nothing.
H5Result<void> check_links(StoredHeaders& headers, const std::optional<StoredObject>& group);

}  // namespace korvane::hdf5
