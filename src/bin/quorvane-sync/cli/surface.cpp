#include "bin/quorvane-sync/cli/surface.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "bin/quorvane-sync/cli/surface_table.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace cli {

namespace {

using table::CmdSpec;
using table::Kind;
using table::OptSpec;

std::string long_name(const OptSpec& o) {
  std::string out = "--";
  for (const char* c = o.id; *c; ++c) out += *c == '_' ? '-' : *c;
  return out;
}

std::string value_name(const char* id) {
  std::string out;
  for (const char* c = id; *c; ++c) out += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  return out;
}

bool takes_value(Kind k) { return k != Kind::Flag; }

// "--repo <REPO>" or "--json".
std::string option_label(const OptSpec& o) {
  std::string out = long_name(o);
  if (takes_value(o.kind)) out += " <" + value_name(o.id) + ">";
  return out;
}

// Arguments are bytes; messages show them as UTF-8.
std::string shown(std::string_view arg) { return utf8::lossy(arg); }

// The chain of commands from the root to the one being parsed.
struct Chain {
  std::string prog;
  std::vector<const CmdSpec*> cmds;

  const CmdSpec& leaf() const { return *cmds.back(); }
  std::string path() const {
    std::string out = prog;
    for (size_t i = 1; i < cmds.size(); ++i) out += std::string(" ") + cmds[i]->name;
    return out;
  }
};

std::string usage(const Chain& c) {
  const CmdSpec& cmd = c.leaf();
  std::string out = "Usage: " + c.path();
  if (!cmd.subs.empty()) return out + " <COMMAND>";
  bool optional_opts = false;
  for (const auto& o : cmd.opts) optional_opts |= o.kind != Kind::RequiredText;
  if (optional_opts) out += " [OPTIONS]";
  for (const auto& o : cmd.opts)
    if (o.kind == Kind::RequiredText) out += " " + option_label(o);
  if (cmd.positional) out += " <" + value_name(cmd.positional->id) + ">";
  return out;
}

constexpr size_t HELP_WIDTH = 100;

// Words of `text` in lines of at most `width` columns (a longer word stands alone), each line
// after the first indented by `indent` blanks.
std::string wrap(std::string_view text, size_t width, size_t indent) {
  std::string out;
  size_t col = 0;
  for (std::string_view word : text::split(text, ' ')) {
    if (col > 0 && col + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      col = 0;
    } else if (col > 0) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
  }
  return out;
}

void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  const size_t indent = 2 + width + 2;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) {
      line += std::string(width - left.size() + 2, ' ');
      line += wrap(right, indent < HELP_WIDTH / 2 ? HELP_WIDTH - indent : HELP_WIDTH / 2, indent);
    }
    out += line + "\n";
  }
}

// The help screen of the chain's last command; `full` is the --help form (long about texts).
std::string help_text(const Chain& c, bool full) {
  const CmdSpec& cmd = c.leaf();
  const bool has_long = cmd.long_about != nullptr;
  std::string out;
  for (std::string_view para : text::split((full && has_long) ? cmd.long_about : cmd.about, '\n'))
    out += wrap(para, HELP_WIDTH, 0) + "\n";
  out += "\n" + usage(c) + "\n";
  if (!cmd.subs.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : cmd.subs) rows.emplace_back(s.name, s.about);
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  if (cmd.positional) {
    out += "\nArguments:\n";
    append_rows(out, {{"<" + value_name(cmd.positional->id) + ">", cmd.positional->help}});
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : cmd.opts) {
    std::string right = o.help ? o.help : "";
    if (o.def && takes_value(o.kind)) right += std::string(right.empty() ? "" : " ") + "[default: " + o.def + "]";
    rows.emplace_back("    " + option_label(o), right);
  }
  std::string help_help = "Print help";
  if (has_long) help_help = full ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  rows.emplace_back("-h, --help", help_help);
  if (c.cmds.size() == 1) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_rows(out, rows);
  return out;
}

ParseOutcome refuse(const Chain& c, const std::string& reason) {
  ParseOutcome r;
  r.status = 2;
  r.err = "error: " + reason + "\n\n" + usage(c) + "\n\nFor more information, try '--help'.\n";
  return r;
}

ParseOutcome show_help(const Chain& c, bool full) {
  ParseOutcome r;
  r.out = help_text(c, full);
  return r;
}

// What the command line gave a leaf command: the values of each option id, in order.
struct Given {
  std::map<std::string, std::vector<std::string>> values;
  std::optional<std::string> positional;

