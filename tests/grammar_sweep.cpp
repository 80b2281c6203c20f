// grammar_sweep: every compiled grammar parses every input of a corpus, each grammar in child
// processes of its own, so that a crash or a hang names its grammar and its input instead of
// taking the sweep down. Parses go through the same budgeted call as symbol extraction.
//
//   grammar_sweep [--long] [--jobs N] [--hang-ms N] [--files N] [--only G1,G2,...] [DIR...]
//
// The quick form (the default, run by ctest) takes the grammar fixtures of the test suite, their
// truncations and re-encodings, and generated adversarial inputs. The long form (--long) adds up to
// --files real files sampled from each DIR (default: /usr/include, /usr/lib/python3, /usr/share)
// and two truncations of each. --only restricts the sweep to the named grammars (comma-separated). Exit status 1 when any parse crashed or hung, with one line per
// fault: "crash|hang GRAMMAR INPUT detail".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extract/symbols.hpp"
#include "lang/grammars.hpp"
#include "lang/lang.hpp"
#include "util/text.hpp"

// POSIX leaves this declaration to the program. spawn() passes it on, so children run with the
// parent's environment.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One input of the corpus: a file, a cut or re-encoding of one, or a generated form.
struct Input {
  std::string kind;   // file, cut, crlf, cr, bom, nul, gen
  std::string param;  // cut length, or the generated form's name
  std::string path;   // the file, or empty for generated forms
  // The text that identifies an input in fault and slow lines. "a.py@120" means the first 120
  // bytes of a.py, which is enough to rebuild the input by hand.
  std::string name() const {
    if (kind == "gen") return "gen:" + param;
    if (kind == "file") return path;
    if (kind == "cut") return path + "@" + param;
    return kind + ":" + path;
  }
};

// A file that cannot be opened yields an empty text, so it is parsed as empty input instead of
// stopping the sweep.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The generated adversarial forms, by name; `n` scales the repeated part (the long form uses the
// sizes that found faults, the quick form a tenth of them).
std::string generate(const std::string& form, size_t n) {
  if (form == "empty") return "";
  if (form == "nul") return std::string(1, '\0');
  if (form == "invalid-utf8") return "a = \xff\xfe\xc3(\x80\x80\xed\xa0\x80 \xf4\x90\x80\x80 \"\xc0\xaf\";\n";
  // The literal is split after the mark because a hex escape swallows the hex digits that follow
  // it: the "f" of "function" would otherwise become part of \xbf.
  if (form == "bom") return "\xef\xbb\xbf" "function f() { return 1; }\n";
  if (form == "cr-only") return repeat("x = 1\r", n / 50);
  if (form == "crlf") return repeat("def f():\r\n    return 1\r\n", n / 100);
  if (form == "long-line") return repeat("a", 2 * n) + "\n";
  if (form == "long-line-tokens") return repeat("a + ", n / 2) + "\n";
  // Balanced, unlike the bracket forms that follow, which are never closed.
  if (form == "nested-parens") return repeat("(", n) + repeat(")", n);
  if (form == "nested-brackets") return repeat("[", n);
  if (form == "nested-braces") return repeat("{", n);
  if (form == "nested-angles") return repeat("<", n);
  // The unit has four characters, so n / 4 repeats give n bytes in total.
  if (form == "nested-mixed") return repeat("({[<", n / 4);
  if (form == "quotes-double") return repeat("\"", n / 10);
  if (form == "quotes-single") return repeat("'x", n / 10);
  if (form == "quotes-back") return repeat("`", n / 10);
  if (form == "quotes-triple") return repeat("\"\"\"a'''", n / 20);
  if (form == "comment-open") return repeat("/* (* {- <!-- ", n / 20);
  // The C file whose parse time grew with the fourth power of its size.
  if (form == "c-star-paren") return "int f(){" + repeat("*)", n / 25);
  // The TLA+ scanner state that outgrew the runtime's 1,024-byte buffer.
  if (form == "tla-algorithm") {
    std::string s = "---- MODULE m ----\n(* --algorithm a\nvariables ";
    for (size_t i = 0; i < n / 250; ++i) s += "v" + std::to_string(i) + " = " + std::to_string(i) + ", ";
    // The loop leaves a comma behind its last variable, so one more has to follow to complete the
    // list. The loop makes 40 variables at n = 10,000 and 400 at n = 100,000.
    return s + "z = 0;\nbegin\n  skip;\nend algorithm; *)\n====\n";
  }
  if (form == "indent-deep") {
    std::string s;
    // Line i is indented by i spaces and so opens a block inside the one before: 50 levels at n =
    // 10,000, 500 at n = 100,000. The text grows with the square of the line count, hence the
    // large divisor.
    for (size_t i = 0; i < n / 200; ++i) s += std::string(i, ' ') + "if x:\n";
    return s;
  }
  if (form == "binary") {
    std::string s(n, '\0');
    // A xorshift generator with a fixed seed. The bytes look random but are the same in each run,
    // so a fault can be repeated. The seed must not be 0, because a zero state stays zero.
    uint32_t x = 2463534242u;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }
  // An unknown name gives the same text as "empty", so a name added to GENERATED needs a branch
  // above, or it tests nothing new.
  return "";
}

