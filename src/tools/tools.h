// SPDX-License-Identifier: Apache-2.0
// The cloud tool set: eleven tools over the console API, shared by cloud
// mode and HTTP mode. Each tool turns its arguments into one console request
// and a renderer from reports.h (toolset.h).
#ifndef TARVOK_TOOLS_H_
#define TARVOK_TOOLS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "mcp/plan.h"
#include "mcp/protocol.h"
#include "tools/toolset.h"

namespace tarvok {

// The site_id argument, or the message that sends the agent to tarvok_sites.
StatusOr<std::string> idSerwisu(const Arguments& a);

// from and to for the last window_minutes (defaultMinutes when absent, 0 or
// less), ending now.
Query zakresOkna(const Arguments& a, int64_t defaultMinutes);

// The eleven tools, in list order; built once.
const std::vector<toolSpec>& cloudTools();

// The same without the tools that change anything (the zapis flag): what the
// demo account may list and call.
const std::vector<toolSpec>& demoTools();

// The start of cloud mode: the tools and the console client for the token.
// An empty token is a setting that cannot be used (invalid argument); the
// caller shows the message and ends with status 2.
StatusOr<Toolset> startCloud(std::string_view url, std::string_view token);

}  // namespace tarvok

#endif  // TARVOK_TOOLS_H_
