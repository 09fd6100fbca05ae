// The report renderers: each turns one JSON answer of the tracing service
// into a fixed-width plain-text report for the agent.
//
// A renderer never fails. It decodes the body strictly (answer.h); a body that
// does not decode comes back through ladnie() instead. Row limits of zero or
// less print the header sentence and no rows.
#ifndef TARVOK_REPORTS_H_
#define TARVOK_REPORTS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok {

std::string tabelaSerwisow(std::string_view body);
std::string podsumowaniePrzegladu(std::string_view body, int64_t limitUrl, int64_t limitKomponentow);
std::string tabelaZapytan(std::string_view body, int64_t limit);
std::string tabelaKomponentow(std::string_view body, int64_t limit);
std::string tabelaSladow(std::string_view body, int64_t limit);
std::string tabelaBledow(std::string_view body, int64_t limit);
std::string kartaSladu(std::string_view body);
std::string tabelaPorownania(std::string_view body);
std::string tabelaAlertow(std::string_view body);

}  // namespace tarvok

#endif  // TARVOK_REPORTS_H_