const char* GENERATED[] = {
    "empty", "nul", "invalid-utf8", "bom", "cr-only", "crlf", "long-line", "long-line-tokens",
    "nested-parens", "nested-brackets", "nested-braces", "nested-angles", "nested-mixed",
    "quotes-double", "quotes-single", "quotes-back", "quotes-triple", "comment-open",
    "c-star-paren", "tla-algorithm", "indent-deep", "binary",
};

// Builds the bytes in the child, from the description in the list, so the parent never has to pass
// contents along.
std::string materialize(const Input& in) {
  if (in.kind == "gen") {
    // The parameter is "form/size": "nested-parens/10000" splits into the form and n = 10,000.
    size_t slash = in.param.find('/');
    return generate(in.param.substr(0, slash), std::stoul(in.param.substr(slash + 1)));
  }
  std::string s = read_all(in.path);
  // The cap matters when the size was unknown to add_cuts(): file_size() then reports the largest
  // value, the cut can lie beyond the end, and the whole text is used.
  if (in.kind == "cut") return s.substr(0, std::min<size_t>(s.size(), std::stoull(in.param)));
  if (in.kind == "bom") return "\xef\xbb\xbf" + s;
  // The zero byte goes into the middle, at index 5 of a 10-byte file. An empty file gets it at
  // index 0, which insert() allows.
  if (in.kind == "nul") return s.insert(s.size() / 2, 1, '\0');
  if (in.kind == "crlf" || in.kind == "cr") {
    std::string out;
    for (char c : s) {
      // Only \n is replaced, so a file that already has \r\n turns into \r\r\n for "crlf" and \r\r
      // for "cr".
      if (c == '\n') out += in.kind == "crlf" ? "\r\n" : "\r";
      else out += c;
    }
    return out;
  }
  return s;
}

// Depends on nothing but the text, whereas std::hash may differ between libraries. The cuts of a
// file thus stay the same from run to run.
uint64_t fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void add_cuts(std::vector<Input>& out, const std::string& path, uintmax_t size, int n) {
  // A proper cut needs at least one byte kept and one dropped. With size 1 the modulus below would
  // be 0.
  if (size < 2) return;
  uint64_t h = fnv(path);
  for (int i = 0; i < n; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are used because the low bits of a multiply-and-add step repeat in short
    // cycles. For size 100 the length is 1 + x % 99, from 1 to 99. Two cuts of a file may
    // coincide.
    out.push_back({"cut", std::to_string(1 + (h >> 33) % (size - 1)), path});
  }
}

