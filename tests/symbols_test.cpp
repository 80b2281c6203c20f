// Symbol extraction on the languages whose query texts are fixed: exact ids, lines, spans,
// sources, method attachment, constants, defaults and imports; the per-thread tool cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "extract/calls.hpp"
#include "extract/pool.hpp"
#include "extract/tooling.hpp"
#include "lang/grammars.hpp"
#include "symbols_support.hpp"
#include "util/utf8.hpp"

namespace {

using lang::Lang;
using symtest::run;
using symtest::sym;

// Both helpers dereference the node unchecked, so a test asserts that a looked-up node is not null
// first. A missing key or a value of the wrong type throws and fails the test, rather than passing
// as zero or empty text.
uint64_t u(const model::Node* n, const char* key) { return n->props.at(key).get<uint64_t>(); }
std::string s(const model::Node* n, const char* key) { return n->props.at(key).get<std::string>(); }

TEST(Symbols, PythonFunctionsMethodsAndElementOrder) {
  const std::string src =
      "import os\n"
      "\n"
      "def load(path):\n"
      "    return os.path.join(path)\n"
      "\n"
      "class Store:\n"
      "    def load(self):\n"
      "        return load('x')\n";
  auto o = run(Lang::Python, src, "a.py");

  const auto* top = o.node(model::CODE_FUNCTION, "r:a.py#load@L3");
  ASSERT_NE(top, nullptr);
  // Spans are byte offsets with an exclusive end. The import and the blank line take 11 bytes, so
  // the function spans 11 to 56, and its source is those 45 bytes without the line feed that
  // follows.
  size_t top_start = src.find("def load(path)");
  size_t top_end = src.find("\n\nclass");
  EXPECT_EQ(u(top, "span_start"), top_start);
  EXPECT_EQ(u(top, "span_end"), top_end);
  EXPECT_EQ(s(top, "source"), src.substr(top_start, top_end - top_start));
  EXPECT_FALSE(top->props.at("is_method").get<bool>());
  EXPECT_EQ(s(top, "name"), "load");

  const auto* cls = o.node(model::CODE_CLASS, "r:a.py#Store@L6");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(u(cls, "span_start"), src.find("class Store"));
  EXPECT_EQ(u(cls, "span_end"), src.size() - 1);  // the final line feed is outside the class
  EXPECT_FALSE(cls->props.contains("is_method"));

  const auto* method = o.node(model::CODE_FUNCTION, "r:a.py#load@L7");
  ASSERT_NE(method, nullptr);
  EXPECT_TRUE(method->props.at("is_method").get<bool>());
  EXPECT_EQ(o.edges(model::CONTAINS, "r:a.py#Store@L6", "r:a.py#load@L7"), 1u);
  EXPECT_EQ(o.edges(model::CONTAINS, "r:a.py#Store@L6", "r:a.py#load@L3"), 0u);
  EXPECT_EQ(o.edges(model::DEFINES, "r:a.py", "r:a.py#load@L3"), 1u);

  ASSERT_EQ(o.funcs.size(), 2u);
  EXPECT_EQ(o.funcs[0].id, "r:a.py#load@L3");
  EXPECT_EQ(o.funcs[0].start_byte, top_start);
  EXPECT_EQ(o.funcs[0].end_byte, top_end);
  EXPECT_EQ(o.call_names(), (std::vector<std::string>{"join", "load"}));
  // The second call is the bare load inside the method. Its offset is checked because a caller is
  // found by position: the call must fall within a function's byte range.
  EXPECT_EQ(o.calls[1].start_byte, src.find("load('x')"));

  // Imports come at once, then classes, then functions, each followed by its edges.
  std::vector<std::string> order;
  // Flattens nodes to label and id, and edges to relation and target, so that a single comparison
  // pins down the whole sequence, including that nothing else was produced.
  for (const auto& e : o.elements)
    order.push_back(e.is_node() ? std::string(e.node().label) + " " + e.node().id
                                : std::string(e.edge().rel) + " " + e.edge().to);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "CodeImport r:a.py#import:os", "IMPORTS r:a.py#import:os",
                       "CodeClass r:a.py#Store@L6", "DEFINES r:a.py#Store@L6",
                       "CodeFunction r:a.py#load@L3", "DEFINES r:a.py#load@L3",
                       "CodeFunction r:a.py#load@L7", "DEFINES r:a.py#load@L7",
                       "CONTAINS r:a.py#load@L7"}));
  const auto* imp = o.node(model::CODE_IMPORT, "r:a.py#import:os");
  // Comparing the complete property set also fails on an extra property, which lookups by key
  // would miss.
  EXPECT_EQ(imp->props, model::props({{"resolved", false}, {"symbol", "os"}}));
}

