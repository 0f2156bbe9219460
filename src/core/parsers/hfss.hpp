#pragma once
// AEDT projects, inside the reader: the line filter that keeps the few lines the block parser
// can use out of a project text of any size, the assignment helpers, and the block parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/hfss.hpp"

namespace korvane::parsers {

// True when a trimmed line is a block line, a version or variable line, or an assignment of
// one of the keys the block parser reads.
bool is_relevant_aedt_line(std::string_view line) noexcept;

// The value the line assigns to `key` (written Key=value or Key:=value, the key with or without
// single quotes around it).
std::optional<std::string> extract_assignment(std::string_view line, std::string_view key);

// The value a text starts with: the first single-quoted text, else the first double-quoted
// text, else the first word.
std::optional<std::string> extract_quoted_or_word(std::string_view text);

HfssAedtSummary parse_aedt_text(std::string_view text, std::optional<std::string> source_member, bool truncated,
                                bool lock_file_present, bool results_dir_present);

// Adds a design, or fills the present values of a new one into the stored design of its name.
void merge_design(std::vector<HfssDesign>& designs, HfssDesign design);
// Stable sort by name, keeping the first of equal names.
void sort_dedup_designs(std::vector<HfssDesign>& designs);

// One line of the project text that does not lie wholly in one block of data: its bytes arrive
// in pieces, and only what could still be retained is kept, so a line of any length costs
// memory bounded by the byte budget.
class AedtLineAccumulator {
public:
    enum class Outcome { Drop, Keep, Truncate };

    // `cap` is the longest decoded, trimmed line that still fits the budget.
    void start(std::uint64_t cap);
    void feed(const char* data, std::size_t n);
    // True once the rest of the line can no longer change the outcome.
    bool settled() const noexcept { return phase_ == Phase::Skip || phase_ == Phase::Doomed; }
    Outcome finish();
    // The decoded, trimmed line after finish() returned Keep.
    std::string_view kept() const noexcept { return std::string_view(stored_).substr(0, content_); }

private:
    enum class Phase { Leading, Head, Body, Skip, Doomed };
    void unit(const char* bytes, std::size_t n, bool space);
    void ascii_run(const unsigned char* p, std::size_t n);  // a run of ASCII bytes in the body

    Phase phase_ = Phase::Leading;
    std::uint64_t cap_ = 0;
    std::uint64_t total_ = 0;    // decoded bytes after the leading white space
    std::uint64_t content_ = 0;  // of which up to the end of the last non-white-space character
    std::size_t pattern_ = 0;    // length of the relevance pattern the line starts with
    bool storing_ = true;        // stored_ holds every decoded byte so far
    std::string stored_;
    char head_[40] = {};
    std::size_t head_n_ = 0;
    unsigned char carry_[4] = {};  // a UTF-8 sequence cut by the end of a piece
    std::size_t carry_n_ = 0;
};

// Keeps the relevant lines of a project text, decoded and trimmed, within `max_bytes`, fed
// with blocks of data of any size.
class AedtLineFilter {
public:
    explicit AedtLineFilter(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
    void feed(const char* data, std::size_t n);
    void finish();  // the end of the data
    std::string take_text() { return std::move(retained_); }
    bool truncated() const noexcept { return truncated_; }

private:
    std::uint64_t cap() const noexcept;
    void whole_line(const char* begin, const char* end);
    void settle(AedtLineAccumulator::Outcome outcome);

    std::uint64_t max_bytes_;
    std::string retained_;
    bool truncated_ = false;
    bool partial_ = false;  // a line is open in acc_
    AedtLineAccumulator acc_;
};

}  // namespace korvane::parsers
