/*
 * Hands out the message catalogue built into the program and registers it once per process,
 * whichever thread asks first.
 */
#include "virtualfs/i18n/i18n.hpp"

#include <mutex>
#include <string_view>

namespace virtualfs::i18n {

namespace {
#include "virtualfs/i18n/i18n_catalogue.inc"
}  // namespace

std::span<const om_i18n::Dictionary> embedded_catalogue() { return kEmbedded; }

void ensure() {
  static std::once_flag once;
  std::call_once(once, [] { om_i18n::register_dictionaries(kEmbedded); });
}

}  // namespace virtualfs::i18n
