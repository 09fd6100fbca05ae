// SPDX-License-Identifier: Apache-2.0
#include "client.h"

#include <curl/curl.h>

#include <optional>
#include <utility>

#include "transfer.h"

namespace tarvok {
namespace {

// One handle per thread. Its connection cache outlives each request (reset
// keeps it), so every klient used on a thread shares that thread's
// connections to the service.
class Handle {
 public:
  Handle() {
    curlGlobalInit();
    h_ = curl_easy_init();
  }
  ~Handle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
};

CURL* threadHandle() {
  thread_local Handle handle;
  return handle.get();
}

}  // namespace

klient::klient(std::string baza, TokenSource token, std::chrono::milliseconds limit)
    : base_(std::move(baza)), token_(std::move(token)), limit_(limit) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

StatusOr<std::string> klient::zapytaj(std::string_view method, std::string_view path,
                                      const Query& query, const std::string* body) const {
  ConsoleRequest p{std::string(method), std::string(path), query, std::nullopt};
  if (body != nullptr) p.body = *body;
  return zapytaj(p);
}

StatusOr<std::string> klient::zapytaj(const ConsoleRequest& p) const {
  CURL* h = threadHandle();
  if (h == nullptr) return Status::internal("cannot reach " + base_ + ": out of memory");
  CurlTransfer w;
  if (Status ready = w.prepare(h, {base_, token(), limit_}, p); !ready.ok()) return ready;
  const CURLcode rc = curl_easy_perform(h);
  StatusOr<std::string> out = w.result(h, rc);
  // Forget this request's options (they point into w) but keep the
  // connections for the next one.
  curl_easy_reset(h);
  return out;
}


std::shared_ptr<const klient> nowyKlientZTokenem(std::string baza, klient::TokenSource token) {
  return std::make_shared<const klient>(std::move(baza), std::move(token));
}

std::shared_ptr<const klient> nowyKlient(std::string baza, std::string token) {
  return nowyKlientZTokenem(std::move(baza), [token = std::move(token)] { return token; });
}

}  // namespace tarvok
