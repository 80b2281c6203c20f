#pragma once
// A small history that holds every shape the git graph cares about, built the same way on
// every run (fixed identities and dates, one day apart):
//   root    a.txt, binary logo.bin, a non-ASCII name          tag v1 (lightweight)
//   rename  a.txt -> b.txt, by "Renamer" <Author@Example.Test> (same author key as root)
//   feature on branch feature: b.txt gains a line, by "Other" <other@example.test>
//   binary  on main: logo.bin changes                          tag v2 (annotated)
//   merge   feature merged into main (no fast-forward); main is checked out
// plus a remote "origin" whose remote-tracking ref origin/main points at `binary`, and which
// is the upstream of feature.

#include <filesystem>
#include <string>

#include "support/git_repo.hpp"

namespace qvtest {

struct HistoryFixture {
  explicit HistoryFixture(std::filesystem::path dir);

  GitRepo repo;
  std::string root, rename, feature, binary, merge;
};

}  // namespace qvtest
