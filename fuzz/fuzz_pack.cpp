/*
 * Fuzzes the Flotherm pack reader on each input, saved as "project.pack".
 */
#include "fuzz_target.hpp"

KORVANE_FUZZ_TARGET(FlothermPack, "project.pack")
