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

// One request as the service lists it in its trace and failed-request lists.
// The texts point into the Dokument the list was decoded from.
struct zadanie {
  int64_t ID = 0;
  std::string_view TS;
  std::string_view URI;
  int64_t Status = 0;
  double DurationMs = 0;
  int64_t DBCount = 0;
  bool N1 = false;
  bool Profiled = false;
  std::string_view Level;
  std::string_view ErrFile;
  int64_t ErrLine = 0;
  std::string_view ErrMessage;

  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("ts", TS);
    v("uri", URI);
    v("status", Status);
    v("duration_ms", DurationMs);
    v("db_count", DBCount);
    v("n1", N1);
    v("profiled", Profiled);
    v("level", Level);
    v("error_file", ErrFile);
    v("error_line", ErrLine);
    v("error_message", ErrMessage);
  }
};

// Appends the column header of the request rows.
void naglowekZadan(std::string& out);
// Appends one request row: id, duration, status, queries, N+1 mark, URI.
void wierszZadania(std::string& out, const zadanie& z);

std::string tabelaSerwisow(std::string_view body);
std::string podsumowaniePrzegladu(std::string_view body, int64_t limitUrl, int64_t limitKomponentow);
std::string tabelaZapytan(std::string_view body, int64_t limit);
std::string tabelaKomponentow(std::string_view body, int64_t limit);
std::string tabelaSladow(std::string_view body, int64_t limit);
std::string tabelaBledow(std::string_view body, int64_t limit);
std::string kartaSladu(std::string_view body);
std::string tabelaPorownania(std::string_view body);
// Appends one measured row of the comparison, where lower is better.
void wierszPorownania(std::string& out, std::string_view etykieta, std::string_view jednostka,
                      double a, double b);
std::string tabelaAlertow(std::string_view body);

}  // namespace tarvok

#endif  // TARVOK_REPORTS_H_
