/*
 * Measures how fast the frame cutter gets through a received buffer, once with well-formed frames
 * back to back and once with bytes made to look like frame starts. Inputs are built before timing.
 */
#include "protocol/frame_cutter.h"
#include "protocol/frames.h"

#include <benchmark/benchmark.h>

using namespace zelk;

namespace {

QByteArray validFrames(qsizetype size)
{
    QByteArray out;
    int i = 0;
    // Stops at the first frame end at or past size, so no frame is cut short.
    while (out.size() < size) {
        out += buildStatusFrame(1 + (i % 50), 22 + (i % 10), i >> 8, i);
        ++i;
    }
    return out;
}

// Many 0x22 bytes with plausible length bytes: every start position is tried and fails.
QByteArray adversarialGarbage(qsizetype size)
{
    QByteArray out(size, '\0');
    // Odd positions hold 5 to 11, giving 22 06 22 08 22 0A 22 05 and so on, repeating every 14
    // bytes.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<char>(i % 2 ? 0x05 + (i % 7) : 0x22);
    return out;
}

void run(benchmark::State &state, const QByteArray &input)
{
    std::size_t frames = 0;
    for (auto _ : state) {
        // A new cutter per pass keeps leftover bytes from reaching the next one.
        FrameCutter cutter;
        cutter.feed(input, [&frames](const QByteArray &) { ++frames; });
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input.size());
}

void BM_ReceiveValidFrames(benchmark::State &state) { run(state, validFrames(state.range(0))); }
void BM_ReceiveAdversarialGarbage(benchmark::State &state) { run(state, adversarialGarbage(state.range(0))); }

} // namespace

BENCHMARK(BM_ReceiveValidFrames)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveAdversarialGarbage)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