std::vector<std::string> regular_files(const fs::path& dir, uintmax_t max_size) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that does not exist sets `ec`, the loop is skipped and the list stays empty, so a
  // missing default folder does no harm.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_regular_file() follows links, so links are ruled out separately. `e2` is apart from `ec`
    // because an error on one entry should skip that entry and not end the walk.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    uintmax_t size = it->file_size(e2);
    if (!e2 && size <= max_size) out.push_back(it->path().string());
  }
  // Directory order depends on the file system. Sorting makes the sample that corpus() takes
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Input> corpus(bool long_form, size_t files_per_dir, const std::vector<std::string>& dirs) {
  std::vector<Input> out;
  size_t n = long_form ? 100'000 : 10'000;
  for (const char* g : GENERATED) out.push_back({"gen", std::string(g) + "/" + std::to_string(n), ""});
  for (const auto& f : regular_files(fs::path(QV_SOURCE_DIR) / "tests" / "fixtures", 1 << 20)) {
    out.push_back({"file", "", f});
    // With these four, the file itself and three cuts, a fixture of two bytes or more gives 8
    // inputs.
    for (const char* k : {"crlf", "cr", "bom", "nul"}) out.push_back({k, "", f});
    std::error_code ec;
    add_cuts(out, f, fs::file_size(f, ec), 3);
  }
  if (!long_form) return out;
  for (const auto& d : dirs) {
    auto files = regular_files(d, 1 << 20);
    size_t take = std::min(files.size(), files_per_dir);
    for (size_t i = 0; i < take; ++i) {
      // Spreads the sample evenly over the sorted list: for 10 files and take = 4 the indexes are
      // 0, 2, 5 and 7. With take = 0 the loop never runs, so nothing is divided by it.
      const auto& f = files[i * files.size() / take];
      out.push_back({"file", "", f});
      std::error_code ec;
      add_cuts(out, f, fs::file_size(f, ec), 2);
    }
  }
  return out;
}

// The line order is a contract: parent and child refer to an input by nothing but its index in
// this list.
void write_list(const fs::path& p, const std::vector<Input>& inputs) {
  std::ofstream o(p, std::ios::binary);
  for (const auto& in : inputs) o << in.kind << '\t' << in.param << '\t' << in.path << '\n';
}

std::vector<Input> read_list(const fs::path& p) {
  std::vector<Input> out;
  std::ifstream in(p, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Input i;
    // Only the first two tabs separate fields. The path comes last, so a tab inside it survives.
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    i.kind = line.substr(0, a);
    i.param = line.substr(a + 1, b - a - 1);
    i.path = line.substr(b + 1);
    out.push_back(std::move(i));
  }
  return out;
}

// Every compiled grammar once (Verilog and SystemVerilog share one), by wire name.
std::vector<lang::Lang> grammars() {
  std::vector<lang::Lang> out;
  std::set<std::string> seen;
  for (int i = 0; i < lang::FIRST_PASSTHROUGH; ++i) {
    auto l = static_cast<lang::Lang>(i);
    // insert() reports false for an entry point already in the set, so among languages sharing a
    // parser the first is kept. Languages without a grammar are ruled out before their entry point
    // is asked for.
    if (!lang::has_grammar(l) || !seen.insert(lang::entry_point(l)).second) continue;
    out.push_back(l);
  }
  return out;
}

// Looks through grammars() only, so a language that shares the parser of an earlier one is not
// found under its own name.
std::optional<lang::Lang> grammar_named(std::string_view name) {
  for (auto l : grammars())
    if (name == lang::name(l)) return l;
  return std::nullopt;
}

// Written straight to the descriptor, since text in a stdio buffer would be lost when the next
// parse crashes, and the parent needs that "s K" to name the input. The loop handles partial
// writes.
void say(const std::string& line) {
  std::string s = line + "\n";
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) std::_Exit(3);
    off += static_cast<size_t>(n);
  }
}

