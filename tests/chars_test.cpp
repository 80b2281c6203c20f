/*
 * Checks that chars::take and chars::lower work on whole UTF-8 characters, accented letters
 * included, and keep invalid bytes as they are.
 */
#include "util/chars.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Chars, TakeAndLower) {
  EXPECT_EQ(chars::take("héllo", 2), "hé");
  EXPECT_EQ(chars::take("ab", 5), "ab");
  EXPECT_EQ(chars::take("a\xff" "b", 2), "a\xff");  // an invalid byte is one character
  EXPECT_EQ(chars::take("a😀b", 2), "a😀");
  EXPECT_EQ(chars::lower("ÄRGER.Example/X"), "ärger.example/x");
  EXPECT_EQ(chars::lower("A\xff" "B"), "a\xff" "b");
}

}  // namespace