TEST(Symbols, JavaAnnotationLineAndConstructor) {
  const std::string src =
      "import java.util.List;\n"
      "class Box {\n"
      "  Box() {}\n"
      "  @Override\n"
      "  public String toString() { return helper(); }\n"
      "}\n";
  auto o = run(Lang::Java, src, "B.java");
  EXPECT_NE(o.node(model::CODE_IMPORT, "r:B.java#import:java.util.List"), nullptr);
  const auto* m = o.node(model::CODE_FUNCTION, "r:B.java#toString@L4");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(u(m, "span_start"), src.find("@Override"));
  EXPECT_TRUE(m->props.at("is_method").get<bool>());
  // A constructor counts as a function named after its class. The two Box ids differ in their
  // line, 2 for the class and 3 for the constructor.
  EXPECT_NE(o.node(model::CODE_FUNCTION, "r:B.java#Box@L3"), nullptr);
  EXPECT_EQ(o.edges(model::CONTAINS, "r:B.java#Box@L2", "r:B.java#Box@L3"), 1u);
  EXPECT_EQ(o.call_names(), std::vector<std::string>{"helper"});
}

TEST(Symbols, JavascriptConstants) {
  const std::string src =
      "const MAX_RETRIES = 5;\n"
      "let maxRetries = 5;\n"
      "export const apiBase = 'x';\n"
      "const _1_ = 3;\n"
      "const LIMITS = {\n"
      "    low:   1,\n"
      "    high:  2 };\n"
      "const A = 1, B_2 = 2;\n";
  auto o = run(Lang::Javascript, src, "c.js");
  auto consts = o.nodes(model::CODE_CONSTANT);
  std::vector<std::string> ids;
  for (const auto* c : consts) ids.push_back(c->id);
  // Comparing the full list also proves what is left out: maxRetries, declared with let, and the
  // const named _1_ give no node, while apiBase is kept as an exported const despite its
  // lower-case letters.
  EXPECT_EQ(ids, (std::vector<std::string>{"r:c.js#MAX_RETRIES@L1", "r:c.js#apiBase@L3",
                                           "r:c.js#LIMITS@L5", "r:c.js#A@L8", "r:c.js#B_2@L8"}));
  const auto* max = consts[0];
  EXPECT_EQ(s(max, "value"), "5");
  EXPECT_EQ(s(max, "name"), "MAX_RETRIES");
  EXPECT_EQ(s(max, "source"), "const MAX_RETRIES = 5;");
  EXPECT_EQ(u(max, "span_start"), 0u);
  // The 22 bytes are the whole statement with its semicolon, although the value alone is just the
  // 5.
  EXPECT_EQ(u(max, "span_end"), 22u);
  EXPECT_EQ(s(consts[1], "value"), "'x'");  // quotes stay in values
  // Each run of spaces and line feeds shrinks to one space, so the three-line object becomes a
  // single line.
  EXPECT_EQ(s(consts[2], "value"), "{ low: 1, high: 2 }");
  // Two names of one declaration: the same line, span and source.
  EXPECT_EQ(u(consts[3], "span_start"), u(consts[4], "span_start"));
  EXPECT_EQ(u(consts[3], "span_end"), u(consts[4], "span_end"));
  EXPECT_EQ(s(consts[3], "source"), "const A = 1, B_2 = 2;");
  EXPECT_EQ(o.edges(model::DEFINES, "r:c.js", "r:c.js#LIMITS@L5"), 1u);
}

TEST(Symbols, ConstantValueIsCutAfterCollapsing) {
  std::string items;
  // Every item brings a line feed and four spaces, five bytes that collapse to one. The collapsed
  // list is 473 bytes long, still far beyond the cut.
  for (int i = 0; i < 60; ++i) items += "\n    item" + std::to_string(i) + ",";
  const std::string src = "const BIG = [" + items + "\n];\n";
  auto o = run(Lang::Javascript, src, "big.js");
  auto consts = o.nodes(model::CODE_CONSTANT);
  ASSERT_EQ(consts.size(), 1u);
  std::string value = s(consts[0], "value");
  // Exactly 200 bytes shows the order of the steps. Cutting the raw text at 200 first and
  // collapsing afterwards would leave fewer.
  EXPECT_EQ(value.size(), 200u);
  EXPECT_EQ(value.rfind("[ item0, item1, item2,", 0), 0u);
  EXPECT_EQ(value.find('\n'), std::string::npos);
}