// The child: extracts the symbols of inputs from `from` on with one grammar and its query, as the
// extraction workers do, announcing each input before it starts ("s K") and after it ends
// ("d K MICROSECONDS GAVE_UP").
int run_child(lang::Lang l, const fs::path& list, size_t from) {
  auto inputs = read_list(list);
  for (size_t k = from; k < inputs.size(); ++k) {
    // Built before the "s" line goes out, so reading the file counts neither as parse time nor
    // towards the hang limit.
    std::string bytes = materialize(inputs[k]);
    say("s " + std::to_string(k));
    auto t0 = Clock::now();
    std::vector<model::Element> elements;
    std::vector<extract::FuncDef> funcs;
    std::vector<extract::CallSite> calls;
    bool whole = extract::extract_symbols(l, bytes, "r", "f", "r:f", elements, funcs, calls);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    say("d " + std::to_string(k) + " " + std::to_string(us) + " " + (whole ? "0" : "1"));
  }
  // Tells the parent that the list was finished. A child that exits without it is reported as a
  // crash, even with status 0.
  say("end");
  return 0;
}

// The parent's view of one running process. It has no destructor, so moving it around is harmless,
// and finish() has to close the pipes and reap the process exactly once.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  lang::Lang lang{};
  size_t current = SIZE_MAX;  // the input being parsed, SIZE_MAX between parses
  Clock::time_point started;
  // `buf` holds output that has no newline yet, `err_tail` the latest part of stderr, from which a
  // crash report is read.
  std::string buf, err_tail;
  bool ended = false;  // said "end": every input was parsed
};

struct Fault {
  std::string what, grammar, input, detail;
};

struct Slow {
  double ms;
  std::string grammar, input;
  bool exhausted;
};

std::optional<Child> spawn(const std::string& self, lang::Lang l, const fs::path& list, size_t from) {
  int o[2], e[2];
  // Close-on-exec keeps these raw descriptors out of the child. The copies that dup2 puts on 1 and
  // 2 do not carry the flag and stay open.
  if (pipe2(o, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(e, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::vector<std::string> args = {self, "--child", lang::name(l), "--list", list.string(),
                                   "--from", std::to_string(from)};
  std::vector<char*> argv;
  // The pointers lead into `args`, which must therefore be complete by now and stay alive until
  // posix_spawn() has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent then closes its copies of the write ends. While it held them, read() would not
  // report end of file when the child dies.
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    return std::nullopt;
  }
  Child c;
  c.pid = pid;
  c.out = o[0];
  c.err = e[0];
  c.lang = l;
  return c;
}

// The last line of a sanitizer or assertion report, if the child left one.
std::string last_report_line(const std::string& err) {
  std::string best;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("SUMMARY:") != std::string::npos || line.find("Assertion") != std::string::npos ||
        line.find("runtime error") != std::string::npos)
      best = line;
  }
  return best;
}

}  // namespace

