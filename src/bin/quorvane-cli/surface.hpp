#pragma once
// The command line of quorvane-cli (which calls itself "quorvane"): two global options and nine
// commands, two of them groups. Parsing fixes only shapes: which commands and options exist,
// which values are required and their types; it applies no defaults or limits of its own. Agents
// and scripts run these command lines, so names and refusals stay exactly as they are here.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

inline constexpr const char* PROGRAM = "quorvane";
inline constexpr const char* VERSION = "0.1.0";

using Text = std::optional<std::string>;
using Count = std::optional<uint32_t>;

struct Search {
  std::string query;
  Text path_prefix, lang, repo;
  Count limit;
  bool operator==(const Search&) const = default;
};
struct Fetch {
  Text path;
  Count start_line, end_line;
  Text row_pk;
  bool operator==(const Fetch&) const = default;
};
struct Context {
  std::string question;
  Text repo, path_prefix;
  Count token_budget;
  bool operator==(const Context&) const = default;
};
struct Answer {
  std::string question;
  Text repo, path_prefix;
  bool operator==(const Answer&) const = default;
};
struct Ontology {
  Text subgraph, repo;
  bool operator==(const Ontology&) const = default;
};
struct McpStdio {
  bool operator==(const McpStdio&) const = default;
};
struct Query {
  std::string query;
  Count limit, timeout_ms;
  bool operator==(const Query&) const = default;
};

// The tool arguments of a write or update: a file ("-" for standard input) or JSON text, never
// both; the parser reads neither.
struct Payload {
  Text file, json_args;
  bool operator==(const Payload&) const = default;
};

struct PlanGet {
  Text plan_id, session_id, about, mode, detail;
  Count limit;
  bool operator==(const PlanGet&) const = default;
};
struct PlanWrite {
  Payload payload;
  Text title, plan_id, status, session_id;
  bool operator==(const PlanWrite&) const = default;
};
struct PlanUpdate {
  std::string plan_id;
  Text status;
  std::vector<std::string> steps;  // every --step value in command-line order
  Payload payload;
  bool operator==(const PlanUpdate&) const = default;
};
struct PlanArchive {
  std::string plan_id;
  Text reason;
  bool operator==(const PlanArchive&) const = default;
};
using PlanAction = std::variant<PlanGet, PlanWrite, PlanUpdate, PlanArchive>;

struct ChatGet {
  Text session_id, from_session, about;
  Count recent;
  Text detail;
  bool operator==(const ChatGet&) const = default;
};
struct ChatWrite {
  Payload payload;
  Text title, session_id, status;
  bool operator==(const ChatWrite&) const = default;
};
struct ChatUpdate {
  std::string session_id;
  Text status;
  Payload payload;
  bool operator==(const ChatUpdate&) const = default;
};
struct ChatArchive {
  std::string session_id;
  Text reason;
  bool operator==(const ChatArchive&) const = default;
};
using ChatAction = std::variant<ChatGet, ChatWrite, ChatUpdate, ChatArchive>;

struct Plan {
  PlanAction action;
  bool operator==(const Plan&) const = default;
};
struct Chat {
  ChatAction action;
  bool operator==(const Chat&) const = default;
};

// One variant per command, in the order of the help listing.
using Command = std::variant<Search, Fetch, Context, Answer, Ontology, McpStdio, Query, Plan, Chat>;

struct Cli {
  Text api_url;
  bool json = false;
  Command command;
  bool operator==(const Cli&) const = default;
};

// What one parse ends with: a command to run, or text to print and an exit status (0 for help
// and version, written to standard output; 2 for a refused line, written to standard error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments; argv[0] is the program's path.
ParseOutcome parse(const std::vector<std::string>& argv);

}  // namespace cli
