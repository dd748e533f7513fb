/*
 * Pins the accepted syntax and the range limits of parse_unsigned for four integer widths, with
 * nullopt expected for rejected input.
 */
#include "common/numbers.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ParseUnsigned, SixteenBits) {
  struct Case {
    std::string_view input;
    std::optional<std::uint16_t> want;
  };
  // 65535 and 65536 lie on either side of the 16-bit limit: overflow must be refused, not wrapped
  // to 0.
  const Case cases[] = {
      {"8080", 8080},          {"+8080", 8080},
      {"0008080", 8080},       {"0", 0},
      {"65535", 65535},        {"65536", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt},
      {"-0", std::nullopt},    {" 8080", std::nullopt},
      {"8080 ", std::nullopt}, {"8o80", std::nullopt},
      {"++1", std::nullopt},   {"0x10", std::nullopt},
      {"1e3", std::nullopt},   {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit is not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_unsigned<std::uint16_t>(c.input), c.want);
  }
}

TEST(ParseUnsigned, WiderTypes) {
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
  // Length alone must not cause a rejection: the leading zeros add nothing, and the value is the
  // 32-bit maximum.
  EXPECT_EQ(parse_unsigned<std::uint32_t>("+0000004294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace common
