// SPDX-License-Identifier: Apache-2.0
#include "http/call_log.h"

#include <algorithm>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"

namespace tarvok {

namespace {

// Everything that could end a line or is not UTF-8 is written as an escape,
// so that one message is one physical line of valid UTF-8 whatever its
// fields hold: C0 controls and DEL as \n, \r, \t or \xHH, each
// byte of an invalid sequence as \xHH, C1 controls (NEL among them) and the
// line and paragraph separators U+2028 and U+2029 as \uHHHH. Unlike
// quoteEscaped (protocol.h) it adds no quotes and leaves " and \ alone, since
// a field ends at a space and the line is read by a person or a log shipper,
// not parsed back.
void appendSafely(std::string& out, std::string_view s) {
  const auto byteValue = [&](unsigned char c) {
    out.append("\\x");
    out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 0xF]);
  };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(s[i++]);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: byteValue(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8Sequence(s, i, &cp);
    if (n == 0) {
      for (const size_t end = i + invalidSubpart(s, i); i < end; ++i)
        byteValue(static_cast<unsigned char>(s[i]));
      continue;
    }
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(cp >> shift) & 0xF]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

std::string_view firstWord(std::string_view s) {
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = utf8Sequence(s, i, &cp);
    const bool space = n > 0 && isUnicodeSpace(cp);  // an invalid byte is no space
    if (space && start != std::string_view::npos) return s.substr(start, i - start);
    if (!space && start == std::string_view::npos) start = i;
    i += n > 0 ? n : 1;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string clientName(std::string_view userAgent, std::string_view clientInfo) {
  const std::string_view v = clientInfo.empty() ? userAgent : clientInfo;
  if (trimSpace(v).empty()) return "?";
  std::string word(firstWord(v));
  std::erase(word, '"');
  return word;
}

}  // namespace

std::string callLogLine(bool demo, std::string_view address, std::string_view userAgent,
                        std::chrono::nanoseconds elapsed, const rpcError* error,
                        std::string_view method, std::string_view tool,
                        std::string_view clientInfo, bool toolError) {
  std::string l = "mcp metoda=";
  appendSafely(l, method);
  l.append(" narzedzie=");
  appendSafely(l, tool);
  l.append(" klient=");
  appendSafely(l, clientName(userAgent, clientInfo));
  l.append(demo ? " demo=true adres=" : " demo=false adres=");
  appendSafely(l, address);
  l.append(" ms=");
  l.append(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (error) {
    l.append(" blad=").append(std::to_string(error->Code));
  } else {
    l.append(toolError ? " isError" : " ok");
  }
  l.push_back('\n');
  return l;
}

void zapiszWywolanie(bool demo, std::string_view address, std::string_view userAgent,
                     std::chrono::nanoseconds elapsed, const rpcError* error,
                     std::string_view method, std::string_view tool,
                     std::string_view clientInfo, bool toolError, CallLogWriter* writer) {
  const std::string line =
      callLogLine(demo, address, userAgent, elapsed, error, method, tool, clientInfo, toolError);
  if (writer != nullptr) writer->add(line);
  else writeStderrLine(line);
}

CallLogWriter::~CallLogWriter() { flush(); }

void CallLogWriter::add(std::string_view line) {
  if (kept_.size() + line.size() > kBatchBytes) flush();
  if (line.size() > kBatchBytes || ioc_.stopped()) {
    writeStderrLine(line);
    return;
  }
  kept_.append(line);
  if (flushPosted_) return;
  flushPosted_ = true;
  // Posted from the context's own thread, so it queues behind the handlers
  // already ready and wakes nothing.
  boost::asio::post(ioc_, [this] {
    flushPosted_ = false;
    flush();
  });
}

void CallLogWriter::flush() {
  if (kept_.empty()) return;
  writeStderrLine(kept_);
  kept_.clear();
}

}  // namespace tarvok
