// SPDX-License-Identifier: Apache-2.0
// Every report renderer and ladnie on arbitrary bodies and limits. The first
// eight bytes choose the limits; the rest is the body. A renderer must never
// crash, and what it returns must be safe to send (valid after the writer's
// UTF-8 repair, which the transport applies).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "reports/domains_report.h"
#include "reports/pretty.h"
#include "reports/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t a = 0, b = 0;
  if (size >= 8) {
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    data += 8;
    size -= 8;
  }
  // Keep limits within what a tool could ask for without making runs slow.
  const int64_t la = a % 100000, lb = b % 100000;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string outputs[] = {
      tarvok::ladnie(body),
      tarvok::tabelaSerwisow(body),
      tarvok::podsumowaniePrzegladu(body, la, lb),
      tarvok::tabelaZapytan(body, la),
      tarvok::tabelaKomponentow(body, la),
      tarvok::tabelaSladow(body, la),
      tarvok::tabelaBledow(body, la),
      tarvok::kartaSladu(body),
      tarvok::tabelaPorownania(body),
      tarvok::tabelaAlertow(body),
      tarvok::tabelaDomen(body, la),
  };
  // ladnie's cap: valid JSON never yields more than the notice, 60,000 bytes
  // and the tail; anything else comes back unchanged.
  if (outputs[0].size() > 60095 && outputs[0] != body) std::abort();
  return 0;
}
