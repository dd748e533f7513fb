#pragma once
// The message catalogue compiled into the program: fifteen dictionaries (om_i18n::kLanguages
// order) holding the same keys.

#include <span>

#include "i18n/i18n.hpp"

namespace virtualfs::i18n {

// Registers the embedded catalogue with om_i18n the first time it is called in the process;
// later calls return at once. Concurrent first callers wait until registration has finished.
// Call it before the first om_i18n::tr / trf.
void ensure();

// The embedded (language code, dictionary text) pairs.
std::span<const om_i18n::Dictionary> embedded_catalogue();

}  // namespace virtualfs::i18n