TEST(Symbols, JavascriptDefaults) {
  const std::string src =
      "function f(opts, retries = 3, ab = 1) {\n"
      "  const t = opts.timeout ?? 30; const u = opts.timeout ?? 30;\n"
      "  const w = opts.ab ?? 1;\n"
      "  const { mode = 'fast' } = opts;\n"
      "  config.default(true);\n"
      "  config.other(7);\n"
      "  x1.default(1);\n"
      "  9lives.default(2);\n"
      "}\n";
  auto o = run(Lang::Javascript, src, "d.js");
  auto defaults = o.nodes(model::CODE_DEFAULT);
  std::vector<std::string> ids;
  for (const auto* d : defaults) ids.push_back(d->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r:d.js#default:retries@L1",
                                           "r:d.js#default:timeout@L2", "r:d.js#default:mode@L4",
                                           "r:d.js#default:config@L5"}));
  // A default carries a line, a name and a value, with no span or source. Its value is text even
  // when the code holds a number.
  EXPECT_EQ(defaults[0]->props,
            model::props({{"line", 1}, {"name", "retries"}, {"value", "3"}}));
  EXPECT_EQ(s(defaults[1], "value"), "30");
  EXPECT_EQ(s(defaults[2], "value"), "'fast'");
  EXPECT_EQ(s(defaults[3], "value"), "true");
  EXPECT_EQ(o.edges(model::DEFINES, "r:d.js", "r:d.js#default:config@L5"), 1u);
  // The method calls are still call sites.
  auto names = o.call_names();
  // All three receivers count here, including x1, which yields no default: the filter on names
  // applies to defaults and not to calls.
  EXPECT_EQ(std::count(names.begin(), names.end(), "default"), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "other"), 1);
}

TEST(Symbols, JavascriptImportsAndMethods) {
  const std::string src =
      "import x from \"./lib/x.js\";\n"
      "import y from './y';\n"
      "import y2 from './y';\n"
      "class A { run() { return x(); } }\n";
  auto o = run(Lang::Javascript, src, "m.js");
  const auto* imp = o.node(model::CODE_IMPORT, "r:m.js#import:./lib/x.js");
  ASSERT_NE(imp, nullptr);
  // The quotes around a module path are dropped, whether double or single, unlike those in a
  // constant's value.
  EXPECT_EQ(s(imp, "symbol"), "./lib/x.js");
  // A repeated import is repeated, not merged.
  EXPECT_EQ(o.nodes(model::CODE_IMPORT).size(), 3u);
  // Both statements lead to the same id, so the edge count is what shows that each of them was
  // recorded.
  EXPECT_EQ(o.edges(model::IMPORTS, "r:m.js", "r:m.js#import:./y"), 2u);
  EXPECT_EQ(o.edges(model::CONTAINS, "r:m.js#A@L4", "r:m.js#run@L4"), 1u);
}

TEST(Symbols, TypescriptAndTsxShareTheirKinds) {
  const std::string src =
      "import { a } from 'a';\n"
      "interface Shape { area(): number }\n"
      "type Id = string;\n"
      "class Sq implements Shape { area(): number { return sq(2); } }\n"
      "export const limit = 10;\n"
      "function sq(x: number, scale = 1, mode?: string): number { return x * scale; }\n"
      "const z = opt.size ?? 4;\n";
  // The language is passed in explicitly, so the .ts path serves both grammars and the expected
  // ids stay the same.
  for (Lang l : {Lang::Typescript, Lang::Tsx}) {
    SCOPED_TRACE(lang::name(l));
    auto o = run(l, src, "t.ts");
    EXPECT_NE(o.node(model::CODE_CLASS, "r:t.ts#Shape@L2"), nullptr);
    EXPECT_NE(o.node(model::CODE_CLASS, "r:t.ts#Id@L3"), nullptr);
    EXPECT_NE(o.node(model::CODE_CLASS, "r:t.ts#Sq@L4"), nullptr);
    EXPECT_EQ(o.edges(model::CONTAINS, "r:t.ts#Sq@L4", "r:t.ts#area@L4"), 1u);
    EXPECT_NE(o.node(model::CODE_CONSTANT, "r:t.ts#limit@L5"), nullptr);
    EXPECT_NE(o.node(model::CODE_DEFAULT, "r:t.ts#default:scale@L6"), nullptr);
    EXPECT_NE(o.node(model::CODE_DEFAULT, "r:t.ts#default:size@L7"), nullptr);
    EXPECT_EQ(o.nodes(model::CODE_DEFAULT).size(), 2u);
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:t.ts#import:a"), nullptr);
  }
}

