// SPDX-License-Identifier: Apache-2.0
// The one road to the tracing service.
//
// klient::zapytaj performs one HTTP request and returns the body when the
// service answered 200, 201 or 202; every other outcome becomes a one-line
// message for the agent. It blocks; it is safe to call from many threads on
// one klient. Connections are reused across requests and across klient
// values: each thread keeps one libcurl handle whose connection cache
// outlives a request. The asynchronous client of HTTP mode (client_async.h)
// sets up its transfers with the same code, so both keep the same rules.
#ifndef TARVOK_CLIENT_H_
#define TARVOK_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "plan.h"

namespace tarvok {

class klient : public SyncConsole {
 public:
  using TokenSource = std::function<std::string()>;

  klient(std::string baza, TokenSource token,
         std::chrono::milliseconds limit = std::chrono::seconds(30));

  // body: nullptr for none; when given it is sent with Content-Type application/json.
  StatusOr<std::string> zapytaj(std::string_view method, std::string_view path,
                                const Query& query = {},
                                const std::string* body = nullptr) const;
  StatusOr<std::string> zapytaj(const ConsoleRequest& p) const override;

  const std::string& baza() const { return base_; }
  // A fresh token for one request ("" for none).
  std::string token() const { return token_ ? token_() : std::string(); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::string base_;          // without trailing "/"
  TokenSource token_;         // may be empty
  std::chrono::milliseconds limit_;
};

std::shared_ptr<const klient> nowyKlientZTokenem(std::string baza, klient::TokenSource token);
std::shared_ptr<const klient> nowyKlient(std::string baza, std::string token);

}  // namespace tarvok

#endif  // TARVOK_CLIENT_H_
