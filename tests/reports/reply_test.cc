// SPDX-License-Identifier: Apache-2.0
// The typed decoder of the service's answers.
#include "reports/reply.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok {
namespace {

struct Inner {
  int64_t N = 0;

  template <class V>
  void fields(V& v) {
    v("n", N);
  }
};

struct Sample {
  int64_t I = 0;
  double F = 0;
  bool B = false;
  std::string_view S;
  std::vector<int64_t> L;
  std::optional<Inner> O;
  Inner P;

  template <class V>
  void fields(V& v) {
    v("i", I);
    v("f", F);
    v("b", B);
    v("s", S);
    v("l", L);
    v("o", O);
    v("p", P);
  }
};

TEST(Decode, KindsAndZeroValues) {
  Document doc;
  auto p = readSome<Sample>(doc, R"({"i":-7,"f":2,"b":true,"s":"x","l":[1,null,3],"o":{"n":4},"p":{"n":5},"z":[{}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->I, -7);
  EXPECT_EQ(p->F, 2.0);
  EXPECT_TRUE(p->B);
  EXPECT_EQ(p->S, "x");
  EXPECT_EQ(p->L, (std::vector<int64_t>{1, 0, 3}));
  ASSERT_TRUE(p->O.has_value());
  EXPECT_EQ(p->O->N, 4);
  EXPECT_EQ(p->P.N, 5);

  // Missing keys and null both leave zero values; an absent object stays absent.
  for (const char* body : {"{}", "null", R"({"i":null,"f":null,"b":null,"s":null,"l":null,"o":null,"p":null})",
                           R"({"I":5,"S":"case matters"})"}) {
    const auto p = readSome<Sample>(doc, body);
    ASSERT_TRUE(p) << body;
    EXPECT_EQ(p->I, 0) << body;
    EXPECT_EQ(p->S, "") << body;
    EXPECT_TRUE(p->L.empty()) << body;
    EXPECT_FALSE(p->O.has_value()) << body;
  }
  const auto o = readSome<Sample>(doc, R"({"o":{}})");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->O.has_value());
}

TEST(Decode, NumbersAtTheEdges) {
  Document doc;
  StatusOr<Sample> p = Status::internal("not read yet");
  ASSERT_TRUE(p = readSome<Sample>(doc, R"({"i":9223372036854775807})"));
  EXPECT_EQ(p->I, INT64_MAX);
  ASSERT_TRUE(p = readSome<Sample>(doc, R"({"i":-9223372036854775808})"));
  EXPECT_EQ(p->I, INT64_MIN);
  ASSERT_TRUE(p = readSome<Sample>(doc, R"({"i":-0})"));
  EXPECT_EQ(p->I, 0);
  // Any number fits a float field, even one too large for 64 bits.
  ASSERT_TRUE(p = readSome<Sample>(doc, R"({"f":18446744073709551615})"));
  EXPECT_EQ(p->F, 18446744073709551615.0);
  ASSERT_TRUE(p = readSome<Sample>(doc, R"({"f":123456789012345678901234567890})"));
  EXPECT_EQ(p->F, 123456789012345678901234567890.0);
  ASSERT_TRUE(p = readSome<Sample>(doc, R"({"f":1.5e3})"));
  EXPECT_EQ(p->F, 1500.0);
  // Negative zero is zero, however it is written, so it prints as zero.
  for (const char* body : {R"({"f":-0})", R"({"f":-0.0})", R"({"f":-0e5})"}) {
    ASSERT_TRUE(p = readSome<Sample>(doc, body)) << body;
    EXPECT_FALSE(std::signbit(p->F)) << body;
  }
}

TEST(Decode, WrongKindFailsTheWhole) {
  const char* bodies[] = {
      R"({"i":3.0})",
      R"({"i":1e2})",
      R"({"i":"5"})",
      R"({"i":9223372036854775808})",
      R"({"i":123456789012345678901234567890})",
      R"({"b":1})",
      R"({"s":1})",
      R"({"f":"1"})",
      R"({"l":{}})",
      R"({"l":[1,"x"]})",
      R"({"o":[]})",
      R"({"p":5})",
      R"({"p":{"n":true}})",
      "[]",
      "5",
      R"("text")",
      "",
      "{",
      "<html></html>",
  };
  Document doc;
  for (const char* body : bodies) {
    EXPECT_FALSE(readSome<Sample>(doc, body)) << body;
  }
}

// A thread keeps its last parser for the next document: a document still in
// use must never share it, and one parsed with kept buffers reads the same.
TEST(Decode, KeptParserBuffersAreNeverShared) {
  keepParserBuffersUpTo(size_t{1} << 20);
  std::string large = "{\"s\":\"" + std::string(100000, 'x') + "\",\"i\":1}";
  {
    Document warm;
    ASSERT_TRUE(readSome<Sample>(warm, large));
  }
  Document first, second;
  const auto a = readSome<Sample>(first, R"({"s":"first","i":1})");
  const auto b = readSome<Sample>(second, R"({"s":"second","i":2})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->S, "first");
  EXPECT_EQ(b->S, "second");
  EXPECT_EQ(first.root()["s"].get_string().value(), "first");

  keepParserBuffersUpTo(0);
  for (int i = 0; i < 2; ++i) {
    Document doc;
    const auto p = readSome<Sample>(doc, large);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->S.size(), 100000u);
  }
  keepParserBuffersUpTo(size_t{1} << 20);
}

}  // namespace
}  // namespace tarvok
