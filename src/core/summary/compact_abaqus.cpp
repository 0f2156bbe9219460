/*
 * Reduces a full Abaqus input summary to its compact form. Each name list becomes a bounded list
 * of at most eight clamped texts plus the full total, and the node and element counts pass through
 * unchanged.
 */
#include "core/summary/compact_abaqus.hpp"

#include "core/support/text.hpp"

namespace korvane {

CompactAbaqusInpSummary compact_abaqus(const AbaqusInpSummary& full) {
    // For example, 12 steps give total 12, the first 8 steps clamped, and truncated true.
    return {
        .title = clamp_text(full.title),
        // Include paths are file-system paths: made text (ill-formed bytes replaced), then clamped.
        .includes = bounded(full.includes, [](const std::string& p) { return clamp_text(text::lossy_utf8(p)); }),
        .node_count = full.node_count,
        .element_count = full.element_count,
        .materials = bounded_texts(full.materials),
        .sections = bounded_texts(full.sections),
        .steps = bounded_texts(full.steps),
        .boundary_keywords = bounded_texts(full.boundary_keywords),
        .load_keywords = bounded_texts(full.load_keywords),
        .output_keywords = bounded_texts(full.output_keywords),
        .unknown_keywords = bounded_texts(full.unknown_keywords),
    };
}

}  // namespace korvane
