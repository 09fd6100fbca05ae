// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' JSON check: it must accept exactly the JSON grammar, or
// the targets either stop on valid answers or let broken ones pass.
#include "../../fuzz/json_check.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok::fuzz {
namespace {

TEST(FuzzJsonCheck, AcceptsNumbersOfAnyMagnitudeAndUnpairedSurrogates) {
  for (const std::string text : {
           R"({"id":3333333E2333333333333333736976521})",
           R"([{"id":660000.10066971048E9747638075297104897476380752}])",
           "-1E400", "1e-99999999999999999999", "123456789012345678901234567890",
           R"({"a":1e99999,"b":"\u00e9","c":[1E400 , 2]})",
           R"(["\ud800","x\uDFFFy","\ude00\ud83d","\ud83d\ude00"])",
           "-0", "0e0", "1E+2", "0.5e-7", " [ 1 , -2 ] ", "true", "null", R"("")",
       })
    EXPECT_TRUE(isOneJsonText(text)) << text;
}

TEST(FuzzJsonCheck, RefusesWhatIsNotOneJsonText) {
  using namespace std::string_literals;
  const std::string cases[] = {
           // Broken numbers, with and without a huge magnitude.
           "01", "-", "1.", ".5", "1e", "1e+", "+1", "--1", "1e5e5", "1E400.5", "0x10",
           "[1E400 2]", "[1E400,", "1E400]", "1E400 x", "1 2",
           // The rest of the grammar is still nlohmann's.
           "", "   ", "{\"a\":1}{\"b\":2}", "[1,]", "{\"a\"}", "tru1", "truee", "NaN", "Infinity",
           "\"\\\"", "\"a\\qb\"", "\"ctl\x01\"", "\"bad\xff\"", "\"\\ud80\"", "\"\\uzzzz\"",
           // A NUL byte ends nlohmann's input early; JSON has no place for one.
           "1\0junk"s, "\"a\0b\""s, "[1]\0"s,
  };
  for (const std::string& text : cases)
    EXPECT_FALSE(isOneJsonText(text)) << text;
}

// Number characters inside strings are not numbers.
TEST(FuzzJsonCheck, LeavesStringsToTheParser) {
  EXPECT_TRUE(isOneJsonText(R"({"01":"-.e","q\"1e":"\\","n":1E400})"));
  EXPECT_FALSE(isOneJsonText(R"({"a":"1E400})"));  // unterminated string
}

}  // namespace
}  // namespace tarvok::fuzz
