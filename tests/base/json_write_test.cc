// SPDX-License-Identifier: Apache-2.0
#include "base/json_write.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tarvok {
namespace {

// Checks the JSON writers against exact expected text, and trimSpace on Unicode blanks. Each table
// case writes into a fresh string, so nothing carries over between cases. Strings must also come
// out as valid UTF-8 even when the input is not.
TEST(WriteString, EscapesWhatMustNotAppearRaw) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<token> & co", R"("\u003ctoken\u003e \u0026 co")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t\b\f", R"("line\nbreak\r\t\b\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"zażółć — ok", "\"zażółć — ok\""},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      {"cut\xe2\x80", "\"cut\xEF\xBF\xBD\""},             // truncated sequence: one U+FFFD
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is invalid
  };
  for (const auto& c : cases) {
    std::string out;
    writeString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_TRUE(validUtf8(out));
  }
}

// Exponents start at 1e21 and below 0.000001, and negative zero loses its sign. 9007199254740993
// is 2^53 + 1, which a double cannot hold, so the literal itself is already 9007199254740992.
TEST(WriteNumber, FollowsTheShortestRoundTripLayout) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},         {-0.0, "0"},          {1, "1"},
      {-2.5, "-2.5"},   {0.1, "0.1"},         {123456789, "123456789"},
      {1e21, "1e+21"},  {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},   {0.000001, "0.000001"}, {1.5e-10, "1.5e-10"},
      {9007199254740993.0, "9007199254740992"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriteCompact, SortsKeysAndKeepsIntegers) {
  // Keys sort by byte, so "B" comes before "a". 18446744073709551615 is 2^64 - 1; passing through
  // a double would round it.
  const auto v = nlohmann::json::parse(R"({"b":1,"a":[true,null,-3,18446744073709551615,0.5],"B":"x"})");
  EXPECT_EQ(compact(v), R"({"B":"x","a":[true,null,-3,18446744073709551615,0.5],"b":1})");
}

TEST(Utf8, TrimsUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\u00a0abc\u3000\n"), "abc");
  EXPECT_EQ(trimSpace("\u2003"), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  // The stray byte is not a space, so trimming stops there and keeps it.
  EXPECT_EQ(trimSpace("x\xff "), "x\xff");
}

}  // namespace
}  // namespace tarvok
