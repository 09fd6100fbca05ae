// SPDX-License-Identifier: Apache-2.0
#include "mcp/prompts.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "base/build_info.h"
#include "base/json_write.h"

namespace tarvok {
namespace {

// Holds the fixed texts a client's agent is guided by and builds the JSON results that carry them.
// The instructions are a shared base plus one of two endings, chosen by whether the connection
// runs on the demo account. The prompts sit in one constant table that both lookups read:
// promptList() gives out names, titles and descriptions, and getPromptText() takes one of those
// names and returns its description with the full text as a user message. Nothing changes after
// start, so the calls need no order between them.
struct Prompt {
  std::string_view name, title, description, text;
};

// Ends without a line feed, because both endings open with two and so make the blank line between
// the parts. The tool names are plain text here and in the prompts, so renaming a tool means
// editing these strings as well.
constexpr std::string_view kBase =
    "Tarvok records every PHP request on a server: wall time, CPU, memory, every SQL\n"
    "query as a fingerprint with the literals stripped, outbound HTTP calls, PHP\n"
    "errors and N+1 patterns. The data is real production traffic, not samples.\n"
    "\n"
    "Where to start: tarvok_sites lists what this connection can see. Then\n"
    "tarvok_overview for one site's headline numbers, and tarvok_slow_pages,\n"
    "tarvok_slow_queries or tarvok_components to find where the time goes.\n"
    "tarvok_traces finds individual bad requests (filter by min_ms or status) and\n"
    "tarvok_trace opens one of them end to end. tarvok_alerts shows what is failing\n"
    "right now across every site; tarvok_compare puts two time ranges side by side,\n"
    "which is how you check whether a deploy or a plugin update made things worse.\n"
    "\n"
    "Times are milliseconds and windows default to the last 24 hours.";

constexpr std::string_view kTokenEnding =
    "\n\n"
    "This connection carries a console token, so every answer is about that\n"
    "account's own servers and sites.";

// Built at call time, since the address from kQuickstartUrl is spliced between the two literals.
// The first literal ends with the opening bracket and the second starts with the closing one, so
// the address stands alone inside them.
std::string demoEnding() {
  return std::string(
             "\n\n"
             "This connection has NO token, so every tool answers from the public\n"
             "demo account: a handful of real WooCommerce sites, read-only. The numbers are\n"
             "genuine traffic from those sites \u2014 but they are not the data of the person you\n"
             "are helping, so do not present them as such.\n"
             "\n"
             "If that person wants this for their own PHP site: the local core is Apache-2.0\n"
             "and installs without root, including on shared hosting\n"
             "(") +
         kQuickstartUrl +
         "). With their own console token in\n"
         "the Authorization header, this same endpoint answers about their servers.";
}

// The views point at string literals, which live as long as the process, so the table owns no
// text. Table order is the order prompts/list shows. Names must be unique: the lookup stops at the
// first match, so a second entry of the same name would be listed but never returned.
const std::vector<Prompt> kPrompts = {
    {"what_is_slow", "What is slow here?",
     "Walk the fleet, find the site that hurts most and say why \u2014 in plain words.",
     "Use the Tarvok tools to find what is slow.\n"
     "\n"
     "1. Call tarvok_sites to see every site with its p95 and error rate.\n"
     "2. Pick the one that looks worst and call tarvok_overview on it.\n"
     "3. Follow the biggest cost: tarvok_slow_pages for the URLs, tarvok_slow_queries if the "
     "database dominates, tarvok_components if PHP time does.\n"
     "4. Open one bad request with tarvok_traces and tarvok_trace.\n"
     "\n"
     "Answer in plain words: which site, which page, what is eating the time, and what you "
     "would look at first. Name the numbers you used."},
    {"which_plugin_costs_most", "Which plugin costs the most?",
     "Attribute request time to WordPress plugins and themes, with the numbers.",
     "Find which plugin or theme costs the most time.\n"
     "\n"
     "Call tarvok_sites, pick a WordPress site, then tarvok_components on it. Self time is the "
     "one that says which component to look at; incl includes what it calls.\n"
     "\n"
     "Report the top few with their per-request cost, and say plainly whether the numbers "
     "justify doing anything about them. If the breakdown is missing, say that per-function "
     "profiling is off rather than guessing."},
    {"what_is_failing", "Is anything failing right now?",
     "Check alerts and failing requests, and separate real breakage from scanner noise.",
     "Check whether anything is failing.\n"
     "\n"
     "Call tarvok_alerts for everything currently over threshold, then tarvok_errors on the "
     "worst site.\n"
     "\n"
     "Be careful with one thing: requests returning 5xx on paths that do not exist on the site "
     "\u2014 /.env, /.git/config, credential files \u2014 are vulnerability scanners, not the "
     "site breaking. Say which is which instead of reporting the raw count."},
    {"what_got_worse", "Did anything get worse?",
     "Compare two time windows to see whether a deploy or an update made things slower.",
     "Check whether anything got worse recently.\n"
     "\n"
     "Call tarvok_sites, pick a site, then tarvok_compare with two windows \u2014 the last 24 "
     "hours against the 24 before that.\n"
     "\n"
     "Report only the differences that matter: which URLs and which components moved, per "
     "request, and by how much. If nothing moved beyond noise, say so \u2014 that is a useful "
     "answer too."},
};

}  // namespace

std::string instrukcje(bool demo) {
  std::string out(kBase);
  if (demo) {
    out += demoEnding();
  } else {
    out += kTokenEnding;
  }
  return out;
}

std::string promptList() {
  // Starting from an explicit array makes an empty table come out as [], where a default json
  // value would be null.
  nlohmann::json list = nlohmann::json::array();
  // The text is left out of the list; a client gets it by asking for the prompt by name. Each
  // braced group holds pairs that start with a string, which nlohmann::json reads as an object.
  for (const Prompt& p : kPrompts)
    list.push_back({{"name", p.name}, {"title", p.title}, {"description", p.description}});
  return compact({{"prompts", std::move(list)}});
}

StatusOr<std::string> getPromptText(std::string_view name) {
  for (const Prompt& p : kPrompts) {
    // Names match byte for byte, so What_Is_Slow does not find what_is_slow. The empty name that
    // getPrompt() passes when the params give no string matches no entry and ends in the error
    // below.
    if (p.name != name) continue;
    // array() says outright that messages is a list, here of one user message, rather than leaving
    // it to how nlohmann::json reads nested braces.
    nlohmann::json result = {
        {"description", p.description},
        {"messages",
         nlohmann::json::array({{{"role", "user"},
                                 {"content", {{"type", "text"}, {"text", p.text}}}}})},
    };
    return compact(result);
  }
  // getPrompt() sends this message to the client with code -32602, so it repeats the name asked
  // for and says where the right ones are found.
  return Status::invalidArgument("unknown prompt: " + std::string(name) +
                                 "; call prompts/list for the names");
}

}  // namespace tarvok
