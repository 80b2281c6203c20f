#include "bin/quorvane-sync/integration/traces.hpp"

#include "bin/quorvane-sync/integration/purge.hpp"
#include "util/text.hpp"

namespace purge {

bool ext_entry_matches(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  std::string_view rest = lower;
  if (rest.starts_with("quorvane.")) rest.remove_prefix(9);
  else if (rest.starts_with("tolvik.")) rest.remove_prefix(7);
  else return false;
  if (rest.starts_with("vscode-")) rest.remove_prefix(7);
  return rest.starts_with("quorvane") || rest.starts_with("pelmarith");
}

}  // namespace purge
