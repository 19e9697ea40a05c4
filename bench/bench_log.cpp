// What logging a frame's line costs whoever logs it (the link's schedule thread logs each frame it
// writes): the console is written by a thread of its own, so this is the hand-over, not the terminal.
#include "log.h"

#include <benchmark/benchmark.h>

using namespace zelk;

namespace {

void BM_LogLine(benchmark::State &state)
{
    const QString line = QStringLiteral("SERVO TEST A4 : 32768");
    for (auto _ : state)
        logLine(line);
    flushConsole();
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_LogLine)->Unit(benchmark::kNanosecond);
