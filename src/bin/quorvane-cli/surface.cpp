/*
 * Turns the process arguments into a typed command, or into the text and status that answer them
 * directly. parse scans the arguments first, because the choice between short and long help must
 * be known before a Surface is built; the Surface then declares the options, the CLI11 parse fills
 * its storage, and record copies the values into a Cli. Parser exceptions end in help, version
 * text or a refusal, each based on the chain of commands reached so far. The options write into
 * the Surface's own members, so it has to stay in place and outlive the parse and the copy.
 */
#include "bin/quorvane-cli/surface.hpp"

#include <CLI/CLI.hpp>

#include <deque>
#include <map>

#include "util/utf8.hpp"

namespace cli {

namespace {

constexpr const char* ABOUT =
    "Quorvane from the command line — for AI agents and scripts without MCP support. Requires the Quorvane "
    "editor extension to be signed in on this machine.";

// A help text with its long form, shown for --help where there is one.
struct Help {
  const char* brief = nullptr;
  // Null when there is no long form; the brief one then serves for --help too.
  const char* full = nullptr;
};

// Completes the sentence that the validator builds from a bad value.
constexpr const char* COUNT_TYPE = "a decimal number from 0 to 4294967295";

// An unsigned 32-bit decimal: digits only, no sign, no base prefix.
std::optional<uint32_t> parse_count(const std::string& s) {
  // Ten digits are enough for the largest value and keep the sum below far from overflowing 64
  // bits. The length is counted before leading zeros are considered, so 0000000007 is 7 but
  // 00000000007 is refused.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967295 passes, 4294967296 does not.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// One command's options by id, with the storage they parse into.
struct Cmd {
  // Null until Surface::command sets it, which therefore has to precede the declaration of
  // options.
  CLI::App* app = nullptr;
  std::map<std::string, CLI::Option*> opts;
  // Points into the Surface's arena, so a Cmd is of no use after its Surface is gone.
  std::map<std::string, std::string*> values;
  // The repeatable --step collects here and has no entry in values, so text must not be asked for
  // "steps".
  std::vector<std::string> steps;

  // Tells an option that was not given from one given an empty value: the first is absent, the
  // second an empty text. An id the command never declared is absent as well.
  Text text(const std::string& id) const {
    auto it = opts.find(id);
    if (it == opts.end() || it->second->count() == 0) return std::nullopt;
    return *values.at(id);
  }
  // For positionals only: the parser has made sure that they were given. An id that was never
  // declared throws.
  std::string required(const std::string& id) const { return *values.at(id); }
  // The validator has accepted the text during the parse, so after a successful parse an absent
  // count means that the option was not given.
  Count count(const std::string& id) const {
    auto t = text(id);
    return t ? parse_count(*t) : std::nullopt;
  }
  // Both parts may be absent, since neither option is required by the parser.
  Payload payload() const { return Payload{text("file"), text("json_args")}; }
};

// The declared command line and the storage behind it, for one parse. The library keeps references
// to api_url_value, json_value, help_names, the steps lists and the arena's strings, so an
// instance must not be copied or moved once built.
class Surface {
 public:
  // The flag has to be set before define runs, because help texts are chosen while the options are
  // declared and do not change later.
  explicit Surface(bool full) : full_(full), root_(ABOUT, PROGRAM) { define(); }

  CLI::App& root() { return root_; }
  // The option objects are kept beside their values, because only their count shows whether the
  // user gave them.
  CLI::Option* api_url = nullptr;
  CLI::Option* json = nullptr;
  std::string api_url_value;
  bool json_value = false;
  // The words after the help command, looked up by help_command instead of by the parser.
  std::vector<std::string> help_names;
  Cmd search, fetch, context, answer, ontology, mcp_stdio, query, plan, chat, help;
  Cmd plan_get, plan_write, plan_update, plan_archive, chat_get, chat_write, chat_update, chat_archive;

 private:
  // Null when there is no text at all, which the option helpers turn into an empty description.
  const char* pick(Help h) const { return full_ && h.full ? h.full : h.brief; }

  void command(Cmd& c, CLI::App* parent, const char* name, Help about) {
    c.app = parent->add_subcommand(name, pick(about));
    // Options that a command does not know are passed up to its parent, so --json and --api-url
    // also work after the command name, as in "plan get --json".
    c.app->fallthrough();
  }

  std::string* storage(Cmd& c, const std::string& id) {
    // A deque keeps its elements in place as it grows; in a vector the addresses already given to
    // the library and to values would go stale.
    std::string* s = &arena_.emplace_back();
    c.values[id] = s;
    return s;
  }

  void positional(Cmd& c, const char* id, const char* value_name, Help help = {}) {
    // A name without dashes declares a positional in CLI11, so the value name shown in the help is
    // also the option's name.
    auto* o = c.app->add_option(value_name, *storage(c, id), pick(help) ? pick(help) : "");
    // The type label is cleared because the value name already says what is expected.
    o->required()->type_name("");
    c.opts[id] = o;
  }

  CLI::Option* text(Cmd& c, const char* name, const char* id, const char* value_name, Help help = {}) {
    auto* o = c.app->add_option(std::string("--") + name, *storage(c, id), pick(help) ? pick(help) : "");
    // Giving the option twice is an error rather than a silent choice between the values.
    o->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Recorded under the id with underscores, which is what record asks for, not under the name
    // with dashes.
    c.opts[id] = o;
    return o;
  }

  void count(Cmd& c, const char* name, const char* id, const char* value_name, Help help = {}) {
    // The value is stored as text and only checked here, so a bad number fails during the parse,
    // with the usage of its command. An empty return means that the value is accepted.
    text(c, name, id, value_name, help)->check(CLI::Validator(
        [](std::string& v) -> std::string {
          if (parse_count(v)) return {};
          return "'" + utf8::lossy(v) + "' is not " + COUNT_TYPE;
        },
        "", "count"));
  }

  void payload(Cmd& c) {
    auto* file = text(c, "file", "file", "PATH", {"Path to a JSON file holding the tool arguments, or `-` to read stdin"});
    auto* args = text(c, "json-args", "json_args", "JSON", {"The tool arguments as a JSON string, for short payloads and scripts"});
    // The two sources cannot be combined in one call; leaving both out is not an error at this
    // stage.
    args->excludes(file);
  }

  void define();

  bool full_;
  CLI::App root_;
  std::deque<std::string> arena_;
};

// Declares the whole command line. A command must be declared before its options, and a group such
// as plan before its members, because each step uses the app pointer set by the earlier one. An id
// passed here must be spelled the same in record: a misspelt option reads as never given, and a
// misspelt positional throws.
void Surface::define() {
  root_.set_version_flag("-V,--version", std::string(PROGRAM) + " " + VERSION);
  // Exactly one command is needed; a parse without one ends in the RequiredError handler of parse.
  root_.require_subcommand(1);
  api_url = root_.add_option("--api-url", api_url_value,
                             "Override the gateway URL read from the extension's connection. Env: QUORVANE_API_URL");
  api_url->type_name("API_URL")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  json = root_.add_flag("--json", json_value, "Print the raw tool result as JSON instead of formatted text");
  json->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  command(search, &root_, "search", {"Search the codebase for exact text, symbols, or identifiers"});
  positional(search, "query", "QUERY");
  text(search, "path-prefix", "path_prefix", "PATH_PREFIX", {"Restrict to paths starting with this prefix"});
  text(search, "lang", "lang", "LANG", {"Restrict to a language, e.g. python, typescript"});
  text(search, "repo", "repo", "REPO", {"Restrict to one repository, by name or id"});
  count(search, "limit", "limit", "LIMIT", {"Max files to return (server default 5, max 25)"});

  command(fetch, &root_, "fetch", {"Read a file span, or a symbol by its row_pk from a search result"});
  text(fetch, "path", "path", "PATH", {"Repo-relative file path (use with --start-line/--end-line)"});
  // Only the number's form is checked; how the start and end lines relate is not examined here.
  count(fetch, "start-line", "start_line", "START_LINE");
  count(fetch, "end-line", "end_line", "END_LINE");
  text(fetch, "row-pk", "row_pk", "ROW_PK", {"A row_pk returned by `search`, as an alternative to --path"});

  command(context, &root_, "context",
          {"One-call raw context: matching source lines for a plain-language question, ranked and trimmed to a "
           "token budget server-side"});
  positional(context, "question", "QUESTION");
  text(context, "repo", "repo", "REPO");
  text(context, "path-prefix", "path_prefix", "PATH_PREFIX");
  count(context, "token-budget", "token_budget", "TOKEN_BUDGET",
        {"Approximate token ceiling for the returned block (server default 900, max 4000)"});

  command(answer, &root_, "answer", {"One-call finished, cited answer to a plain-language question"});
  positional(answer, "question", "QUESTION");
  text(answer, "repo", "repo", "REPO");
  text(answer, "path-prefix", "path_prefix", "PATH_PREFIX");

  command(ontology, &root_, "ontology", {"Describe the graph's node/edge ontology. Call this first, once"});
  text(ontology, "subgraph", "subgraph", "SUBGRAPH",
       {"Which subgraph: code (default), plans, chat, or all",
        "Which subgraph: code (default), plans, chat, or all.\n\nThey are described separately so a session pays "
        "only for the vocabulary it uses; `all` is roughly three times the size of one."});
  text(ontology, "repo", "repo", "REPO",
       {"Include live row counts for this repository, by name or id. Code subgraph only: the memory subgraphs are "
        "not partitioned by repository"});

  command(mcp_stdio, &root_, "mcp-stdio",
          {"Serve Quorvane to a local AI agent over the MCP stdio transport",
           "Serve Quorvane to a local AI agent over the MCP stdio transport.\n\nAgents spawn this as a child "
           "process, so it inherits their working directory and can tell the server which repo the agent is "
           "actually in (see bridge). Not meant to be run by hand: it speaks JSON-RPC on stdin/stdout."});

  command(query, &root_, "query", {"Run a read-only Cypher query over the code graph"});
  positional(query, "query", "QUERY", {"Cypher. Must filter on n.org_id = $org_id"});
  count(query, "limit", "limit", "LIMIT");
  count(query, "timeout-ms", "timeout_ms", "TIMEOUT_MS");

  command(plan, &root_, "plan",
          {"Implementation plans: read, write, update and archive them",
           "Implementation plans: read, write, update and archive them.\n\nPlans live in their own subgraph, "
           "disconnected from the code graph, so nothing here can touch your source. Start with `quorvane plan get`."});
  // The group does nothing by itself, and record relies on one of its members having been parsed.
  plan.app->require_subcommand(1);
  command(plan_get, plan.app, "get",
          {"List the plans you are supposed to be working on (draft + active)",
           "List the plans you are supposed to be working on (draft + active).\n\nFinished plans are excluded on "
           "purpose: a completed plan in an agent's context is re-read on every turn. Ask for them with --mode "
           "reference, which returns them compressed to what generalises."});
  text(plan_get, "plan-id", "plan_id", "PLAN_ID", {"One plan, in full, by id"});
  text(plan_get, "session-id", "session_id", "SESSION_ID",
       {"Only the plans this session created or last touched",
        "Only the plans this session created or last touched.\n\nOmit it for every plan, which is the right "
        "default: a plan is in the graph precisely because it outlives the session that wrote it."});
  text(plan_get, "about", "about", "ABOUT", {"Free text matched against title, summary, goal and tags"});
  text(plan_get, "mode", "mode", "MODE", {"working (default) | reference | all"});
  text(plan_get, "detail", "detail", "DETAIL", {"summary | full"});
  count(plan_get, "limit", "limit", "LIMIT");

  command(plan_write, plan.app, "write", {"Write a plan from JSON (see --file / --json-args)"});
  payload(plan_write);
  text(plan_write, "title", "title", "TITLE", {"Sets or overrides the plan's title"});
  text(plan_write, "plan-id", "plan_id", "PLAN_ID", {"Sets or overrides the plan's id"});
  text(plan_write, "status", "status", "STATUS", {"Sets or overrides the plan's status"});
  text(plan_write, "session-id", "session_id", "SESSION_ID",
       {"The agent session writing this, so a later read can ask for just this session's plans"});

  command(plan_update, plan.app, "update", {"Update a plan: mark steps done, record a checkpoint, close it out"});
  positional(plan_update, "plan_id", "PLAN_ID", {"The plan to update"});
  text(plan_update, "status", "status", "STATUS", {"New plan status, e.g. implemented"});
  // Declared by hand instead of through text, because it fills a list rather than a single string.
  plan_update.opts["steps"] = plan_update.app->add_option("--step", plan_update.steps, "Mark one step: --step wire-limits=done. Repeatable");
  // One value for each --step and all of them kept: in "--step a=done P1" the word P1 is left over
  // for PLAN_ID instead of being taken as a second step. The ID=STATUS form is only a label here.
  plan_update.opts["steps"]->type_name("ID=STATUS")->expected(1)->take_all();
  payload(plan_update);

  command(plan_archive, plan.app, "archive", {"Archive a plan. Never deletes it; only its status changes"});
  positional(plan_archive, "plan_id", "PLAN_ID");
  text(plan_archive, "reason", "reason", "REASON", {"Why it is being set aside. Strongly recommended"});

  command(chat, &root_, "chat",
          {"Chat context: what you have already told an agent, kept across sessions",
           "Chat context: what you have already told an agent, kept across sessions.\n\nPreferences, constraints, "
           "decisions, and the approaches you accepted or rejected. Its own subgraph, disconnected from code and "
           "from plans."});
  // As with plan, record depends on one member of the group having been parsed.
  chat.app->require_subcommand(1);
  command(chat_get, chat.app, "get",
          {"What you have already told an agent: preferences, constraints, recent sessions. With no flags this is "
           "the whole point of the subgraph"});
  text(chat_get, "session-id", "session_id", "SESSION_ID", {"One session, in full, by id"});
  text(chat_get, "from-session", "from_session", "FROM_SESSION",
       {"Narrow the conclusions to one session, while still returning the person's preferences and constraints, "
        "which always apply"});
  text(chat_get, "about", "about", "ABOUT", {"Free text. Use it to check whether an approach was already rejected"});
  count(chat_get, "recent", "recent", "RECENT", {"How many recent sessions to list"});
  text(chat_get, "detail", "detail", "DETAIL", {"summary | full"});

  command(chat_write, chat.app, "write", {"Record what a session concluded, from JSON (see --file / --json-args)"});
  payload(chat_write);
  text(chat_write, "title", "title", "TITLE");
  text(chat_write, "session-id", "session_id", "SESSION_ID");
  text(chat_write, "status", "status", "STATUS");

  command(chat_update, chat.app, "update", {"Add to a recorded session, or close it out"});
  positional(chat_update, "session_id", "SESSION_ID");
  text(chat_update, "status", "status", "STATUS");
  payload(chat_update);

  command(chat_archive, chat.app, "archive", {"Archive a session. Never deletes it"});
  positional(chat_archive, "session_id", "SESSION_ID");
  text(chat_archive, "reason", "reason", "REASON");

  command(help, &root_, "help", {"Print this message or the help of the given subcommand(s)"});
  // Takes a list of words, possibly empty, so that "help plan get" can name a nested command.
  help.app->add_option("COMMAND", help_names, "")->type_name("");
}

// The deepest command that the parse reached, from the root down.
std::vector<CLI::App*> chain_of(CLI::App& root) {
  // The root is the first element, so callers can take back() without a check.
  std::vector<CLI::App*> chain{&root};
  for (;;) {
    // Without a filter this returns only the commands that were parsed. A level accepts one, so
    // the first is the one to follow. After a failed parse the walk ends at the command where the
    // parse stopped.
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

std::string path_of(const std::vector<CLI::App*>& chain) {
  std::string out = PROGRAM;
  // Starts at 1 because the root is already covered by PROGRAM: root, plan and get give the
  // program name followed by "plan get".
  for (size_t i = 1; i < chain.size(); ++i) out += " " + chain[i]->get_name();
  return out;
}

std::string help_of(const std::vector<CLI::App*>& chain) {
  // The library adds the command's own name, so only its parents are passed: for "plan get" that
  // is the program name and "plan". The root gets an empty text.
  return chain.back()->help(chain.size() > 1 ? path_of({chain.begin(), chain.end() - 1}) : "");
}

std::string usage_of(const std::vector<CLI::App*>& chain) {
  // A formatter of its own yields the usage line alone, without the option list that the full help
  // has.
  CLI::Formatter f;
  std::string u = f.make_usage(chain.back(), path_of(chain));
  while (!u.empty() && (u.front() == '\n')) u.erase(u.begin());
  return u;
}

ParseOutcome refused(const std::vector<CLI::App*>& chain, const std::string& reason) {
  ParseOutcome r;
  // Status 2 marks a command line that was not understood; a command that ran and failed ends with
  // 1 in the driver.
  r.status = 2;
  // The usage belongs to the deepest command in the chain, so a mistake in "plan get" shows how
  // that command is written, not the whole program.
  r.err = "error: " + reason + "\n\n" + usage_of(chain) + "\nFor more information, try '--help'.\n";
  return r;
}

std::string command_list(CLI::App* app) {
  std::string out;
  // With a filter the call covers the declared commands, not just the parsed ones; this filter
  // accepts them all.
  for (const auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    out += out.empty() ? "" : ", ";
    out += sub->get_name();
  }
  return out;
}

// The help of the commands named after `help`, or an error for a name that is none.
ParseOutcome help_command(Surface& s, const std::vector<std::string>& names) {
  // Grows by one command for each known word. With no words it stays at the root, and the general
  // help is printed.
  std::vector<CLI::App*> chain{&s.root()};
  for (const auto& n : names) {
    CLI::App* next = nullptr;
    try {
      // An unknown name is reported by an exception, which is swallowed so that it meets the same
      // null test below.
      next = chain.back()->get_subcommand(n);
    } catch (const CLI::OptionNotFound&) {
    }
    // The chain still ends at the last good command, so "help plan foo" is refused with the usage
    // of plan. The help command itself is not accepted as a topic.
    if (!next || n == "help") return refused(chain, "unrecognized subcommand '" + utf8::lossy(n) + "'");
    chain.push_back(next);
  }
  ParseOutcome r;
  r.out = help_of(chain);
  return r;
}

// Copies the parsed values out of the Surface, which ends with parse. Call it only after a
// successful parse whose command is not help: the final branches take what is left without testing
// for it.
Cli record(Surface& s) {
  Cli cli;
  // Tested by count, so an explicitly empty --api-url is passed on as an empty text instead of
  // being dropped.
  if (s.api_url->count()) cli.api_url = s.api_url_value;
  cli.json = s.json->count() > 0;
  auto on = [](const Cmd& c) { return c.app->parsed(); };
  if (on(s.search)) {
    const Cmd& c = s.search;
    // The values are given by position and several have the same type, so their order must follow
    // the struct's fields; swapped ones would still compile.
    cli.command = Search{c.required("query"), c.text("path_prefix"), c.text("lang"), c.text("repo"), c.count("limit")};
  } else if (on(s.fetch)) {
    const Cmd& c = s.fetch;
    // Neither --path nor --row-pk is demanded by the parser, so all four values may be absent.
    cli.command = Fetch{c.text("path"), c.count("start_line"), c.count("end_line"), c.text("row_pk")};
  } else if (on(s.context)) {
    const Cmd& c = s.context;
    cli.command = Context{c.required("question"), c.text("repo"), c.text("path_prefix"), c.count("token_budget")};
  } else if (on(s.answer)) {
    const Cmd& c = s.answer;
    cli.command = Answer{c.required("question"), c.text("repo"), c.text("path_prefix")};
  } else if (on(s.ontology)) {
    cli.command = Ontology{s.ontology.text("subgraph"), s.ontology.text("repo")};
  } else if (on(s.mcp_stdio)) {
    cli.command = McpStdio{};
  } else if (on(s.query)) {
    const Cmd& c = s.query;
    cli.command = Query{c.required("query"), c.count("limit"), c.count("timeout_ms")};
  } else if (on(s.plan)) {
    if (on(s.plan_get)) {
      const Cmd& c = s.plan_get;
      cli.command = Plan{PlanGet{c.text("plan_id"), c.text("session_id"), c.text("about"), c.text("mode"),
                                 c.text("detail"), c.count("limit")}};
    } else if (on(s.plan_write)) {
      const Cmd& c = s.plan_write;
      cli.command = Plan{PlanWrite{c.payload(), c.text("title"), c.text("plan_id"), c.text("status"), c.text("session_id")}};
    } else if (on(s.plan_update)) {
      const Cmd& c = s.plan_update;
      cli.command = Plan{PlanUpdate{c.required("plan_id"), c.text("status"), c.steps, c.payload()}};
    } else {
      // Archive is the only member left: the group requires a subcommand, and the other three were
      // tested above.
      const Cmd& c = s.plan_archive;
      cli.command = Plan{PlanArchive{c.required("plan_id"), c.text("reason")}};
    }
  } else {
    // Chat is the only command left, because parse answers help before it calls record.
    if (on(s.chat_get)) {
      const Cmd& c = s.chat_get;
      cli.command = Chat{ChatGet{c.text("session_id"), c.text("from_session"), c.text("about"), c.count("recent"),
                                 c.text("detail")}};
    } else if (on(s.chat_write)) {
      const Cmd& c = s.chat_write;
      cli.command = Chat{ChatWrite{c.payload(), c.text("title"), c.text("session_id"), c.text("status")}};
    } else if (on(s.chat_update)) {
      const Cmd& c = s.chat_update;
      cli.command = Chat{ChatUpdate{c.required("session_id"), c.text("status"), c.payload()}};
    } else {
      // The last member of the group, reached without a test for the same reason as in plan.
      const Cmd& c = s.chat_archive;
      cli.command = Chat{ChatArchive{c.required("session_id"), c.text("reason")}};
    }
  }
  return cli;
}

}  // namespace

// Works in two passes: first over the raw words, to check their encoding, notice --help and split
// empty values, then through the library. The outcome holds either a command to run or the texts
// and status to finish with.
ParseOutcome parse(const std::vector<std::string>& argv_in) {
  std::vector<std::string> args;
  bool full = false;
  bool operands = false;
  // Starts after the program's own name, so the index in the encoding message is the position of
  // the user's argument.
  for (size_t i = 1; i < argv_in.size(); ++i) {
    const std::string& a = argv_in[i];
    if (!utf8::valid(a)) {
      // The normal Surface does not exist yet; this one serves only to produce the usage text.
      Surface s(false);
      return refused({&s.root()}, "invalid UTF-8 in argument " + std::to_string(i) + " ('" + utf8::lossy(a) + "')");
    }
    // Words after a bare "--" are operands and are passed on untouched, even if they look like
    // --help or end in "=".
    if (!operands && a == "--") operands = true;
    // Only the long spelling selects the long help texts; -h gets the brief ones.
    if (!operands && a == "--help") full = true;
    // "--repo=" gives the option an empty value, as "--repo ''" does.
    if (!operands && a.starts_with("--") && a.size() > 3 && a.back() == '=' && a.find('=') == a.size() - 1) {
      // Reached only when the first "=" is also the last character: "--repo=" becomes "--repo" and
      // an empty word, while "--about=a=" goes through whole.
      args.push_back(a.substr(0, a.size() - 1));
      args.emplace_back();
      continue;
    }
    args.push_back(a);
  }
  Surface s(full);
  // A bare call prints the help on standard error with status 2, so a script does not take it for
  // a successful answer.
  if (args.empty()) {
    ParseOutcome r;
    r.status = 2;
    r.err = s.root().help();
    return r;
  }
  // PROGRAM fills the slot of the program name, which the library skips. The other pointers refer
  // to strings in args, which must not change until the parse is over.
  std::vector<const char*> cargv{PROGRAM};
  for (const auto& a : args) cargv.push_back(a.c_str());
  try {
    // Help and version requests leave the parse as exceptions too. ParseError is the base class of
    // the others caught below, so its handler has to stay last.
    s.root().parse(static_cast<int>(cargv.size()), cargv.data());
  } catch (const CLI::CallForHelp&) {
    ParseOutcome r;
    // Follows the commands reached, so "plan get --help" describes get and not the root.
    r.out = help_of(chain_of(s.root()));
    return r;
  } catch (const CLI::CallForAllHelp&) {
    ParseOutcome r;
    r.out = help_of(chain_of(s.root()));
    return r;
  } catch (const CLI::CallForVersion& v) {
    auto chain = chain_of(s.root());
    // The flag belongs to the root but is also reached from a command, because options fall
    // through to the parent; "search x --version" is refused here instead of printing the version.
    if (chain.size() > 1) return refused(chain, "unexpected argument: a version request is answered by '" + std::string(PROGRAM) + " --version' only");
    ParseOutcome r;
    r.out = std::string(PROGRAM) + " " + VERSION + "\n";
    return r;
  } catch (const CLI::RequiredError& e) {
    auto chain = chain_of(s.root());
    CLI::App* at = chain.back();
    // The same exception covers a missing command and a missing positional. It is the first when
    // the deepest command needs a subcommand and has none.
    if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty()) {
      // The words nobody claimed, gathered from the nested commands too. In "plan gte" this leaves
      // "gte", which is then named as the unknown subcommand instead of reporting that one is
      // missing.
      auto rest = s.root().remaining(true);
      if (!rest.empty() && !rest.front().starts_with("-"))
        return refused(chain, "unrecognized subcommand '" + rest.front() + "'");
      // A group name that ends the line, as in "plan" or "--json plan", gets the group's help on
      // standard error. "plan --json" ends in an option and falls to the message below.
      if (chain.size() > 1 && args.back() == at->get_name() && rest.empty()) {
        ParseOutcome r;
        r.status = 2;
        r.err = help_of(chain);
        return r;
      }
      // Lists the names that are possible at this level, with "a command" for the root and "a
      // subcommand" inside a group.
      return refused(chain, std::string(chain.size() > 1 ? "a subcommand" : "a command") + " is required: one of " +
                                command_list(at));
    }
    // What is left is a missing value such as QUERY, for which the library's own message is used.
    return refused(chain, e.what());
  } catch (const CLI::ParseError& e) {
    return refused(chain_of(s.root()), e.what());
  }
  // Has to come before record, which would take the help command for chat.
  if (s.help.app->parsed()) return help_command(s, s.help_names);
  ParseOutcome r;
  // A filled cli is what tells the driver to run a command instead of printing this outcome.
  r.cli = record(s);
  return r;
}

}  // namespace cli