TEST(Symbols, GoRustCsharpRuby) {
  {
    const std::string src =
        "package m\n"
        "import (\n\t\"fmt\"\n\tstr \"strings\"\n)\n"
        "type S struct{}\n"
        "func (s *S) Run() { fmt.Println(strings.ToUpper(\"x\")) }\n";
    auto o = run(Lang::Go, src, "m.go");
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:m.go#import:fmt"), nullptr);
    // The import is named by its path, so the local alias str does not appear in the id.
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:m.go#import:strings"), nullptr);
    EXPECT_NE(o.node(model::CODE_CLASS, "r:m.go#S@L6"), nullptr);
    const auto* run_fn = o.node(model::CODE_FUNCTION, "r:m.go#Run@L7");
    ASSERT_NE(run_fn, nullptr);
    // Membership follows from byte ranges alone, so the receiver type S does not make Run a method
    // here.
    EXPECT_FALSE(run_fn->props.at("is_method").get<bool>());  // outside the type's span
    EXPECT_EQ(o.call_names(), (std::vector<std::string>{"Println", "ToUpper"}));
  }
  {
    const std::string src =
        "use std::fmt;\nuse serde;\n"
        "trait T { fn t(&self); }\n"
        "enum E { A }\n"
        "fn main() { let v = Vec::new(); helper(); v.len(); }\n";
    auto o = run(Lang::Rust, src, "m.rs");
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:m.rs#import:std::fmt"), nullptr);
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:m.rs#import:serde"), nullptr);
    EXPECT_NE(o.node(model::CODE_CLASS, "r:m.rs#T@L3"), nullptr);
    EXPECT_NE(o.node(model::CODE_CLASS, "r:m.rs#E@L4"), nullptr);
    // A path call keeps just its last segment, so Vec::new() is recorded as new, and v.len()
    // likewise as len.
    EXPECT_EQ(o.call_names(), (std::vector<std::string>{"new", "helper", "len"}));
  }
  {
    // Any named child of a using directive is an import.
    const std::string src = "using System.Text;\nusing IO = System.IO;\nnamespace N { }\n";
    auto o = run(Lang::Csharp, src, "a.cs");
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:a.cs#import:System.Text"), nullptr);
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:a.cs#import:IO"), nullptr);
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:a.cs#import:System.IO"), nullptr);
    EXPECT_NE(o.node(model::CODE_CLASS, "r:a.cs#N@L3"), nullptr);
  }
  {
    // Every identifier and constant is also a call name.
    const std::string src = "require 'json'\nclass Foo::Bar\n  def run(x)\n    go(x, Y)\n  end\nend\n";
    auto o = run(Lang::Ruby, src, "a.rb");
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:a.rb#import:json"), nullptr);
    // A qualified class name is reduced to its last part, so Foo::Bar becomes Bar, and the method
    // attaches to that node.
    EXPECT_NE(o.node(model::CODE_CLASS, "r:a.rb#Bar@L2"), nullptr);
    EXPECT_EQ(o.edges(model::CONTAINS, "r:a.rb#Bar@L2", "r:a.rb#run@L3"), 1u);
    auto names = o.call_names();
    for (const char* n : {"require", "Foo", "Bar", "run", "x", "go", "Y"})
      EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

TEST(Symbols, CTakesTheDeclaratorAsFunctionSpan) {
  const std::string src =
      "#include \"util.h\"\n"
      "int helper(int x);\n"
      "int main(void) {\n  return helper(2);\n}\n";
  for (Lang l : {Lang::C, Lang::Cpp}) {
    SCOPED_TRACE(lang::name(l));
    auto o = run(l, src, "m.c");
    EXPECT_NE(o.node(model::CODE_IMPORT, "r:m.c#import:util.h"), nullptr);
    const auto* proto = o.node(model::CODE_FUNCTION, "r:m.c#helper@L2");
    ASSERT_NE(proto, nullptr);
    // The return type int and the semicolon lie outside the declarator. A prototype yields a
    // function node just as a definition does.
    EXPECT_EQ(s(proto, "source"), "helper(int x)");
    const auto* main_fn = o.node(model::CODE_FUNCTION, "r:m.c#main@L3");
    ASSERT_NE(main_fn, nullptr);
    EXPECT_EQ(s(main_fn, "source"), "main(void)");
    // The call lies in the body, outside every function span: no caller, no edge.
    ASSERT_EQ(o.calls.size(), 1u);
    extract::FileExtraction fx{o.elements, o.funcs, o.calls, o.file_id};
    EXPECT_TRUE(extract::resolve_calls({fx}).empty());
  }
  {
    const std::string src = "class Stack {\n public:\n  void push(int v);\n};\n";
    auto o = run(Lang::Cpp, src, "s.hpp");
    // Inside a class body the declarator still lies within the class's span, so a mere declaration
    // is attached as a method.
    EXPECT_EQ(o.edges(model::CONTAINS, "r:s.hpp#Stack@L1", "r:s.hpp#push@L3"), 1u);
  }
}

TEST(Symbols, BrokenAndOddInput) {
  // Syntax errors: the well-formed parts still yield their symbols.
  auto broken = run(Lang::Python, "def ok():\n    pass\n)))( def\nclass K:\n    x = [\n", "b.py");
  EXPECT_NE(broken.node(model::CODE_FUNCTION, "r:b.py#ok@L1"), nullptr);
  // Invalid UTF-8 reaches names and sources as replacement characters.
  auto bad = run(Lang::Python, "def f\xff():\n    pass\n", "u.py");
  auto funcs = bad.nodes(model::CODE_FUNCTION);
  // Guards the loop below, which would pass without checking anything on an empty list, and the
  // access to funcs[0] after it.
  ASSERT_FALSE(funcs.empty());
  for (const auto* f : funcs) {
    EXPECT_TRUE(utf8::valid(f->id));
    EXPECT_TRUE(utf8::valid(s(f, "source")));
  }
  EXPECT_NE(s(funcs[0], "source").find("\xEF\xBF\xBD"), std::string::npos);
  // Empty files and languages without a grammar in this build yield nothing.
  EXPECT_TRUE(run(Lang::Python, "", "e.py").elements.empty());
  // The languages to check depend on the build, so the loop asks for each one whether its grammar
  // is present. With all of them present it asserts nothing.
  for (int i = 0; i < lang::FIRST_PASSTHROUGH; ++i) {
    auto l = static_cast<Lang>(i);
    if (!lang::has_grammar(l)) {
      EXPECT_TRUE(run(l, "x = 1\n", "n.x").elements.empty());
    }
  }
}

TEST(Symbols, ToolsArePerThreadAndPerLanguage) {
  run(Lang::Typescript, "let a = 1;", "a.ts");
  extract::Tools* ts = extract::TOOLING.get(Lang::Typescript);
  extract::Tools* tsx = extract::TOOLING.get(Lang::Tsx);
  ASSERT_NE(ts, nullptr);
  ASSERT_NE(tsx, nullptr);
  EXPECT_NE(ts, tsx);
  EXPECT_EQ(extract::TOOLING.get(Lang::Typescript), ts);  // built once, reused
  // Taken after both lookups, so it includes the two entries and can be compared again once the
  // other thread has ended.
  size_t here = extract::TOOLING.size();
  EXPECT_GE(here, 2u);

  TSParser* other_parser = nullptr;
  size_t other_size = 0;
  std::thread t([&] {
    // The size must be read before get, which would build an entry and hide whether the new thread
    // started with an empty cache.
    other_size = extract::TOOLING.size();
    other_parser = extract::TOOLING.get(Lang::Typescript)->parser;
  });
  t.join();
  EXPECT_EQ(other_size, 0u);
  // Only the address is compared, never what it points to, because the thread that obtained this
  // parser has ended. This thread's parser existed all along, so equal addresses would mean the
  // two threads shared it.
  EXPECT_NE(other_parser, ts->parser);
  EXPECT_EQ(extract::TOOLING.size(), here);
}

// Dropping the tools reaches every thread of the pool once, and extraction afterwards builds
// them again with the same results.
TEST(Symbols, ReleasedToolsAreGoneFromEveryPoolThreadAndComeBackOnUse) {
  // The thread count is global to the process, so it is saved and put back at the end. The checks
  // are all EXPECT, which lets a failing one still reach that last line.
  const size_t saved = pool::threads();
  pool::set_threads(4);
  const std::string text = "function f(a) { return g(a); }\nfunction g(b) { return b; }\n";
  const auto before = run(Lang::Javascript, text, "a.js").elements.size();
  std::mutex m;
  std::map<std::thread::id, size_t> tools_seen;
  // Each index records the tools of the thread it runs on, so that every thread has some.
  pool::for_each_index(64, [&](size_t) {
    extract::TOOLING.get(Lang::Javascript);
    std::lock_guard<std::mutex> lock(m);
    tools_seen[std::this_thread::get_id()] = extract::TOOLING.size();
  });
  extract::release_tools();
  std::map<std::thread::id, size_t> after_release;
  pool::on_each_thread(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        // One number carries both facts: each visit adds 1 and each tool left adds 100. A single
        // visit without tools gives 1, a second visit would give 2, and one leftover tool 101.
        after_release[std::this_thread::get_id()] += 1 + extract::TOOLING.size() * 100;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(after_release.size(), 4u);  // every thread once, each with no tools left
  for (const auto& [id, v] : after_release) EXPECT_EQ(v, 1u);
  // This call runs on the calling thread, whose tools were released as well, so it has to build
  // them again. That is why the size is at least 1 afterwards.
  EXPECT_EQ(run(Lang::Javascript, text, "a.js").elements.size(), before);
  EXPECT_GE(extract::TOOLING.size(), 1u);
  pool::set_threads(saved);
}

// A pool thread that stays busy with other work is passed over once the wait is over.
TEST(Pool, OnEachThreadPassesOverABusyThread) {
  const size_t saved = pool::threads();
  // Three threads are the caller and two workers, so holding one worker leaves two threads able to
  // respond.
  pool::set_threads(3);
  std::atomic<bool> release{false}, started{false};
  {
    // Only a pool worker takes the published index: its owner helps only when it finishes.
    pool::Stream stream([&](size_t) {
      started = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Waiting for started after this makes sure a worker is already stuck in the loop. Otherwise
    // on_each_thread could reach both workers before either took the index, and the count would be
    // 3.
    stream.publish(1);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> ran{0};
    pool::on_each_thread([&] { ++ran; }, std::chrono::milliseconds(50));
    EXPECT_EQ(ran.load(), 2);  // the caller and the free worker
    // Has to come before finish, which waits for the published index. That index cannot end while
    // release is false, so the reverse order would hang.
    release = true;
    stream.finish();
  }
  pool::set_threads(saved);
}

// Ended threads take their own state with them; the next run starts new ones, and a run that
// goes on meanwhile still runs every index once.
TEST(Pool, EndedThreadsAreStartedAnewByTheNextRun) {
  const size_t saved = pool::threads();
  pool::set_threads(4);
  // Each thread has its own copy that starts at 0, so the value tells a thread visited before from
  // a new one. The lambdas name it without capturing it and reach the copy of whichever thread
  // runs them.
  thread_local int marked = 0;
  std::mutex m;
  std::vector<int> seen;
  auto mark_all = [&] {
    seen.clear();
    pool::on_each_thread(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          seen.push_back(marked);
          marked = 1;
        },
        std::chrono::seconds(5));
    // Threads report in no fixed order, so sorting makes the lists comparable.
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  // This round only sets the marks, and its result is dropped. The next one finds four ones, which
  // shows that the same threads were visited again.
  mark_all();
  EXPECT_EQ(mark_all(), (std::vector<int>{1, 1, 1, 1}));
  pool::end_threads();
  // The caller's own mark stays; the three workers are new.
  EXPECT_EQ(mark_all(), (std::vector<int>{0, 0, 0, 1}));

  // The counters start at zero and the vector keeps its size, since atomics cannot be moved. They
  // are atomic because several threads may be counting at once.
  std::vector<std::atomic<int>> ran(200);
  {
    pool::Stream stream([&](size_t i) { ++ran[i]; });
    stream.publish(100);
    pool::end_threads();
    // The argument is a running total, not an addition: this releases indexes 100 to 199 after the
    // first hundred. The workers were ended between the two calls, so the stream has to go on
    // without them or with new ones.
    stream.publish(200);
    stream.finish();
  }
  // A 0 would be an index lost when the threads ended, a 2 one that was handed out again.
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].load(), 1) << i;
  pool::set_threads(saved);
}

}  // namespace
