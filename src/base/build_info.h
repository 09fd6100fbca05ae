// SPDX-License-Identifier: Apache-2.0
// What the build fixes: the program version and the deployment addresses
// (CMakeLists.txt sets them; the defaults are reserved example hosts).
#ifndef TARVOK_BASE_BUILD_INFO_H_
#define TARVOK_BASE_BUILD_INFO_H_

namespace tarvok {

// The program version: printed by --version, in serverInfo and the HTTP start line.
inline constexpr const char* wersja = "0.15.7";

// Deployment addresses, fixed at build time (see CMakeLists.txt).
inline constexpr const char* kDefaultConsole = TARVOK_DEFAULT_CONSOLE_URL;
inline constexpr const char* kQuickstartUrl = TARVOK_QUICKSTART_URL;
inline constexpr const char* kPublicEndpoint = TARVOK_PUBLIC_ENDPOINT;
inline constexpr const char* kDocsUrl = TARVOK_DOCS_URL;

}  // namespace tarvok

#endif  // TARVOK_BASE_BUILD_INFO_H_
