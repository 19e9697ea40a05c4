// Ctrl+C during a run that must end cleanly: the first signal is handed to the event loop, a second
// one ends the program as the signal does (the user insists).
#include "stop_signals.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelk::cli;

TEST(StopSignals, TheFirstSignalIsHandedOnTheSecondEndsTheProgram)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // In the child: one thread, no event loop; the handler only has to be in place.
            StopSignals stop;
            ::raise(signal); // noted, the program goes on
            ::raise(signal); // ends it
            ::_exit(0);      // reached only if the second signal did not end the program
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the program went on after the second signal";
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal);
        }
    }
}

// One signal alone ends nothing: the program carries on to its clean stop.
TEST(StopSignals, OneSignalAloneEndsNothing)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StopSignals stop;
        ::raise(SIGINT);
        ::_exit(stop.ok() ? 7 : 8);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}
#endif
