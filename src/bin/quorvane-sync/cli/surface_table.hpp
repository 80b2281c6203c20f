#pragma once
// The command table behind the parser and the help screens.

#include <optional>
#include <vector>

namespace cli::table {

enum class Kind {
  Path,          // any bytes, never empty; always holds a value (its default when not given)
  Text,          // UTF-8, possibly empty; always holds a value
  RequiredText,  // UTF-8, must be given
  OptPath,       // absent unless given; never empty
  OptText,       // absent unless given; may be empty
  Flag,          // no value
  List,          // repeatable, each value split at commas
};

struct OptSpec {
  const char* id;    // the field; the long name is it with "_" written as "-"
  Kind kind;
  const char* help;  // null: none
  const char* def;   // the default shown and filled in; null: none
};

// The one positional argument of the command line (remote stop's session id), always required.
struct PosSpec {
  const char* id;
  const char* help;
};

struct CmdSpec {
  const char* name;
  const char* about;
  const char* long_about;  // null: the same as `about`
  std::vector<OptSpec> opts;
  std::optional<PosSpec> positional;
  std::vector<CmdSpec> subs;  // non-empty: a nested subcommand is required
};

const CmdSpec& root();

}  // namespace cli::table
