#include <gtest/gtest.h>
TEST(Keys, Placeholder) {}
