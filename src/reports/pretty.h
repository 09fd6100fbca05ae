// SPDX-License-Identifier: Apache-2.0
// A raw reply of the tracing service as the agent sees it when no report
// can be made of it: indented JSON, keys sorted, every number as a double,
// capped at 60,000 bytes with a notice. A body that is not JSON comes back
// unchanged. Never fails.
#ifndef TARVOK_PRETTY_H_
#define TARVOK_PRETTY_H_

#include <string>
#include <string_view>

namespace tarvok {

std::string ladnie(std::string_view body);

}  // namespace tarvok

#endif  // TARVOK_PRETTY_H_