  bool has(const char* id) const { return values.count(id) != 0; }
  const std::string* one(const char* id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second.front();
  }
};

const OptSpec* find_option(const CmdSpec& cmd, std::string_view name) {
  for (const auto& o : cmd.opts)
    if (long_name(o) == name) return &o;
  return nullptr;
}

const CmdSpec* find_sub(const CmdSpec& cmd, std::string_view name) {
  for (const auto& s : cmd.subs)
    if (name == s.name) return &s;
  return nullptr;
}

// Fills the command record from what was given; every value has been checked already.
Command build(const Chain& c, const Given& g) {
  auto path = [&](const char* id, const char* def) { return fs::path(g.has(id) ? *g.one(id) : std::string(def)); };
  auto text = [&](const char* id) { return g.has(id) ? *g.one(id) : std::string(); };
  auto opt_text = [&](const char* id) { return g.has(id) ? std::optional<std::string>(*g.one(id)) : std::nullopt; };
  auto flag = [&](const char* id) { return g.has(id); };
  auto repo = [&] { return path("repo", "."); };

  const std::string_view top = c.cmds[1]->name;
  const std::string_view sub = c.cmds.size() > 2 ? c.cmds[2]->name : "";
  if (top == "daemon") return Daemon{};
  if (top == "init") {
    Init i;
    i.repo = repo();
    if (g.has("parent")) i.parent = fs::path(*g.one("parent"));
    i.api_url = opt_text("api_url");
    i.token = opt_text("token");
    i.refresh_token = opt_text("refresh_token");
    i.client_id = opt_text("client_id");
    i.repo_id = opt_text("repo_id");
    i.sync_git_state = flag("sync_git_state");
    i.include_ignored = flag("include_ignored");
    i.no_hooks = flag("no_hooks");
    return i;
  }
  if (top == "notify") {
    Notify n;
    n.repo = repo();
    if (g.has("paths"))
      for (const auto& v : g.values.at("paths"))
        for (auto piece : text::split(v, ',')) n.paths.emplace_back(piece);
    n.stdin_hook = flag("stdin_hook");
    return n;
  }
  if (top == "branch-switch") return BranchSwitch{repo(), text("from"), text("to")};
  if (top == "catchup") return Catchup{{repo()}};
  if (top == "verify") return Verify{{repo()}};
  if (top == "autostart") {
    static const std::map<std::string_view, AutostartAction> actions = {{"install", AutostartAction::Install},
                                                                         {"remove", AutostartAction::Remove},
                                                                         {"status", AutostartAction::Status},
                                                                         {"run", AutostartAction::Run},
                                                                         {"watch", AutostartAction::Watch}};
    return Autostart{actions.at(sub)};
  }
  if (top == "install-hooks") return InstallHooks{{repo()}};
  if (top == "connect") return Connect{{repo()}};
  if (top == "supervise")
    return Supervise{repo(), flag("json"), flag("install_agents"), true, flag("no_start_daemon")};
  if (top == "git-backfill") return GitBackfill{{repo()}};
  if (top == "git-sync") return GitSync{{repo()}};
  if (top == "git-state-sync") return GitStateSync{{repo()}};
  if (top == "recommend") return Recommend{{repo()}};
  if (top == "add-remote") return AddRemote{text("url"), opt_text("branch"), opt_text("api_url"), opt_text("token")};
  if (top == "remote") {
    if (sub == "enable") return Remote{RemoteEnable{}};
    if (sub == "disable") return Remote{RemoteDisable{}};
    if (sub == "status") return Remote{RemoteStatus{}};
    if (sub == "start") return Remote{RemoteStart{path("cwd", "."), opt_text("prompt")}};
    return Remote{RemoteStop{*g.positional}};
  }
  if (top == "status") return Status{};
  return Purge{flag("json")};
}

