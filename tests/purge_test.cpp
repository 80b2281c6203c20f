// The purge report and the recognition of the product's extension folders.
#include "bin/quorvane-sync/integration/purge.hpp"

#include <gtest/gtest.h>

#include "bin/quorvane-sync/integration/traces.hpp"

namespace {

TEST(ExtEntryMatches, RecognisesOnlyTheProductsFolders) {
  struct Case {
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"quorvane.quorvane-1.4.2", true},
      {"tolvik.vscode-quorvane-0.9.0-darwin-arm64", true},
      {"QUORVANE.Pelmarith-2.0.0", true},
      {"tolvik.pelmarith", true},
      {"quorvane.quorvane", true},
      {"quorvane.quorvane-1.0.0.vsix", true},
      {"quorvane.vscode-", false},
      {"other.quorvane-1.0.0", false},
      {"quorvane.other-1.0", false},
      {"", false},
      {"quorvane", false},
      {"xquorvane.quorvane-1.0", false},
      {"tolvik.vscode-other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(purge::ext_entry_matches(c.name), c.matches);
  }
}

TEST(PurgeReport, RendersHeaderAndLinesInOrder) {
  purge::PurgeReport empty;
  EXPECT_EQ(empty.render(), "Quorvane purge: 0 removed, 0 skipped, 0 failed");
  EXPECT_EQ(json::compact(empty.to_json()), R"({"failed":[],"removed":[],"skipped":[]})");

  purge::PurgeReport r;
  r.removed = {"state dir: /h/.quorvane", "binary: /h/.local/bin/quorvane-sync"};
  r.skipped = {"/usr/local/bin/quorvane-sync: system path, needs root"};
  r.failed = {"/h/.claude.json: parse error"};
  EXPECT_EQ(r.render(),
            "Quorvane purge: 2 removed, 1 skipped, 1 failed\n"
            "  removed  state dir: /h/.quorvane\n"
            "  removed  binary: /h/.local/bin/quorvane-sync\n"
            "  skipped  /usr/local/bin/quorvane-sync: system path, needs root\n"
            "  FAILED   /h/.claude.json: parse error");
  EXPECT_EQ(json::compact(r.to_json()),
            R"({"failed":["/h/.claude.json: parse error"],"removed":["state dir: /h/.quorvane",)"
            R"("binary: /h/.local/bin/quorvane-sync"],"skipped":["/usr/local/bin/quorvane-sync: system path, needs root"]})");
}

}  // namespace
