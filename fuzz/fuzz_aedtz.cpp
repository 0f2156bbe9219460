/*
 * Fuzzes the HFSS reader; the ".aedtz" name routes input to archive reading.
 */
#include "fuzz_target.hpp"

KORVANE_FUZZ_TARGET(HfssAedt, "project.aedtz")
