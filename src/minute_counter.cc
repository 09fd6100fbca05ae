// SPDX-License-Identifier: Apache-2.0
#include "minute_counter.h"

#include <utility>

namespace tarvok {

namespace {

std::chrono::system_clock::time_point startMinuty(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t);
}

}  // namespace

licznikMinutowy::licznikMinutowy(int64_t limit, Zegar z)
    : okno(startMinuty(z())), naMin(limit), zegar(std::move(z)) {}

licznikMinutowy::decyzja licznikMinutowy::sprawdz(std::string_view klucz, int64_t count) {
  // Declared before the lock so that the old minute's keys are freed after
  // it is released: tens of thousands of them need not hold up other callers.
  std::unordered_map<std::string, int64_t> stare;
  std::lock_guard<std::mutex> l(mu);
  const auto teraz = zegar();
  const auto minuta = startMinuty(teraz);
  if (minuta > okno) {
    okno = minuta;
    // A swap with a fresh map: clear() would keep the bucket array of the
    // busiest minute for good.
    stare.swap(licz);
  }
  const int64_t n = licz[std::string(klucz)] += count;
  const auto doKonca =
      std::chrono::ceil<std::chrono::seconds>(okno + std::chrono::minutes(1) - teraz).count();
  return {naMin >= n, static_cast<int>(std::max<int64_t>(1, doKonca))};
}

licznikMinutowy::zajetosc licznikMinutowy::stan() const {
  std::lock_guard<std::mutex> l(mu);
  return {licz.size(), licz.bucket_count()};
}

std::shared_ptr<licznikMinutowy> nowyLicznik(int64_t naMin, licznikMinutowy::Zegar zegar) {
  return std::make_shared<licznikMinutowy>(naMin, std::move(zegar));
}

}  // namespace tarvok
