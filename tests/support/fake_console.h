// SPDX-License-Identifier: Apache-2.0
// An in-memory console for tests of what sits above it (the exchange, the
// endpoint, the tools): it records every request it is sent and answers
// only when the test says so, by posting to its io_context as the real
// client does, so a test that has run the context dry knows that nothing
// more was sent, without waiting for anything.
#ifndef TARVOK_TEST_FAKE_CONSOLE_H_
#define TARVOK_TEST_FAKE_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"

namespace tarvok::testing {

class FakeConsole : public Console {
 public:
  struct Sent {
    ConsoleRequest request;
    std::string token;
    bool cancelled = false;
  };

  explicit FakeConsole(boost::asio::io_context& ioc) : ioc_(ioc) {}

  uint64_t send(const ConsoleRequest& p, const std::string& token, Done done) override;
  void cancel(uint64_t id) override;

  // Answers the request sent i-th (from 0) with w, posted to the context; a
  // request answered or cancelled before is left alone.
  void answer(size_t i, StatusOr<std::string> w);

  // When set, every request is answered at once (posted) with what it gives.
  std::function<StatusOr<std::string>(const ConsoleRequest&)> autoAnswer;

  const std::vector<Sent>& sent() const { return sent_; }
  // Requests whose answer has not been delivered and which were not cancelled.
  size_t pending() const { return waiting_.size(); }

 private:
  boost::asio::io_context& ioc_;
  std::vector<Sent> sent_;
  std::map<uint64_t, Done> waiting_;  // by id, which is the place in sent_ plus 1
};

}  // namespace tarvok::testing

#endif  // TARVOK_TEST_FAKE_CONSOLE_H_
