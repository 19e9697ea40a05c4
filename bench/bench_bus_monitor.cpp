// The bus monitor with a million lines: adding them in batches as the log delivers them, filtering
// them, and the bytes a line costs. Once on the model alone and once with the window's table on it.
#include "bus_log.h"
#include "bus_monitor/bus_monitor_window.h"
#include "hub/home_page_state.h"

#include <QCoreApplication>
#include <QTableView>
#include <benchmark/benchmark.h>

#include <chrono>

using namespace zelk;

namespace {

constexpr int kLines = 1'000'000;
constexpr int kBatch = 5'000; // about what 50 ms of a busy bus and the log's batching give

// A mix like a LOAD-heavy session: requests and replies to several servos, position lines.
QString lineOf(int i)
{
    switch (i % 4) {
    case 0: return QStringLiteral("GET : 21 05 00 %1 16 00 00 2d").arg(1 + i % 3, 2, 16, QLatin1Char('0'));
    case 1: return QStringLiteral("STATUS : 22 05 00 %1 16 %2 00 8e").arg(1 + i % 3, 2, 16, QLatin1Char('0')).arg(i & 0xFF, 2, 16, QLatin1Char('0'));
    case 2: return QStringLiteral("SERVO TEST A4 : %1").arg(i % 65536);
    default: return QStringLiteral("STATUS : 22 05 00 01 20 %1 %2 3c").arg((i >> 8) & 0xFF, 2, 16, QLatin1Char('0')).arg(i & 0xFF, 2, 16, QLatin1Char('0'));
    }
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run(benchmark::State &state, BusLogModel &model)
{
    // The lines are made before timing: the log hands them over already formatted.
    std::vector<QString> lines;
    lines.reserve(kLines);
    for (int i = 0; i < kLines; ++i)
        lines.push_back(lineOf(i));
    for (auto _ : state) {
        model.clear();
        model.setFilter(kAllBusLogKinds, {});
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            model.post(lines[static_cast<std::size_t>(i)], i * 100);
            if ((i + 1) % kBatch == 0) {
                model.flush();
                QCoreApplication::processEvents(); // let an attached view take the batch
            }
        }
        model.flush();
        const double appendMs = msSince(start);

        const auto filterStart = std::chrono::steady_clock::now();
        model.setFilter(busLogKindBit(BusLogKind::Status), *parseBusLogAddressFilter(QStringLiteral("1/1")));
        QCoreApplication::processEvents();
        const double filterMs = msSince(filterStart);
        benchmark::DoNotOptimize(model.rowCount());

        state.counters["append_1m_ms"] = appendMs;
        state.counters["filter_1m_ms"] = filterMs;
        state.counters["bytes_per_line"] =
            static_cast<double>(model.store().bytesUsed()) / static_cast<double>(model.store().size());
        state.counters["shown"] = model.rowCount();
    }
}

void BM_BusMonitorModelMillionLines(benchmark::State &state)
{
    BusLogModel model(BusLogStore::kDefaultCapacity, false);
    run(state, model);
}

void BM_BusMonitorWindowMillionLines(benchmark::State &state)
{
    HomePageState hub(nullptr);
    BusMonitorWindow window(hub);
    window.show();
    run(state, *window.model());
}

} // namespace

BENCHMARK(BM_BusMonitorModelMillionLines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusMonitorWindowMillionLines)->Iterations(1)->Unit(benchmark::kMillisecond);
