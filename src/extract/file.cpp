/*
 * Turns one file's bytes into graph elements, all appended to a single vector whose order is the
 * order of emission: file node, chunks, sections, symbols. The text is first split into line
 * views, which the chunk and section emitters share and copy from. Each chunk or section node is
 * followed by its edge from the file. The language then decides which sections are made and
 * whether symbols are extracted at all.
 */
#include "extract/file.hpp"

#include <algorithm>
#include <cstring>

#include "util/chars.hpp"
#include "util/text.hpp"
#include "extract/tuning.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace {

// A zero byte within this many leading bytes keeps the file from being chunked.
constexpr size_t ZERO_BYTE_WINDOW = 8192;
constexpr size_t BODY_CHARS = 1600;
constexpr size_t NAME_CHARS = 100;
// Counted in bytes, unlike the two limits above, and only over the text left once slashes and
// surrounding blanks are stripped.
constexpr size_t MIN_COMMENT_BYTES = 120;

std::string join(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  // One line feed goes between lines and none after the last: lines of 3 and 4 bytes need 8. The
  // guard keeps the unsigned subtraction from wrapping on an empty range.
  size_t total = to > from ? to - from - 1 : 0;
  for (size_t i = from; i < to; ++i) total += lines[i].size();
  std::string out;
  out.reserve(total);
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

void emit_section(std::vector<model::Element>& out, std::string_view repo_id, std::string_view rel,
                  std::string_view file_id, const std::string& local, std::string_view name, uint64_t level,
                  std::string_view body, uint64_t start_line, uint64_t end_line) {
  std::string id = model::symbol_pk(repo_id, rel, local);
  out.push_back(model::node(model::DOC_SECTION, id,
                            model::props({{"name", std::string(name)},
                                          {"level", level},
                                          {"body", std::string(body)},
                                          {"path", std::string(rel)},
                                          {"start_line", start_line},
                                          {"end_line", end_line}})));
  // The id is moved only here, after the node above has used it.
  out.push_back(model::edge(model::DEFINES, std::string(file_id), std::move(id)));
}

// Heading level of a markdown line and where its title starts; 0 when it is no heading.
int heading_level(std::string_view line, size_t* title_at) {
  // "## Setup" gives level 2 with the title at 3. "#Setup", seven hashes, an indented "#" and a
  // bare "##" all give 0 and leave `title_at` unwritten.
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') return 0;
  *title_at = hashes + 1;
  return static_cast<int>(hashes);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    // Only one carriage return is dropped, and only before a line feed; "a\r\nb\r" gives "a" and
    // "b\r".
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

void emit_chunks(const std::vector<std::string_view>& lines, std::string_view file_id, std::string_view rel,
                 const char* lang_name, uint64_t window, uint64_t overlap, std::vector<model::Element>& out) {
  const uint64_t n = lines.size();
  if (n == 0) return;
  // An overlap as large as the window would leave no advance, so the step falls back to 1. With
  // 200 lines, a window of 100 and an overlap of 20, the step is 80 and the chunks are 1-100,
  // 81-180 and 161-200.
  const uint64_t step = overlap < window ? window - overlap : 1;
  for (uint64_t s = 0;;) {
    // Comparing with the lines left avoids overflow in `s + window`. Stopping at the first window
    // that reaches the end also prevents a further chunk made only of lines already covered.
    const bool last = window >= n - s;
    const uint64_t e = last ? n : s + window;
    std::string id(file_id);
    id += "#chunk:";
    id += std::to_string(s + 1);
    id += '-';
    id += std::to_string(e);
    out.push_back(model::node(model::CODE_CHUNK, id,
                              model::props({{"path", std::string(rel)},
                                            {"start_line", s + 1},
                                            {"end_line", e},
                                            {"text", join(lines, s, e)},
                                            {"lang", lang_name}})));
    out.push_back(model::edge(model::DEFINES, std::string(file_id), std::move(id)));
    if (last) break;
    s += step;
  }
}

namespace {

// Markdown heading sections.
void emit_doc_sections(const std::vector<std::string_view>& lines, std::string_view repo_id, std::string_view rel,
                       std::string_view file_id, std::vector<model::Element>& out) {
  struct Heading {
    size_t line;  // 0-based
    int level;
    std::string_view title;
  };
  std::vector<Heading> headings;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t at = 0;
    if (int level = heading_level(lines[i], &at)) headings.push_back({i, level, text::trim_unicode(lines[i].substr(at))});
  }
  for (size_t h = 0; h < headings.size(); ++h) {
    const Heading& hd = headings[h];
    // A heading without a title gets no section of its own, yet it still ends the section before
    // it.
    if (hd.title.empty()) continue;
    // The next heading of any level ends the section, so a parent's body does not repeat its
    // subsections.
    size_t end = h + 1 < headings.size() ? headings[h + 1].line : lines.size();  // exclusive
    std::string body = join(lines, hd.line + 1, end);
    // `cut` is a view into `body`, which must live until the section is emitted. Trimming after
    // the cut also removes blanks that the cut left at the end.
    std::string_view cut = text::trim_unicode(chars::take(body, BODY_CHARS));
    emit_section(out, repo_id, rel, file_id, "section@L" + std::to_string(hd.line + 1), hd.title,
                 static_cast<uint64_t>(hd.level), cut, hd.line + 1, std::max(end, hd.line + 1));
  }
}

// Sections for long runs of "//" line comments (JavaScript, TypeScript, TSX).
void emit_comment_sections(const std::vector<std::string_view>& lines, std::string_view repo_id,
                           std::string_view rel, std::string_view file_id, std::vector<model::Element>& out) {
  auto is_comment = [](std::string_view line) {
    std::string_view t = text::trim_start_unicode(line);
    return t.size() >= 2 && t[0] == '/' && t[1] == '/';
  };
  size_t i = 0;
  while (i < lines.size()) {
    if (!is_comment(lines[i])) {
      ++i;
      continue;
    }
    size_t first = i;
    std::vector<std::string> texts;
    size_t bytes = 0;
    // Leaves `i` at the first line after the run, so the outer loop goes on from there and `i` is
    // also the run's 1-based last line.
    for (; i < lines.size() && is_comment(lines[i]); ++i) {
      std::string_view t = text::trim_start_unicode(lines[i]);
      while (!t.empty() && t[0] == '/') t.remove_prefix(1);
      t = text::trim_unicode(t);
      // Bare "//" lines and rulers of slashes add nothing to the count, but stay in the body as
      // empty lines.
      bytes += t.size();
      texts.emplace_back(t);
    }
    if (bytes < MIN_COMMENT_BYTES) continue;
    // The first line with text names the section. There is one, since the run passed the byte
    // minimum.
    std::string_view name;
    for (const auto& t : texts) {
      if (!t.empty()) {
        name = chars::take(t, NAME_CHARS);
        break;
      }
    }
    std::string body = join(texts);
    emit_section(out, repo_id, rel, file_id, "comment@L" + std::to_string(first + 1), name, 6,
                 chars::take(body, BODY_CHARS), first + 1, i);
  }
}

}  // namespace

FileExtraction extract_file(lang::Lang lang, std::string_view bytes, std::string_view repo_id,
                            std::string_view rel, std::string_view digest) {
  FileExtraction fx;
  fx.file_id = model::file_pk(repo_id, rel);
  const char* lang_name = lang::name(lang);
  // Line feeds plus one, so "a\n" counts 2 here while `split_lines` gives one line.
  const uint64_t loc = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  fx.elements.push_back(model::node(model::CODE_FILE, fx.file_id,
                                    model::props({{"path", std::string(rel)},
                                                  {"lang", lang_name},
                                                  {"loc", loc},
                                                  {"blake3", std::string(digest)},
                                                  {"size", static_cast<uint64_t>(bytes.size())}})));

  // Valid text (the common case) is used in place; only invalid bytes cost a decoded copy.
  std::string decoded;
  std::string_view text = bytes;
  if (!utf8::valid(bytes)) {
    decoded = utf8::lossy(bytes);
    text = decoded;
  }
  // These views point into `bytes` or `decoded`, so `decoded` is declared at function scope and
  // must not change from here on.
  const std::vector<std::string_view> lines = split_lines(text);

  // The raw bytes are tested, not the decoded text. A zero byte stops only the chunks; sections
  // and symbols are still attempted.
  const size_t head = std::min(bytes.size(), ZERO_BYTE_WINDOW);
  if (head == 0 || std::memchr(bytes.data(), 0, head) == nullptr) {
    emit_chunks(lines, fx.file_id, rel, lang_name, chunk_lines(), chunk_overlap(), fx.elements);
  }

  // Markdown and the plain data formats return before symbol extraction; the script languages add
  // their comment sections and then go on to it.
  switch (lang) {
    case lang::Lang::Markdown:
      emit_doc_sections(lines, repo_id, rel, fx.file_id, fx.elements);
      return fx;
    case lang::Lang::Json:
    case lang::Lang::Yaml:
    case lang::Lang::Text:
      return fx;
    case lang::Lang::Javascript:
    case lang::Lang::Typescript:
    case lang::Lang::Tsx:
      emit_comment_sections(lines, repo_id, rel, fx.file_id, fx.elements);
      break;
    default:
      break;
  }
  // Symbols are read from the original bytes, not from the decoded copy.
  extract_symbols(lang, bytes, repo_id, rel, fx.file_id, fx.elements, fx.funcs, fx.calls);
  return fx;
}

}  // namespace extract