// Two roles in one program. With --child it parses the list it is given. Otherwise it builds the
// corpus, writes the list, keeps up to `jobs` children busy and collects their faults. Status 2
// means that the sweep could not be set up or a child not started.
int main(int argc, char** argv) {
  bool long_form = false;
  size_t jobs = 6, files = 3000;
  long hang_ms = 10'000;
  double slow_ms = 1000;
  std::string only, child_grammar, list_path;
  size_t from = 0;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--long") long_form = true;
    else if (a == "--quick") long_form = false;
    else if (a == "--jobs") jobs = std::max<size_t>(1, std::stoul(next()));
    else if (a == "--files") files = std::stoul(next());
    else if (a == "--hang-ms") hang_ms = std::stol(next());
    else if (a == "--slow-ms") slow_ms = std::stod(next());
    else if (a == "--only") only = next();
    else if (a == "--child") child_grammar = next();
    else if (a == "--list") list_path = next();
    else if (a == "--from") from = std::stoul(next());
    else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "grammar_sweep: unknown option %s\n", a.c_str());
      return 2;
    } else dirs.push_back(a);
  }

  // Decided before a corpus is built: a child must use the parent's list, or the indexes they
  // exchange would not match.
  if (!child_grammar.empty()) {
    auto l = grammar_named(child_grammar);
    if (!l) return 2;
    return run_child(*l, list_path, from);
  }

  if (dirs.empty()) dirs = {"/usr/include", "/usr/lib/python3", "/usr/share"};
  auto inputs = corpus(long_form, files, dirs);
  std::string tmpl = (fs::temp_directory_path() / "grammar-sweep-XXXXXX").string();
  // mkdtemp() fills in the X's in place, so it needs the string's own writable buffer, and `tmpl`
  // holds the real path only afterwards.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path tmp = tmpl;
  fs::path list = tmp / "inputs.tsv";
  write_list(list, inputs);
  // Resolved through /proc so that children run this same binary however it was started, be it by
  // a relative path or through PATH.
  std::string self = fs::read_symlink("/proc/self/exe").string();

  // The transparent comparison lets `contains` take a string_view without building a string.
  std::set<std::string, std::less<>> wanted;
  if (!only.empty())
    for (auto name : text::split(only, ','))
      if (!name.empty()) {
        if (!grammar_named(name)) {
          std::fprintf(stderr, "grammar_sweep: no compiled grammar named %.*s\n", static_cast<int>(name.size()),
                       name.data());
          return 2;
        }
        wanted.emplace(name);
      }
  std::vector<lang::Lang> todo;
  for (auto l : grammars())
    if (wanted.empty() || wanted.contains(std::string_view(lang::name(l)))) todo.push_back(l);
  std::printf("grammar_sweep: %zu grammars x %zu inputs, %zu jobs\n", todo.size(), inputs.size(), jobs);
  std::fflush(stdout);

  std::vector<Fault> faults;
  std::vector<Slow> slow;
  std::map<std::string, uint64_t> exhausted_by_grammar;
  size_t parses = 0;
  std::vector<Child> running;
  std::vector<std::pair<lang::Lang, size_t>> queue;
  // The queue is taken from its back, so filling it in reverse starts the grammars in their usual
  // order. The number is the first input to parse, 0 for a fresh start.
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) queue.push_back({*it, 0});
  auto t0 = Clock::now();

  // The one way out for a child: it releases the pipes and the process, settles whether the end
  // was a fault, prints it, and queues the rest of the list. The caller passes a fault for a hang;
  // a crash is worked out here.
  auto finish = [&](Child& c, std::optional<Fault> fault) {
    ::close(c.out);
    ::close(c.err);
    int status = 0;
    waitpid(c.pid, &status, 0);
    // A sanitizer report ends the child with an exit status, an assertion or a fault with a signal.
    std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status));
    if (!fault && !c.ended && c.current != SIZE_MAX)
      fault = Fault{"crash", lang::name(c.lang), inputs[c.current].name(),
                    how + " " + last_report_line(c.err_tail)};
    // The child died while no parse was open, for instance while building its next input, so there
    // is no input to name.
    if (!fault && !c.ended)
      fault = Fault{"crash", lang::name(c.lang), "(between inputs)", how + " " + last_report_line(c.err_tail)};
    if (fault) {
      std::printf("%s %s %s %s\n", fault->what.c_str(), fault->grammar.c_str(), fault->input.c_str(),
                  fault->detail.c_str());
      std::fflush(stdout);
      faults.push_back(*fault);
      // Goes on behind the input at fault: a crash on input 5 restarts the grammar at 6. Without a
      // current input there is nothing to skip, and the grammar is not restarted, which rules out
      // an endless loop.
      if (c.current != SIZE_MAX && c.current + 1 < inputs.size()) queue.push_back({c.lang, c.current + 1});
    }
  };

  while (!queue.empty() || !running.empty()) {
    while (running.size() < jobs && !queue.empty()) {
      auto [l, k] = queue.back();
      queue.pop_back();
      auto c = spawn(self, l, list, k);
      if (!c) {
        std::fprintf(stderr, "grammar_sweep: cannot start a child for %s\n", lang::name(l));
        return 2;
      }
      running.push_back(std::move(*c));
    }
    // Child i owns fds[2 * i] for stdout and fds[2 * i + 1] for stderr. The list is rebuilt each
    // round because `running` changes.
    std::vector<pollfd> fds;
    for (auto& c : running) {
      fds.push_back({c.out, POLLIN, 0});
      fds.push_back({c.err, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 100);
    // poll() gives up after 100 ms, so the hang check below takes its turn even when the children
    // are silent.
    auto now = Clock::now();
    // Ended children are only marked during the loop. Erasing them at once would shift the
    // positions by which `fds` is read.
    std::vector<bool> gone(running.size(), false);
    for (size_t i = 0; i < running.size(); ++i) {
      Child& c = running[i];
      bool closed = false;
      char buf[65536];
      if (fds[2 * i + 1].revents) {
        ssize_t n = ::read(c.err, buf, sizeof buf);
        if (n > 0) {
          c.err_tail.append(buf, static_cast<size_t>(n));
          // Keeps the last 16,384 bytes, since last_report_line() wants the latest matching line
          // and a noisy child should not fill memory.
          if (c.err_tail.size() > 16384) c.err_tail.erase(0, c.err_tail.size() - 16384);
        }
      }
      if (fds[2 * i].revents) {
        ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) closed = true;
        else c.buf.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read can bring several lines or part of one. Whole lines are handled here and the
        // rest waits in `buf`.
        while ((nl = c.buf.find('\n')) != std::string::npos) {
          std::string line = c.buf.substr(0, nl);
          c.buf.erase(0, nl + 1);
          if (line == "end") {
            c.ended = true;
          } else if (line.starts_with("s ")) {
            c.current = std::stoul(line.substr(2));
            // The hang limit runs from when the parent reads the line. The parse time itself is
            // measured by the child and arrives with "d".
            c.started = now;
          } else if (line.starts_with("d ")) {
            std::istringstream ls(line.substr(2));
            size_t k;
            long long us;
            int ex;
            ls >> k >> us >> ex;
            ++parses;
            if (ex) ++exhausted_by_grammar[lang::name(c.lang)];
            // Microseconds to milliseconds: 1,500,000 gives 1,500 ms, which is slow under the
            // default limit of 1,000.
            if (us / 1000.0 >= slow_ms)
              slow.push_back({us / 1000.0, lang::name(c.lang), inputs[k].name(), ex != 0});
            // Between parses the hang check does not apply, and a child that dies now is not
            // blamed on the input it has just finished.
            c.current = SIZE_MAX;
          }
        }
      }
      if (closed) {
        // Drain what the child said last on stderr before judging how it ended.
        ssize_t n;
        while ((n = ::read(c.err, buf, sizeof buf)) > 0) c.err_tail.append(buf, static_cast<size_t>(n));
        // No fault is passed, so finish() judges by whether "end" was said and which input was
        // open.
        finish(c, std::nullopt);
        gone[i] = true;
        continue;
      }
      if (c.current != SIZE_MAX &&
          std::chrono::duration_cast<std::chrono::milliseconds>(now - c.started).count() > hang_ms) {
        ::kill(c.pid, SIGKILL);
        // The kill has to come first, as finish() waits for the process and would otherwise wait
        // on the hang itself.
        finish(c, Fault{"hang", lang::name(c.lang), inputs[c.current].name(),
                        "no end after " + std::to_string(hang_ms) + " ms"});
        gone[i] = true;
      }
    }
    std::vector<Child> alive;
    for (size_t i = 0; i < running.size(); ++i)
      if (!gone[i]) alive.push_back(std::move(running[i]));
    running = std::move(alive);
  }

  // Longest first, so the 40 lines printed are the worst ones. The summary still counts them all.
  std::sort(slow.begin(), slow.end(), [](const Slow& a, const Slow& b) { return a.ms > b.ms; });
  for (size_t i = 0; i < slow.size() && i < 40; ++i)
    std::printf("slow %s %s %.0f ms%s\n", slow[i].grammar.c_str(), slow[i].input.c_str(), slow[i].ms,
                slow[i].exhausted ? " (budget ran out)" : "");
  for (const auto& [g, n] : exhausted_by_grammar)
    std::printf("budget ran out: %s on %llu inputs\n", g.c_str(), static_cast<unsigned long long>(n));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("grammar_sweep: %zu parses in %.1f s, %zu faults, %zu slow (>= %.0f ms)\n", parses, secs,
              faults.size(), slow.size(), slow_ms);
  // Failing to remove the temporary folder is ignored, so the exit status depends on the faults
  // alone.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return faults.empty() ? 0 : 1;
}
