// Fatal checks of the library end the process with status 23 after logging
// their message; these expect exactly that.
#pragma once

#include <gtest/gtest.h>

#define EXPECT_FATAL(statement, message_regex)                                                     \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(23), message_regex)
