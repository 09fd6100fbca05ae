// SPDX-License-Identifier: Apache-2.0
#include "reports/text_format.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace tarvok {
namespace {

// Pins the exact text that a small printf-like formatter and its companion helpers produce for cut
// strings, durations, counts and one-line text. Most tests are tables whose rows pair an input
// with the wanted string, and a loop compares them with EXPECT, so one failing row does not hide
// the rest. The tests share no state and need no order.
TEST(AppendFormat, Conversions) {
  const std::vector<std::string_view> versions = {"8.1", "8.2"};
  const std::vector<std::string_view> none;
  struct Case {
    std::string got;
    std::string want;
  };
  // Widths are minimums: "abcdef" under %3s stays whole. In the %7.1f row, 12.25 is an exact tie,
  // so it goes to the even 12.2 and gets three spaces; the percent sign falls outside the width.
  const Case cases[] = {
      {formatText("%-9d|", {42}), "42       |"},
      {formatText("%12d", {int64_t{-5}}), "          -5"},
      {formatText("%d", {std::numeric_limits<int64_t>::min()}), "-9223372036854775808"},
      {formatText("%3d", {12345}), "12345"},
      {formatText("%-4s|", {""}), "    |"},
      {formatText("%3s", {"abcdef"}), "abcdef"},
      {formatText("%s and %s", {std::string("a"), std::string_view("b")}), "a and b"},
      // Widths count code points: one "—" is three bytes but one column.
      {formatText("%12s", {"—"}), "           —"},
      {formatText("%-8s|", {"żółw"}), "żółw    |"},
      {formatText("%v", {versions}), "[8.1 8.2]"},
      {formatText("%v", {none}), "[]"},
      {formatText("%7.1f%%", {12.25}), "   12.2%"},
      {formatText("100%% sure"), "100% sure"},
      {formatText("%f", {1.5}), "1.500000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Fixed notation rounds the exact binary value half to even, as printf does,
// and never switches to an exponent.
TEST(AppendFormat, FixedRounding) {
  struct Case {
    const char* format;
    double value;
    const char* want;
  };
  // 999.5 ties between 999 and 1000 and takes the even one, gaining a digit. The sign survives
  // rounding to zero, so -0.04 gives -0.0, and widths pad infinities too.
  const Case cases[] = {
      {"%.0f", 2.5, "2"},
      {"%.0f", 3.5, "4"},
      {"%.0f", 999.5, "1000"},
      {"%.1f", 0.25, "0.2"},
      {"%.2f", 2.675, "2.67"},  // 2.67499999… in binary
      {"%.2f", 12.345, "12.35"},  // 12.34500000…06 in binary
      {"%.1f", 1e21, "1000000000000000000000.0"},
      {"%.3f", 1e-7, "0.000"},
      {"%.1f", -0.04, "-0.0"},
      {"%7.0f", 2.4, "      2"},
      {"%.1f", std::nan(""), "NaN"},
      {"%6.1f", std::numeric_limits<double>::infinity(), "  +Inf"},
      {"%.1f", -std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatText(c.format, {c.value}), c.want) << c.format << " " << c.value;
}

// A bad format or argument yields a marker in the output, and the rest is still formatted. Numbers
// are not converted between kinds: 1.5 is not truncated for %d, nor 3 widened for %.1f.
TEST(AppendFormat, MistakesShowInTheText) {
  EXPECT_EQ(formatText("%d", {1.5}), "%!d(float=1.5)");
  EXPECT_EQ(formatText("%.1f", {3}), "%!f(int=3)");
  EXPECT_EQ(formatText("%s", {7}), "%!s(int=7)");
  EXPECT_EQ(formatText("%d and %d", {1}), "1 and %!d(MISSING)");
  EXPECT_EQ(formatText("%d", {1, "x"}), "1%!(EXTRA text=x)");
  EXPECT_EQ(formatText("50%"), "50%!(NOVERB)");
}

TEST(AppendFormat, AppendsToWhatIsThere) {
  std::string out = "a\n";
  appendFormat(out, "%s\n", {"b"});
  EXPECT_EQ(out, "a\nb\n");
}

TEST(Truncate, CutRule) {
  const std::string uri48(48, 'u');
  struct Case {
    std::string text;
    int64_t cap;
    std::string want;
  };
  // The cap limits bytes, but the ellipsis counts as one although it takes three. Over the cap,
  // whole characters fitting in cap - 1 bytes are kept: "a——" has 7 bytes, so cap 5 leaves 4 for
  // "a—", while cap 4 leaves 3, enough only for "a".
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {uri48, 48, uri48},
      {uri48 + "x", 48, std::string(47, 'u') + "…"},
      {"", 5, ""},
      // "ż" is two bytes, "—" three: the cut never leaves part of one.
      {"żż", 4, "żż"},
      {"żż", 3, "ż…"},
      {"ażb", 3, "a…"},
      {"a——", 5, "a—…"},
      {"a——", 4, "a…"},
      {"ab", 1, "…"},
  };
  for (const Case& c : cases) {
    const std::string got = przytnij(c.text, c.cap);
    EXPECT_EQ(got, c.want) << c.text << " cut at " << c.cap;
    EXPECT_TRUE(validUtf8(got));
  }
}

TEST(Truncate, CutAsciiFillsItsColumn) {
  const std::string host(33, 'h');
  const std::string cut = przytnij(host, 32);
  // 31 letters plus the ellipsis make 32 code points but 34 bytes; padding by code points
  // therefore adds nothing below.
  EXPECT_EQ(codePoints(cut), 32u);
  EXPECT_EQ(formatText("%-32s|", {cut}), cut + "|");
}

TEST(TotalTime, UnitChosenBeforeRounding) {
  struct Case {
    double ms;
    const char* want;
  };
  // The raw value picks the unit: 3599999 is under an hour, so it stays in minutes and rounds up
  // to 60.0. Negative values fall below every threshold and stay in ms.
  const Case cases[] = {
      {3600000, "1.0 h"},   {4200000, "1.2 h"},    {3599999, "60.0 min"}, {60000, "1.0 min"},
      {59999, "60.0 s"},    {59999.9, "60.0 s"},   {1000, "1.0 s"},       {999.6, "1000 ms"},
      {0.4, "0 ms"},        {0, "0 ms"},           {-5, "-5 ms"},         {-4000, "-4000 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(czasSumy(c.ms), c.want) << c.ms;
}

TEST(AlertCount, PrecisionChosenBeforeRounding) {
  struct Case {
    double x;
    const char* want;
  };
  // Zero of either sign prints bare. Otherwise values below 1, negatives included, get three
  // decimals, those below 100 get one, and the rest none; 99.96 thus becomes 100.0, not 100.
  const Case cases[] = {
      {0, "0"},       {-0.0, "0"},        {0.25, "0.250"}, {-3, "-3.000"}, {0.9996, "1.000"},
      {1, "1.0"},     {99.96, "100.0"},   {100, "100"},    {150, "150"},   {2, "2.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(liczbaAlertu(c.x), c.want) << c.x;
}

TEST(OneLine, FoldsToOneLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A line feed and the indentation after it become one space.
  const Case cases[] = {
      {"SELECT\n\t    a", "SELECT a"},
      {"  SELECT *\n    FROM t\n   WHERE id = ?  \n", "SELECT * FROM t WHERE id = ?"},
      {"a\r\nb", "a\r b"},                         // inner carriage returns stay
      {"\r\n a b \r", "a b"},                       // but are trimmed at the ends
      {"\u00a0\u3000x y\u2028", "x y"},              // Unicode white space at the ends
      {"x\u00a0\u00a0y", "x\u00a0\u00a0y"},         // and only there
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(jednaLinia(c.text), c.want);
}

}  // namespace
}  // namespace tarvok
