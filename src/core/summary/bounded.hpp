#pragma once
// The summary view's building blocks: the 256-byte text bound and the bounded list that keeps
// a sample of the first 8 items of a list with its total.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/record.hpp"

namespace korvane {

inline constexpr std::size_t kSampleSize = 8;
inline constexpr std::size_t kClampBytes = 256;

// A text longer than 256 bytes is cut back to the last character boundary at or below 256
// bytes and followed by U+2026; shorter texts are returned unchanged.
std::string clamp_text(const std::string& text);
std::optional<std::string> clamp_text(const std::optional<std::string>& text);

template <class T>
struct BoundedList {
    std::uint64_t total = 0;
    std::vector<T> sample;
    bool truncated = false;
    KORVANE_FIELDS(BoundedList, total, sample, truncated)
};

// The first min(n, 8) items passed through `rule`; later items are never read.
template <class T, class Rule>
auto sample_items(const std::vector<T>& items, Rule&& rule) {
    using C = std::remove_cvref_t<decltype(rule(items.front()))>;
    std::vector<C> sample;
    std::size_t k = items.size() < kSampleSize ? items.size() : kSampleSize;
    sample.reserve(k);
    for (std::size_t i = 0; i < k; ++i) sample.push_back(rule(items[i]));
    return sample;
}

template <class T, class Rule>
auto bounded(const std::vector<T>& items, Rule&& rule) {
    using C = std::remove_cvref_t<decltype(rule(items.front()))>;
    BoundedList<C> list;
    list.total = items.size();
    list.sample = sample_items(items, rule);
    list.truncated = items.size() > kSampleSize;
    return list;
}

inline BoundedList<std::string> bounded_texts(const std::vector<std::string>& texts) {
    return bounded(texts, [](const std::string& t) { return clamp_text(t); });
}

}  // namespace korvane
