// SPDX-License-Identifier: Apache-2.0
// ladnie: a raw answer as indented JSON, capped.
#include "reports/pretty.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok {
namespace {

// ---- ladnie -------------------------------------------------------------------

TEST(PrettyJson, IndentsSortsAndRewritesNumbers) {
  const struct {
    std::string body, want;
  } cases[] = {
      {R"({"b":1,"a":[]})", "{\n  \"a\": [],\n  \"b\": 1\n}"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"-0.50", "-0.5"},
      {"[1, 2.50, true, false, null]", "[\n  1,\n  2.5,\n  true,\n  false,\n  null\n]"},
      {R"({"x":{"z":[{}, []],"y":{}}})",
       "{\n  \"x\": {\n    \"y\": {},\n    \"z\": [\n      {},\n      []\n    ]\n  }\n}"},
      {R"({"a":1,"B":2,"a":3})", "{\n  \"B\": 2,\n  \"a\": 3\n}"},  // byte order; last wins
      {R"("<a & b>\u2028\n")", R"("\u003ca \u0026 b\u003e\u2028\n")"},
      {"[\"a\xff\"]", "[\n  \"a\xEF\xBF\xBD\"\n]"},
      {" \n {} \t", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ladnie(c.body), c.want) << c.body;
}

TEST(PrettyJson, ReturnsWhatIsNotJsonUnchanged) {
  // At 200013 bytes the page is far above the 60000-byte cap and still comes back whole: the cap
  // applies to text that parsed as JSON, not to the fallback.
  const std::string page = "<html>" + std::string(200000, 'x') + "</html>";
  const std::string cases[] = {"", "not json", "{} x", "{\"a\":", "[1,]", page};
  for (const auto& body : cases) EXPECT_EQ(ladnie(body), body) << body.substr(0, 40);
}

TEST(PrettyJson, CapsTheIndentedTextAtSixtyThousandBytes) {
  const std::string notice =
      "UWAGA: odpowiedź za duża i została urwana. Zawęź window_minutes albo limit.\n\n";
  const std::string tail = "\n… (urwane)";
  // The total of 60095 and the index 82 + 59999 below are built on these two sizes, so a reworded
  // notice should fail here first.
  ASSERT_EQ(notice.size(), 82u);
  ASSERT_EQ(tail.size(), 13u);

  // A lone string is indented to itself: its length plus two quotes.
  const std::string exact = "\"" + std::string(59998, 'x') + "\"";
  EXPECT_EQ(ladnie(exact), exact);

  // One byte over the cap: 60001 bytes are cut to 60000, and 82 + 60000 + 13 gives 60095.
  const std::string over = "\"" + std::string(59999, 'x') + "\"";
  const std::string got = ladnie(over);
  EXPECT_EQ(got.size(), 60095u);
  EXPECT_EQ(got, notice + over.substr(0, 60000) + tail);

  // The cut counts bytes, so it may split a character.
  const std::string wide = "\"" + [] {
    std::string s;
    for (int i = 0; i < 40000; ++i) s += "é";
    return s;
  }() + "\"";
  const std::string cut = ladnie(wide);
  EXPECT_EQ(cut, notice + wide.substr(0, 60000) + tail);
  // The quote takes byte 0, so each two-byte é starts at an odd index. Byte 59999 is the last one
  // kept and is odd, hence a lead byte 0xC3 without its second half.
  EXPECT_EQ(static_cast<unsigned char>(cut[82 + 59999]), 0xC3);
}

}  // namespace
}  // namespace tarvok
