/*
 * Fuzzes the Icepak reader on each input, saved as "project.tzr" first.
 */
#include "fuzz_target.hpp"

KORVANE_FUZZ_TARGET(IcepakTzr, "project.tzr")
