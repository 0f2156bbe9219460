#pragma once
// Routing one path, or many, to the reader of its format.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/schema/format.hpp"
#include "core/schema/result.hpp"

namespace korvane {

// The format that the file name says; opens the file only for the FloXML test of ".xml" names.
std::optional<SimFormat> detect_format(const std::string& path);

// True when the path's last component matches one of the patterns ("*" prefix = suffix test,
// otherwise whole-name equality; ASCII case ignored; patterns trimmed).
bool should_include(std::string_view path, const std::vector<std::string>& patterns);

// `interrupted`, when given, is asked while an HDF5 file's answer is awaited, and a scan asks it
// between files too; when it says so, the call ends with interrupted_error().
Result<KorvaneResult> inspect_path(const std::string& path, const InspectOptions& options,
                                   InterruptCheck interrupted = nullptr);

Result<std::vector<KorvaneResult>> scan_paths(const std::vector<std::string>& paths, ScanOptions options,
                                              InterruptCheck interrupted = nullptr);

}  // namespace korvane
