// SPDX-License-Identifier: Apache-2.0
// The argument readers on arbitrary JSON objects: text and liczba must
// never throw or crash, whatever JSON type or text an agent sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/arguments.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(tarvok::fixUtf8(text), nullptr, false);
  if (args.is_discarded()) return 0;
  for (const char* name : {"site_id", "window_minutes", "limit", "x", ""}) {
    const std::string t = tarvok::tekst(args, name, "default");
    if (t.empty()) std::abort();  // an empty result must become the default
    (void)tarvok::liczba(args, name, -7);
  }
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      (void)tarvok::tekst(args, key, "d");
      (void)tarvok::liczba(args, key, 0);
    }
  }
  return 0;
}
