// Background jobs give way to the link's frame thread by a lower priority, never a lower one each
// time a pool thread runs a job.
#include "async/thread_priority.h"

#include <gtest/gtest.h>

#include <optional>

using namespace zelk;

TEST(ThreadPriority, ABackgroundJobLowersAThreadOnceAndNoFurther)
{
    struct Case
    {
        const char *what;
        int current;
        std::optional<int> loweredBefore;
        std::optional<int> target;
    } cases[] = {
        {"a fresh thread", 0, std::nullopt, 10},
        {"a thread that runs niced already", 5, std::nullopt, 15},
        {"near the bottom", 15, std::nullopt, 19},
        {"at the bottom", 19, std::nullopt, std::nullopt},
        // The job before could not bring it back up (no rights): it stays where it is.
        {"left lowered by the last job", 10, 10, std::nullopt},
        // It did come back up: lowered to the same level again.
        {"brought back up by the last job", 0, 10, 10},
    };
    for (const Case &c : cases)
        EXPECT_EQ(backgroundNiceFor(c.current, c.loweredBefore), c.target) << c.what;
}
