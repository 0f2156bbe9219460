/*
 * Turns user-given format names into SimFormat by a linear scan of a fixed alias table, and builds
 * the default scan options.
 */
#include "core/schema/format.hpp"

#include "core/support/text.hpp"

namespace korvane {

namespace {
struct Alias {
    std::string_view name;
    SimFormat format;
};
// Each alias text appears once and is already lower case, so matching after lowering ignores ASCII
// case: "CAS.H5" finds "cas.h5".
constexpr Alias kAliases[] = {
    {"comsol-mph", SimFormat::ComsolMph},        {"mph", SimFormat::ComsolMph},
    {"abaqus-inp", SimFormat::AbaqusInp},        {"inp", SimFormat::AbaqusInp},
    {"inc", SimFormat::AbaqusInp},               {"fluent-hdf5", SimFormat::FluentHdf5},
    {"fluent-h5", SimFormat::FluentHdf5},        {"cas.h5", SimFormat::FluentHdf5},
    {"msh.h5", SimFormat::FluentHdf5},           {"hfss-aedt", SimFormat::HfssAedt},
    {"aedt", SimFormat::HfssAedt},               {"aedtz", SimFormat::HfssAedt},
    {"ansys-mechanical", SimFormat::AnsysMechanical}, {"mechanical", SimFormat::AnsysMechanical},
    {"mechdb", SimFormat::AnsysMechanical},      {"mechdat", SimFormat::AnsysMechanical},
    {"icepak-tzr", SimFormat::IcepakTzr},        {"icepak", SimFormat::IcepakTzr},
    {"tzr", SimFormat::IcepakTzr},               {"flotherm-floxml", SimFormat::FlothermFloxml},
    {"flotherm", SimFormat::FlothermFloxml},     {"floxml", SimFormat::FlothermFloxml},
    {"flotherm-pack", SimFormat::FlothermPack},  {"pack", SimFormat::FlothermPack},
};
}  // namespace

std::expected<SimFormat, std::string> sim_format_from_str(std::string_view name) {
    std::string lowered = text::to_ascii_lower(name);
    for (const auto& a : kAliases)
        if (a.name == lowered) return a.format;
    // "auto" is absent from the table, so it reaches this check only after the scan fails; the
    // error text carries the lowered name, so "Foo" reports "unknown format: foo".
    if (lowered == "auto") return std::unexpected(std::string("auto is not a concrete format"));
    return std::unexpected("unknown format: " + lowered);
}

ScanOptions ScanOptions::defaults() {
    ScanOptions o;
    // Thirteen patterns; every other field keeps its default: the 2 MiB budget, no forced format,
    // recursive, no paths.
    o.include_patterns = {"*.mph",    "*.inp",     "*.inc", "*.cas.h5", "*.msh.h5", "*.aedt",  "*.aedtz",
                          "*.mechdb", "*.mechdat", "*.tzr", "*.floxml", "*.xml",    "*.pack"};
    return o;
}

}  // namespace korvane
