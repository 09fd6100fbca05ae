// SPDX-License-Identifier: Apache-2.0
// Types and constants that every module of tarvok-mcp shares.
//
// An operation that can fail returns a Wynik: the text of the answer, or, when
// `blad` is set, a one-line message written for the agent; one whose value
// is not text returns a Rezultat of that value. Failures travel as values; no
// exception crosses a module border.
#ifndef TARVOK_COMMON_H_
#define TARVOK_COMMON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvok {

// The program version: printed by --version, in serverInfo and the HTTP start line.
inline constexpr const char* wersja = "0.15.7";

// Deployment addresses, fixed at build time (see CMakeLists.txt).
inline constexpr const char* domyslnaKonsola = TARVOK_DEFAULT_CONSOLE_URL;
inline constexpr const char* adresQuickstart = TARVOK_QUICKSTART_URL;
inline constexpr const char* publicznyEndpoint = TARVOK_PUBLIC_ENDPOINT;
inline constexpr const char* adresDokumentacji = TARVOK_DOCS_URL;

struct Wynik {
  std::string tekst;  // the answer, or the message for the agent when blad is set
  bool blad = false;

  static Wynik ok(std::string t) { return {std::move(t), false}; }
  static Wynik porazka(std::string m) { return {std::move(m), true}; }
};

// The result of an operation whose value is not text: the value, or, when
// it failed, the one-line message that says why (for the agent or, at start,
// the operator).
template <class T>
struct Rezultat {
  std::optional<T> wartosc;
  std::string blad;

  explicit operator bool() const { return wartosc.has_value(); }
  const T& operator*() const { return *wartosc; }
  T& operator*() { return *wartosc; }
  const T* operator->() const { return &*wartosc; }
  T* operator->() { return &*wartosc; }

  static Rezultat ok(T v) { return {std::move(v), {}}; }
  static Rezultat porazka(std::string m) { return {std::nullopt, std::move(m)}; }
};

// The decoded "arguments" object of a tools/call: always a JSON object (an
// absent or null "arguments" becomes an empty one). Read it only through
// tekst() and liczba() of client.h, which treat every number as a double.
using Argumenty = nlohmann::json;

// The wall clock in whole Unix seconds.
int64_t terazUnix();

}  // namespace tarvok

#endif  // TARVOK_COMMON_H_
