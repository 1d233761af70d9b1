/*
 * Checks that the version text is there and not empty.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/version.h"

TEST(Version, IsSet) { EXPECT_GT(std::strlen(quorvel_version()), 0u); }
