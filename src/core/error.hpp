#pragma once
// The one error value of the core and the readers. Its message is exactly what a Python
// caller reads in the RuntimeError, so the prefixes here are part of the interface.

#include <expected>
#include <string>
#include <string_view>

namespace korvane {

struct KorvaneError {
    enum class Kind { UnsupportedFormat, Io, Zip, Xml, Json, Message, Hdf5 };

    Kind kind;
    std::string text;  // the held value's own text; message() adds the variant's prefix

    std::string message() const;

    static KorvaneError unsupported_format(std::string path_text) { return {Kind::UnsupportedFormat, std::move(path_text)}; }
    // An operating-system error, rendered "No such file or directory (os error 2)".
    static KorvaneError io_errno(int err);
    // An I/O failure the reading layer detects itself ("stream did not contain valid UTF-8").
    static KorvaneError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static KorvaneError zip(std::string text) { return {Kind::Zip, std::move(text)}; }
    static KorvaneError xml(std::string text) { return {Kind::Xml, std::move(text)}; }
    static KorvaneError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static KorvaneError msg(std::string text) { return {Kind::Message, std::move(text)}; }
    static KorvaneError hdf5(std::string text) { return {Kind::Hdf5, std::move(text)}; }

    bool operator==(const KorvaneError&) const = default;
};

template <class T>
using Result = std::expected<T, KorvaneError>;

// Asked by a long call between files and while it waits on its HDF5 worker: true ends the call
// at once with interrupted_error(). The asker keeps why (the module: a KeyboardInterrupt that the
// interpreter has raised), and a caller that passes none is never interrupted.
using InterruptCheck = bool (*)();

inline KorvaneError interrupted_error() { return KorvaneError::msg("interrupted"); }

// The text the operating system gives an error number, with its number: "... (os error N)".
std::string os_error_text(int err);

inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace korvane
