// SPDX-License-Identifier: Apache-2.0
// The call log of HTTP mode: one line per JSON-RPC message answered, made by
// a pure function of its fields and written to standard error in one write.
// What a caller sends (names, methods) reaches the line only as escaped text.
// CallLogWriter gathers an I/O thread's lines, so that the lines of one turn
// of its loop cost one write instead of one each.
#ifndef TARVOK_CALL_LOG_H_
#define TARVOK_CALL_LOG_H_

#include <chrono>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvok {

class CallLogWriter;

// One line of the call log, ending in "\n", and its single write to standard
// error. error is the error of the dispatcher's response, or null; toolError
// says that the response is a tool result marked as an error (a console that
// failed or broke off, an argument missing), which the line ends with
// "isError" instead of "ok". method is the
// message's method; tool the tool the dispatcher dispatched for a
// tools/call, empty otherwise; clientInfo the clientInfo of an initialize as
// the dispatcher read it, "name/version" or "name" (empty when there is no
// non-empty name), which wins over userAgent as the client's name. Every
// field is escaped so that a line is one line of valid UTF-8: C0 controls and
// DEL as \n, \r, \t or \xHH, invalid UTF-8 as \xHH per byte, and the other
// code points that break lines (C1 controls, U+2028, U+2029) as \uHHHH.
std::string callLogLine(bool demo, std::string_view address, std::string_view userAgent,
                        std::chrono::nanoseconds elapsed, const rpcError* error,
                        std::string_view method, std::string_view tool,
                        std::string_view clientInfo, bool toolError = false);
// With a writer, the line goes to that I/O thread's CallLogWriter.
void zapiszWywolanie(bool demo, std::string_view address, std::string_view userAgent,
                     std::chrono::nanoseconds elapsed, const rpcError* error,
                     std::string_view method, std::string_view tool,
                     std::string_view clientInfo, bool toolError = false,
                     CallLogWriter* writer = nullptr);

// The call log of one I/O thread. A line added is kept until the handlers
// that were ready with it have run, then the kept lines go to standard error
// in one write. A write holds whole lines and at most kBatchBytes (a pipe's
// atomic size), so lines of different threads never interleave. Once the
// context has stopped, lines are written at once; the destructor writes what
// is kept. Only the context's thread calls add.
class CallLogWriter {
 public:
  static constexpr size_t kBatchBytes = 4096;

  explicit CallLogWriter(boost::asio::io_context& ioc) : ioc_(ioc) {}
  ~CallLogWriter();
  CallLogWriter(const CallLogWriter&) = delete;
  CallLogWriter& operator=(const CallLogWriter&) = delete;

  // line ends in "\n", as callLogLine makes it.
  void add(std::string_view line);

 private:
  void flush();

  boost::asio::io_context& ioc_;
  std::string kept_;
  bool flushPosted_ = false;
};

}  // namespace tarvok

#endif  // TARVOK_CALL_LOG_H_
