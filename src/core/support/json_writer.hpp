#pragma once
// Compact JSON text in a growable buffer: no blanks between tokens, strings escaped as JSON
// requires, non-ASCII written as UTF-8 (ill-formed bytes become U+FFFD so that the text always
// decodes), unsigned integers in decimal.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

class JsonWriter {
public:
    JsonWriter() { out_.reserve(128); }

    void begin_object() { comma(); out_.push_back('{'); first_ = true; }
    void end_object() { out_.push_back('}'); first_ = false; }
    void begin_array() { comma(); out_.push_back('['); first_ = true; }
    void end_array() { out_.push_back(']'); first_ = false; }
    void key(std::string_view k);

    void string(std::string_view s);
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    void boolean(bool v) { comma(); out_.append(v ? "true" : "false"); }
    void null() { comma(); out_.append("null"); }

    const std::string& text() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void comma() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    void escaped(std::string_view s);

    std::string out_;
    bool first_ = true;  // no comma before the next value
};

}  // namespace korvane
