// symbols-bench FOLDER...: parses and queries every source file below the folders on one thread
// and prints, per language, files, bytes, symbols (function, class, constant, default and import
// nodes), call sites, time and MB/s. Files are read into memory before timing starts, so only
// parsing, matching and element building are measured.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "extract/symbols.hpp"
#include "extract/tooling.hpp"
#include "lang/grammars.hpp"
#include "lang/lang.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Source files are loaded into memory with their language, each is run once on empty text as a
// warm-up, and then timed rounds add their results to a per-language total and an overall one.
// Bytes and seconds grow in every round, while files, symbols and calls are counted in the first
// alone, so more rounds steady the MB/s without inflating the counts.
struct Input {
  lang::Lang lang;
  std::string rel;
  std::string bytes;
};

struct Totals {
  uint64_t files = 0, bytes = 0, symbols = 0, calls = 0;
  double secs = 0;
};

// MB here means a million bytes: 3,000,000 bytes in 0.5 s prints 6.00. With no time recorded, as
// when no file matched, the speed prints as 0 instead of dividing by zero.
void print_row(const char* name, const Totals& t) {
  double mb = static_cast<double>(t.bytes) / 1e6;
  std::printf("%-14s %7llu %12llu %9llu %9llu %9.3f %9.2f\n", name,
              static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.bytes),
              static_cast<unsigned long long>(t.symbols), static_cast<unsigned long long>(t.calls),
              t.secs, t.secs > 0 ? mb / t.secs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Single-thread symbol extraction throughput per language"};
  std::vector<std::string> roots;
  // The default is 1 MiB; a file of exactly the limit is still read.
  uint64_t max_file = 1 << 20;
  int rounds = 1;
  bool parse_only = false;
  app.add_option("folders", roots, "folders to scan")->required();
  app.add_option("--max-file", max_file, "skip files larger than this many bytes");
  app.add_option("--rounds", rounds, "extract every file this many times");
  app.add_flag("--parse-only", parse_only, "only parse (no query, no elements), for comparison");
  CLI11_PARSE(app, argc, argv);

  std::vector<Input> inputs;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      // A walk that fails ends for this root only; files already loaded stay and the next root is
      // still scanned.
      if (ec) break;
      if (!it->is_regular_file(ec) || it->file_size(ec) > max_file) continue;
      auto l = lang::from_path(it->path());
      // The null check must come first, since the language is dereferenced both here and when the
      // input is stored.
      if (!l || !lang::has_grammar(*l)) continue;
      auto bytes = files::read_file(it->path());
      if (!bytes) continue;
      inputs.push_back({*l, fs::relative(it->path(), root, ec).generic_string(), std::move(*bytes)});
    }
  }

  // The ordered map makes the rows print sorted by language name.
  std::map<std::string, Totals> by_lang;
  Totals all;
  // A first pass builds this thread's parsers and queries, so that their cost stays out.
  for (const auto& in : inputs) {
    std::vector<model::Element> elements;
    std::vector<extract::FuncDef> funcs;
    std::vector<extract::CallSite> calls;
    // The empty view triggers the setup for the file's language without parsing its content; the
    // results are discarded.
    extract::extract_symbols(in.lang, std::string_view(in.bytes).substr(0, 0), "r", in.rel, "r:x",
                             elements, funcs, calls);
  }
  for (int round = 0; round < rounds; ++round) {
    for (const auto& in : inputs) {
      // Fresh lists for each file keep the counts below to this file; their construction falls
      // outside the timed span.
      std::vector<model::Element> elements;
      std::vector<extract::FuncDef> funcs;
      std::vector<extract::CallSite> calls;
      std::string file_id = "r:" + in.rel;
      auto t0 = Clock::now();
      if (parse_only) {
        TSParser* parser = extract::TOOLING.get(in.lang)->parser;
        // A null old tree forces a full parse. The tree is owned here and freed within the timed
        // span, while the parser is borrowed from TOOLING and must not be deleted.
        ts_tree_delete(ts_parser_parse_string(parser, nullptr, in.bytes.data(),
                                              static_cast<uint32_t>(in.bytes.size())));
      } else {
        extract::extract_symbols(in.lang, in.bytes, "r", in.rel, file_id, elements, funcs, calls);
      }
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      // Counting happens after the clock is read. With --parse-only the lists stay empty, so
      // symbols and calls come out as 0.
      uint64_t symbols = std::count_if(elements.begin(), elements.end(),
                                       [](const model::Element& e) { return e.is_node(); });
      Totals& t = by_lang[lang::name(in.lang)];
      for (Totals* x : {&t, &all}) {
        // The comparison adds 1 in the first round and 0 later: 10 files over 3 rounds show 10
        // files but three times their bytes.
        x->files += round == 0;
        x->bytes += in.bytes.size();
        x->symbols += round == 0 ? symbols : 0;
        x->calls += round == 0 ? calls.size() : 0;
        x->secs += secs;
      }
    }
  }

  std::printf("%-14s %7s %12s %9s %9s %9s %9s\n", "language", "files", "bytes", "symbols", "calls",
              "seconds", "MB/s");
  for (const auto& [name, t] : by_lang) print_row(name.c_str(), t);
  print_row("all", all);
  return 0;
}
