// Google Benchmark's main with a Qt application around it: the hub benchmarks need an event loop, the
// SERVO TEST cadence benchmark a widget (drawn offscreen unless a display is chosen).
#include "log.h"

#include <QApplication>
#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Standard output is the report (--benchmark_format=json is read by a parser): the program's
    // diagnostic log goes to standard error.
    zelk::setConsoleToStandardError(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
