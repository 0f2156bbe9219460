/*
 * Fuzzes the COMSOL reader on each input, saved as "model.mph" first.
 */
#include "fuzz_target.hpp"

KORVANE_FUZZ_TARGET(ComsolMph, "model.mph")
