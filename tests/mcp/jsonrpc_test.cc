// SPDX-License-Identifier: Apache-2.0
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok {
namespace {

// Checks how JSON-RPC text becomes rpcRequest values and how rpcResponse values become text again.
// Ids and params are kept as JSON text instead of parsed values, so 1.0 or a 30-digit number comes
// through digit for digit; only spacing, escapes and invalid bytes are normalised. decodeBatch
// applies the same reading to each element of an array, and encodeResponse puts the kept id text
// straight into the answer.
TEST(DecodeRequest, KeepsRawIdsAndParams) {
  struct Case {
    // The input line, then the expected fields. An id of "null" was sent as null, while an empty
    // one was absent.
    std::string line, id, method, params;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1", "ping", ""},
      {R"({"id": 1.0, "method":"ping"})", "1.0", "ping", ""},
      {R"({"id":"7","method":"ping"})", R"("7")", "ping", ""},
      {R"({"id":null,"method":"ping"})", "null", "ping", ""},
      {R"({"id":123456789012345678901234567890,"method":"x"})", "123456789012345678901234567890", "x", ""},
      {R"({"ID":5,"METHOD":"ping","Params":{"a" : [1, 2.50, {"b":null}]}})", "5", "ping", R"({"a":[1,2.50,{"b":null}]})"},
      {R"({"id":{"z":1,"a":"<x>"},"method":"m","extra":[1,{"deep":true}]})", R"({"z":1,"a":"\u003cx\u003e"})", "m", ""},
      {R"({"method":null,"jsonrpc":null})", "", "", ""},
      {"{}", "", "", ""},
      {"null", "", "", ""},
      {"{\"id\":\"a\xff\",\"method\":\"ping\"}", "\"a\xEF\xBF\xBD\"", "ping", ""},
      // Negative zero comes back as written, in every form and place.
      {R"({"id":-0,"method":"ping","params":{"a":[-0,-0.0,"-0"]}})", "-0", "ping", R"({"a":[-0,-0.0,"-0"]})"},
      {R"({"id":[-0],"method":"ping"})", "[-0]", "ping", ""},
      {R"({"id":-0.0,"method":"2024-01-01"})", "-0.0", "2024-01-01", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->ID, c.id) << c.line;
    EXPECT_EQ(r->Method, c.method) << c.line;
    EXPECT_EQ(r->Params, c.params) << c.line;
  }
}

TEST(DecodeRequest, RejectsWhatIsNotOneObject) {
  // A batch is refused here even with one valid element, and so is text after the object. The last
  // row has a raw line break inside a string, which JSON forbids.
  for (const std::string line :
       {"", "   ", "[]", R"([{"method":"ping"}])", R"({"method":1})",
        R"({"jsonrpc":2,"method":"ping"})", R"({"method":"ping"} {})", R"({"method":"ping")", "42",
        R"("ping")", "{\"method\":\"a\nb\"}"}) {
    const StatusOr<rpcRequest> r = decodeRequest(line);
    EXPECT_FALSE(r) << line;
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument) << line;
    EXPECT_NE(r.message(), "") << line;
  }
}

TEST(DecodeBatch, ReadsEveryElement) {
  auto b = decodeBatch(R"([{"id":1,"method":"ping"},{"method":"notifications/initialized"}])");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].ID, "1");
  EXPECT_EQ((*b)[1].Method, "notifications/initialized");
  // An empty array decodes successfully to no elements; it is not an error at this level.
  EXPECT_TRUE(decodeBatch("[]") && decodeBatch("[]")->empty());
  // One element that is not an object fails the whole batch.
  EXPECT_FALSE(decodeBatch("[1]"));
  EXPECT_FALSE(decodeBatch(R"([{"method":"a"})"));
  EXPECT_FALSE(decodeBatch(R"({"method":"a"})"));
}

TEST(EncodeResponse, WritesTheEnvelopeInOrder) {
  // The id "1.0" must come out as 1.0, not as 1. The error case below sets no id, which is written
  // as null.
  rpcResponse ok;
  ok.ID = "1.0";
  ok.Result = "{}";
  EXPECT_EQ(encodeResponse(ok), R"({"jsonrpc":"2.0","id":1.0,"result":{}})");
  rpcResponse err;
  err.Error = rpcError{-32601, "no <such> thing"};
  EXPECT_EQ(encodeResponse(err),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"no \u003csuch\u003e thing"}})");
}

}  // namespace
}  // namespace tarvok
