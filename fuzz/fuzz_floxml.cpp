/*
 * Fuzzes the FloXML reader on each input, saved as "model.floxml" first.
 */
#include "fuzz_target.hpp"

KORVANE_FUZZ_TARGET(FlothermFloxml, "model.floxml")
