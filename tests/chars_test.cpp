#include "util/chars.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Chars, TakeCountTrimLower) {
  EXPECT_EQ(chars::take("héllo", 2), "hé");
  EXPECT_EQ(chars::take("ab", 5), "ab");
  EXPECT_EQ(chars::take("a\xff" "b", 2), "a\xff");  // an invalid byte is one character
  EXPECT_EQ(chars::count("aé😀"), 3u);

  struct Case {
    std::string in, trimmed;
  } trims[] = {{"  x  ", "x"}, {"\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8", "x y"}, {" \t\n", ""}, {"", ""},
               {"\xff ", "\xff"}};
  for (const auto& c : trims) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(chars::trim(c.in), c.trimmed);
  }
  EXPECT_EQ(chars::lower("ÄRGER.Example/X"), "ärger.example/x");
  EXPECT_EQ(chars::lower("A\xff" "B"), "a\xff" "b");
}

}  // namespace