// Parses the arguments of a command without subcommands, from args[i] on.
ParseOutcome parse_leaf(const Chain& c, const std::vector<std::string>& args, size_t i) {
  const CmdSpec& cmd = c.leaf();
  Given g;
  bool only_positional = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool option_like = !only_positional && a.size() > 1 && a[0] == '-';
    if (option_like && a == "--") {
      only_positional = true;
      continue;
    }
    if (option_like && (a == "-h" || a == "--help")) return show_help(c, a == "--help");
    if (!option_like) {
      if (!cmd.positional || g.positional) return refuse(c, "unexpected argument '" + shown(a) + "' found");
      if (!utf8::valid(a))
        return refuse(c, "invalid value '" + shown(a) + "' for '<" + value_name(cmd.positional->id) +
                             ">': not valid UTF-8");
      g.positional = a;
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const OptSpec* o = a.rfind("--", 0) == 0 ? find_option(cmd, name) : nullptr;
    if (!o) return refuse(c, "unexpected argument '" + shown(name) + "' found");
    if (g.has(o->id) && o->kind != Kind::List)
      return refuse(c, "the argument '" + option_label(*o) + "' cannot be used multiple times");
    if (o->kind == Kind::Flag) {
      if (eq != std::string::npos)
        return refuse(c, "unexpected value '" + shown(a.substr(eq + 1)) + "' for '" + long_name(*o) +
                             "' found; no more were expected");
      g.values[o->id].emplace_back();
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else {
      // A following argument that looks like an option is not taken as the value.
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
        return refuse(c, "a value is required for '" + option_label(*o) + "' but none was supplied");
      value = args[++i];
    }
    const bool is_path = o->kind == Kind::Path || o->kind == Kind::OptPath;
    if (is_path && value.empty())
      return refuse(c, "invalid value '' for '" + option_label(*o) + "': a path must not be empty");
    if (!is_path && !utf8::valid(value))
      return refuse(c, "invalid value '" + shown(value) + "' for '" + option_label(*o) + "': not valid UTF-8");
    g.values[o->id].push_back(std::move(value));
  }
  for (const auto& o : cmd.opts)
    if (o.kind == Kind::RequiredText && !g.has(o.id))
      return refuse(c, "the following required arguments were not provided:\n  " + option_label(o));
  if (cmd.positional && !g.positional)
    return refuse(c, "the following required arguments were not provided:\n  <" + value_name(cmd.positional->id) +
                         ">");
  if (g.has("parent") && g.has("repo"))
    return refuse(c, "the argument '--parent <PARENT>' cannot be used with '--repo <REPO>'");
  ParseOutcome r;
  r.cli = Cli{build(c, g)};
  return r;
}

}  // namespace

ParseOutcome parse(const std::vector<std::string>& argv) {
  Chain c;
  c.prog = argv.empty() ? std::string("quorvane-sync") : fs::path(argv[0]).filename().string();
  if (c.prog.empty()) c.prog = "quorvane-sync";
  c.cmds.push_back(&table::root());
  size_t i = 1;
  while (!c.leaf().subs.empty()) {
    if (i >= argv.size()) {
      ParseOutcome r;
      r.status = 2;
      r.err = help_text(c, false);
      return r;
    }
    const std::string& a = argv[i++];
    if (a == "-h" || a == "--help") return show_help(c, a == "--help");
    if (c.cmds.size() == 1 && (a == "-V" || a == "--version")) {
      ParseOutcome r;
      r.out = std::string("quorvane-sync ") + CLI_VERSION + "\n";
      return r;
    }
    if (a == "help") {
      // `help [NAME...]`: the help of the command those names lead to.
      for (; i < argv.size(); ++i) {
        const CmdSpec* s = find_sub(c.leaf(), argv[i]);
        if (!s) return refuse(c, "unrecognized subcommand '" + shown(argv[i]) + "'");
        c.cmds.push_back(s);
      }
      return show_help(c, false);
    }
    const CmdSpec* s = find_sub(c.leaf(), a);
    if (!s) {
      if (a.size() > 1 && a[0] == '-') return refuse(c, "unexpected argument '" + shown(a) + "' found");
      return refuse(c, "unrecognized subcommand '" + shown(a) + "'");
    }
    c.cmds.push_back(s);
  }
  return parse_leaf(c, argv, i);
}

ParseOutcome parse(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

std::string command_name(const Command& command) {
  static const char* const NAMES[] = {"daemon",  "init",          "notify",        "branch-switch", "catchup",
                                      "verify",  "autostart",     "install-hooks", "connect",       "supervise",
                                      "git-backfill", "git-sync", "git-state-sync", "recommend",    "add-remote",
                                      "remote",  "status",        "purge"};
  std::string name = NAMES[command.index()];
  if (const auto* r = std::get_if<Remote>(&command)) {
    static const char* const ACTIONS[] = {"enable", "disable", "status", "start", "stop"};
    name += std::string(" ") + ACTIONS[r->action.index()];
  } else if (const auto* a = std::get_if<Autostart>(&command)) {
    static const char* const ACTIONS[] = {"install", "remove", "status", "run", "watch"};
    name += std::string(" ") + ACTIONS[static_cast<int>(a->action)];
  }
  return name;
}

}  // namespace cli
