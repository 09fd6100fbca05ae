// SPDX-License-Identifier: Apache-2.0
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

namespace tarvok {
namespace {

namespace bhttp = boost::beast::http;

// The header of raw, read as the connection reads one.
BeastRequest header(std::string_view raw) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  EXPECT_TRUE(!ec || ec == bhttp::error::need_more) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  return parser.release();
}

TEST(HttpRequestTest, PathOfTarget) {
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"/mcp", "/mcp"},
      {"/mcp?x=1#f", "/mcp"},
      {"/m%63p", "/mcp"},
      {"/%7A%7a", "/zz"},
      {"/bad%zz", "/bad%zz"},      // a bad escape: the path stays as sent
      {"/cut%6", "/cut%6"},
      {"http://example.com/mcp?q", "/mcp"},  // absolute form
      {"http://example.com", "/"},
      {"http://example.com?q=/x", "/"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestPath(c.target), c.path) << c.target;
}

TEST(HttpRequestTest, FramingThatCanBeTrusted) {
  const struct {
    const char* fields;
    bool safe;
  } cases[] = {
      {"Content-Length: 2\r\n", true},
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: chunked, gzip\r\n", false},   // the end of the body is unknown
      {"Host: b\r\n", false},                             // a second Host
  };
  for (const auto& c : cases) {
    const std::string raw = std::string("POST /mcp HTTP/1.1\r\nHost: a\r\n") + c.fields + "\r\n";
    EXPECT_EQ(framingIsSafe(header(raw)), c.safe) << c.fields;
  }
}

TEST(HttpRequestTest, FieldsTheEndpointReads) {
  const HttpRequest r = adaptRequest(
      header("POST /mcp?x HTTP/1.1\r\nHost: h:1\r\nAuthorization: Bearer t\r\n"
             "Accept: application/json\r\nUser-Agent: ua\r\nOrigin: http://o\r\n"
             "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\n"
             "traceparent: a\r\ntraceparent: b\r\ntracestate: s\r\n"
             "X-Forwarded-For: 203.0.113.5\r\nX-Forwarded-For: 198.51.100.7\r\n"
             "Content-Length: 0\r\n\r\n"),
      TrustedNetworks::defaults(), "127.0.0.1:5000");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/mcp");
  EXPECT_EQ(r.authorization, "Bearer t");
  EXPECT_EQ(r.accept, "application/json");
  EXPECT_EQ(r.userAgent, "ua");
  EXPECT_EQ(r.host, "h:1");
  EXPECT_EQ(r.origin, "http://o");
  EXPECT_EQ(r.mcp.protocolVersion, "2026-07-28");
  EXPECT_EQ(r.mcp.method, "tools/call");
  EXPECT_EQ(r.mcp.name, std::nullopt);
  EXPECT_EQ(r.mcp.traceparent, "");  // sent twice: dropped
  EXPECT_EQ(r.mcp.tracestate, "s");
  // A loopback peer is a trusted proxy: the nearest untrusted entry of the
  // joined X-Forwarded-For lines is the client.
  EXPECT_EQ(r.address, "198.51.100.7");

  const HttpRequest direct = adaptRequest(
      header("GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.5\r\n\r\n"),
      TrustedNetworks::defaults(), "192.0.2.9:5000");
  EXPECT_EQ(direct.origin, std::nullopt);
  EXPECT_EQ(direct.address, "192.0.2.9");  // an untrusted peer's forwarding is ignored
}

// Two values of a header the body is checked against leave open which one
// counts; the first of the three sent twice is named, whatever the order.
TEST(HttpRequestTest, ProtocolHeadersSentTwiceAreNamed) {
  const struct {
    const char* fields;
    const char* repeated;
  } cases[] = {
      {"Mcp-Method: tools/call\r\nMcp-Method: tools/list\r\n", "Mcp-Method"},
      {"mcp-method: tools/list\r\nMCP-METHOD: tools/call\r\n", "Mcp-Method"},
      {"Mcp-Name: a\r\nMcp-Name: b\r\n", "Mcp-Name"},
      {"Mcp-Name: a\r\nMcp-Name: a\r\n", "Mcp-Name"},  // even the same value twice
      {"MCP-Protocol-Version: 2026-07-28\r\nMCP-Protocol-Version: 2025-06-18\r\n",
       "MCP-Protocol-Version"},
      {"Mcp-Method: tools/call\r\nMcp-Name: a\r\n", ""},
      {"Mcp-Session-Id: a\r\nMcp-Session-Id: b\r\n", ""},  // not one the body is checked against
  };
  for (const auto& c : cases) {
    const std::string raw = std::string("POST /mcp HTTP/1.1\r\nHost: a\r\n") + c.fields + "\r\n";
    EXPECT_EQ(adaptRequest(header(raw), TrustedNetworks::defaults(), "127.0.0.1:1").repeatedHeader,
              c.repeated)
        << c.fields;
  }
}

}  // namespace
}  // namespace tarvok
