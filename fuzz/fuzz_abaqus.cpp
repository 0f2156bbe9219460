/*
 * Fuzzes the Abaqus deck reader on each input, saved as "deck.inp".
 */
#include "fuzz_target.hpp"

KORVANE_FUZZ_TARGET(AbaqusInp, "deck.inp")
