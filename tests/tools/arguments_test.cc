// SPDX-License-Identifier: Apache-2.0
// The argument readers and the path segment rules.
#include "tools/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvok {
namespace {

using nlohmann::json;

// Runs tables of JSON values and strings through tekst, liczba and segment, which turn tool
// arguments into text, integers and escaped path segments. The readers get a default that no
// readable case yields, so a fallback can be told apart from a value that was read.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---- text and liczba -------------------------------------------------------

TEST(TextArgument, ReadsTrimmedStringsAndFallsBackOnEverythingElse) {
  // The wide value is wrapped in U+3000 and U+00A0, so trimming has to cover Unicode spaces as
  // well as ASCII ones. Spaces inside the text stay.
  const json args = {{"blank", "   "},     {"padded", " abc\t"}, {"number", 42},
                     {"null", nullptr},    {"list", {"a"}},      {"wide", "\u3000x\u00a0"},
                     {"inner", " a  b "}};
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"blank", "def"}, {"padded", "abc"}, {"number", "def"}, {"null", "def"},
      {"list", "def"},  {"wide", "x"},     {"inner", "a  b"}, {"missing", "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(tekst(args, c.name, "def"), c.want) << c.name;
  EXPECT_EQ(tekst(json(), "padded", "def"), "def");  // absent map
  EXPECT_EQ(tekst(json::array(), "padded", "def"), "def");
}

TEST(NumberArgument, ReadsNumbersAndLeadingIntegers) {
  const struct {
    json value;
    int64_t want;
  } cases[] = {
      {30, 30},
      {30.9, 30},
      {-2.9, -2},
      {-5, -5},
      {0, 0},
      {"45", 45},
      {"12abc", 12},
      {"15 minutes", 15},
      {"1.5", 1},
      {"  +7", 7},
      {"\t\r-8", -8},
      {"\u3000" "9", 9},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775807.0, kMax},
      {uint64_t{18446744073709551615u}, kMax},
      // Read as a double: 2^53 + 1 is not one.
      {int64_t{9007199254740993}, int64_t{9007199254740992}},
  };
  // Fractions drop toward zero, so -2.9 gives -2, and text is read up to the first character that
  // cannot belong to the integer, so "1.5" gives 1. Numbers beyond the range clamp to kMax or
  // kMin.
  for (const auto& c : cases) {
    const json args = {{"n", c.value}};
    EXPECT_EQ(liczba(args, "n", -99), c.want) << c.value.dump();
  }
}

TEST(NumberArgument, FallsBackOnUnreadableValues) {
  // Text out of range falls back where a number out of range clamps: "9223372036854775808" gives
  // -99, but 1e300 gives kMax. A newline before the digits stops the read, though a tab or \r does
  // not.
  const json cases[] = {"abc",  "",   "+", "- 5", "\n5", " \r\n5", "9223372036854775808",
                        "-9223372036854775809", true, nullptr, json::object(), json::array({1})};
  for (const auto& value : cases) {
    const json args = {{"n", value}};
    EXPECT_EQ(liczba(args, "n", -99), -99) << value.dump();
  }
  EXPECT_EQ(liczba(json::object(), "n", -99), -99);
  EXPECT_EQ(liczba(json(), "n", -99), -99);
}

// ---- segment ------------------------------------------------------------------

TEST(Segment, EscapesEverythingButTheSafeBytes) {
  // Escaping works byte by byte, so é, two bytes in UTF-8, becomes %C3%A9. The NUL case passes its
  // length 3, as a plain literal would end at the NUL.
  const struct {
    std::string in, want;
  } cases[] = {
      {"abcXYZ019-_.~$&+:=@", "abcXYZ019-_.~$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b;c,d?e%f#", "a%20b%3Bc%2Cd%3Fe%25f%23"},
      {"é", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(segment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvok
