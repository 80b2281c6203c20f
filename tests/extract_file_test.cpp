// One file's file node, chunk windows and documentation sections.

#include "extract/file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/tuning.hpp"

namespace {

using lang::Lang;
using model::Element;

std::string lines_text(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::vector<const Element*> with_label(const std::vector<Element>& els, const char* label) {
  std::vector<const Element*> out;
  for (const auto& e : els)
    if (e.is_node() && std::string(e.node().label) == label) out.push_back(&e);
  return out;
}

std::string windows(const std::vector<Element>& els) {
  std::string out;
  for (const Element* e : with_label(els, model::CODE_CHUNK)) {
    if (!out.empty()) out += ",";
    out += std::to_string(e->node().props["start_line"].get<uint64_t>()) + "-" +
           std::to_string(e->node().props["end_line"].get<uint64_t>());
  }
  return out;
}

TEST(Chunks, WindowsOverlapAndEndAtLastLine) {
  struct Case {
    int lines;
    uint64_t window, overlap;
    const char* expected;
  };
  const Case cases[] = {
      {0, 80, 20, ""},
      {1, 80, 20, "1-1"},
      {80, 80, 20, "1-80"},
      {81, 80, 20, "1-80,61-81"},
      {100, 80, 20, "1-80,61-100"},
      {200, 80, 20, "1-80,61-140,121-200"},
      {5, 2, 0, "1-2,3-4,5-5"},
      {4, 2, 1, "1-2,2-3,3-4"},
      {5, 3, 3, "1-3,2-4,3-5"},  // overlap not below the window: step 1
      {3, UINT64_MAX, 20, "1-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.window) + "/" + std::to_string(c.overlap));
    std::string text = lines_text(c.lines);
    std::vector<Element> out;
    extract::emit_chunks(extract::split_lines(text), "r:f", "f", "python", c.window, c.overlap, out);
    EXPECT_EQ(windows(out), c.expected);
  }
  std::vector<Element> out;
  extract::emit_chunks(extract::split_lines(lines_text(100)), "r:f", "f", "python", 80, 80, out);
  EXPECT_EQ(with_label(out, model::CODE_CHUNK).size(), 21u);
}

TEST(FileElements, FileNodeChunksAndOrder) {
  auto fx = extract::extract_file(Lang::Text, "a\r\nb\n\nc\r", "repo", "dir/f.txt", std::string(64, '0'));
  EXPECT_EQ(fx.file_id, "repo:dir/f.txt");
  ASSERT_EQ(fx.elements.size(), 3u);
  const auto& file = fx.elements[0].node();
  EXPECT_STREQ(file.label, model::CODE_FILE);
  EXPECT_EQ(file.id, "repo:dir/f.txt");
  EXPECT_EQ(file.props, qv::Json::parse(R"({"blake3":")" + std::string(64, '0') +
                                        R"(","lang":"text","loc":4,"path":"dir/f.txt","size":8})"));
  const auto& chunk = fx.elements[1].node();
  EXPECT_EQ(chunk.id, "repo:dir/f.txt#chunk:1-4");
  // CRLF ends lose their carriage return; a last line without a line feed keeps it.
  EXPECT_EQ(chunk.props, qv::Json::parse(R"({"end_line":4,"lang":"text","path":"dir/f.txt","start_line":1,"text":"a\nb\n\nc\r"})"));
  const auto& def = fx.elements[2].edge();
  EXPECT_STREQ(def.rel, model::DEFINES);
  EXPECT_EQ(def.from, "repo:dir/f.txt");
  EXPECT_EQ(def.to, "repo:dir/f.txt#chunk:1-4");
  EXPECT_TRUE(def.props.empty());
}

TEST(FileElements, EdgeFiles) {
  auto empty = extract::extract_file(Lang::Json, "", "r", "e.json", "d");
  ASSERT_EQ(empty.elements.size(), 1u);
  EXPECT_EQ(empty.elements[0].node().props["loc"], 1);
  EXPECT_EQ(empty.elements[0].node().props["size"], 0);

  // The windows follow the process's tuning values (80 lines, 20 shared, unless set otherwise).
  const bool defaults = extract::chunk_lines() == 80 && extract::chunk_overlap() == 20;
  if (defaults) {
    EXPECT_EQ(windows(extract::extract_file(Lang::Text, lines_text(100), "r", "h.txt", "d").elements), "1-80,61-100");
  }

  auto newline = extract::extract_file(Lang::Text, "\n", "r", "n.txt", "d");
  EXPECT_EQ(newline.elements[0].node().props["loc"], 2);
  EXPECT_EQ(windows(newline.elements), "1-1");
  EXPECT_EQ(newline.elements[1].node().props["text"], "");

  // A zero byte among the first 8192 bytes means no chunks; one further on does not.
  std::string at_8191(8192, 'x'), at_8192(8193, 'x');
  at_8191[8191] = '\0';
  at_8192[8192] = '\0';
  EXPECT_EQ(extract::extract_file(Lang::Text, at_8191, "r", "z", "d").elements.size(), 1u);
  EXPECT_EQ(windows(extract::extract_file(Lang::Text, at_8192, "r", "z", "d").elements), "1-1");

  // Invalid bytes become one replacement character per maximal invalid sequence.
  auto bad = extract::extract_file(Lang::Text, "a\xff\xfe" "b\xe2\x82", "r", "b", "d");
  EXPECT_EQ(bad.elements[1].node().props["text"], "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(bad.elements[0].node().props["size"], 6);
}

std::vector<std::string> section_summaries(const std::vector<Element>& els) {
  std::vector<std::string> out;
  for (const Element* e : with_label(els, model::DOC_SECTION)) {
    const auto& p = e->node().props;
    out.push_back(e->node().id + "|" + p["name"].get<std::string>() + "|" + std::to_string(p["level"].get<int>()) +
                  "|" + std::to_string(p["start_line"].get<int>()) + "-" + std::to_string(p["end_line"].get<int>()) +
                  "|" + p["body"].get<std::string>());
  }
  return out;
}

TEST(DocSections, MarkdownHeadings) {
  const std::string md =
      "# Title  \n"       // 1
      "intro\n"           // 2
      "#NoBlank\n"        // 3
      "####### seven\n"   // 4
      " # indented\n"     // 5
      "#\ttab\n"          // 6
      "## Next ##\n"      // 7
      "## \n"             // 8: empty title, ends the one before
      "text after empty\n"  // 9
      "### Last\n"        // 10
      "### Adjacent\n"    // 11
      "\n  tail body  \n";  // 12, 13
  auto fx = extract::extract_file(Lang::Markdown, md, "r", "d/README.md", "d");
  EXPECT_EQ(section_summaries(fx.elements),
            (std::vector<std::string>{
                "r:d/README.md#section@L1|Title|1|1-6|intro\n#NoBlank\n####### seven\n # indented\n#\ttab",
                "r:d/README.md#section@L7|Next ##|2|7-7|",
                "r:d/README.md#section@L10|Last|3|10-10|",
                "r:d/README.md#section@L11|Adjacent|3|11-13|tail body",
            }));
  // Each section node is followed by its DEFINES edge from the file, after all chunks.
  size_t first_section = 0;
  for (size_t i = 0; i < fx.elements.size(); ++i)
    if (fx.elements[i].is_node() && std::string(fx.elements[i].node().label) == model::DOC_SECTION) {
      first_section = i;
      break;
    }
  ASSERT_GT(first_section, 0u);
  EXPECT_EQ(fx.elements[first_section + 1].edge().to, "r:d/README.md#section@L1");
  EXPECT_STREQ(fx.elements[first_section - 1].edge().rel, model::DEFINES);

  std::string long_body = "# Big\n" + std::string(2000, 'x') + "\n";
  auto big = extract::extract_file(Lang::Markdown, long_body, "r", "b.md", "d");
  EXPECT_EQ(with_label(big.elements, model::DOC_SECTION)[0]->node().props["body"].get<std::string>().size(), 1600u);
}

TEST(DocSections, LongLineCommentRuns) {
  const std::string sixty(60, 'a'), fifty_nine(59, 'b');
  const std::string src = "  // " + sixty + "\n" +      // 1
                          "\t///" + sixty + "  \n" +     // 2
                          "const x = 1; // trailing comment\n"  // 3
                          "// " + fifty_nine + "\n" +    // 4
                          "// " + fifty_nine + "\n" +    // 5
                          "/* block */\n"                // 6
                          "////\n"                       // 7
                          "// " + std::string(130, 'c') + "\n";  // 8
  auto fx = extract::extract_file(Lang::Typescript, src, "r", "a.ts", "d");
  EXPECT_EQ(section_summaries(fx.elements),
            (std::vector<std::string>{
                "r:a.ts#comment@L1|" + sixty + "|6|1-2|" + sixty + "\n" + sixty,
                "r:a.ts#comment@L7|" + std::string(100, 'c') + "|6|7-8|\n" + std::string(130, 'c'),
            }));
  // Other languages get no comment sections.
  EXPECT_TRUE(section_summaries(extract::extract_file(Lang::Text, src, "r", "a.txt", "d").elements).empty());
}

}  // namespace
