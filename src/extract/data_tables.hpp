#pragma once
// Generated Go sources often hold data tables: composite literals of megabytes made of numbers,
// strings and constant expressions (Unicode and locale tables, compiled rules). Their parse trees
// take some 35 bytes per byte of source and most of a pass's time on such a file, while no
// symbol, import or call can lie inside one: a call needs parentheses, and a declaration a
// statement. The parser may leave their interiors out: it reads the ranges around them, and
// every node it makes keeps its place in the whole file.

#include <tree_sitter/api.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace data_tables {

// Interiors shorter than this are read: leaving them out would save less than it costs.
inline constexpr size_t MIN_TABLE_BYTES = 4096;
// Sources shorter than this are parsed whole: looking for their tables would cost more than
// their tables do.
inline constexpr size_t MIN_SOURCE_BYTES = 32768;

// The ranges of a Go source that its parser must read when the interior of every composite
// literal of at least `min_bytes` is left out that holds only values (numbers, strings, runes,
// names and members, nested such literals, typed or not) with keys, commas, comments, brackets
// and operators other than assignments, in the order Go accepts them, and no parenthesis; the `{`
// and `}` around each stay in.
// Empty when there is nothing to leave out, or when the source does not lex as Go (an unclosed
// string or comment, a stray `}`): then the whole source is parsed as it is.
std::vector<TSRange> go_ranges_to_parse(std::string_view src, size_t min_bytes = MIN_TABLE_BYTES,
                                       size_t min_source = MIN_SOURCE_BYTES);

}  // namespace data_tables
