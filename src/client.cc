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

klient::klient(std::string baza, ZrodloTokenu token, std::chrono::milliseconds limit)
    : baza_(std::move(baza)), token_(std::move(token)), limit_(limit) {
  while (!baza_.empty() && baza_.back() == '/') baza_.pop_back();
}

StatusOr<std::string> klient::zapytaj(std::string_view metoda, std::string_view sciezka,
                                      const Zapytanie& query, const std::string* body) const {
  Prosba p{std::string(metoda), std::string(sciezka), query, std::nullopt};
  if (body != nullptr) p.body = *body;
  return zapytaj(p);
}

StatusOr<std::string> klient::zapytaj(const Prosba& p) const {
  CURL* h = threadHandle();
  if (h == nullptr) return Status::internal("cannot reach " + baza_ + ": out of memory");
  Wymiana w;
  if (Status ready = w.przygotuj(h, {baza_, token(), limit_}, p); !ready.ok()) return ready;
  const CURLcode rc = curl_easy_perform(h);
  StatusOr<std::string> out = w.wynik(h, rc);
  // Forget this request's options (they point into w) but keep the
  // connections for the next one.
  curl_easy_reset(h);
  return out;
}


std::shared_ptr<const klient> nowyKlientZTokenem(std::string baza, klient::ZrodloTokenu token) {
  return std::make_shared<const klient>(std::move(baza), std::move(token));
}

std::shared_ptr<const klient> nowyKlient(std::string baza, std::string token) {
  return nowyKlientZTokenem(std::move(baza), [token = std::move(token)] { return token; });
}

}  // namespace tarvok
