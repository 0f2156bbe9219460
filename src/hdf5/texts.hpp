#pragma once
// The fixed texts that stand for HDF5 attribute values: numbers, quoted strings, and the
// value kinds ("U64(4096)", "F64Array([0.5, 1e20])", "String(\"abc\")").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::hdf5 {

// The typed value of one attribute, as read from the file.
struct AttributeValue {
    enum class Kind { U64, I64, F64, String, I64Array, F64Array, StringArray };
    Kind kind = Kind::I64Array;
    std::vector<std::uint64_t> ints;  // the 64-bit patterns of U64, I64 and I64Array
    std::vector<double> floats;       // F64, F64Array
    std::vector<std::string> strings; // String, StringArray (valid UTF-8)
};

// The value text: the kind word and its payload in parentheses.
std::string value_text(const AttributeValue& value);

// Shortest decimal that reads back to the same value; plain with at least one digit after
// the point for magnitudes 0 and [1e-4, 1e16), exponent form ("2.5e-5", "1e20") otherwise.
void append_f64(std::string& out, double v);

// The text between double quotes with \\ \" \t \r \n \0 escaped, and every character that is
// not printable or extends a grapheme written as \u{hex}. `text` must be valid UTF-8.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace korvane::hdf5
