#pragma once

// Small helpers shared by the libFuzzer targets.

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zelk::fuzz {

// A property does not hold: say which, and end as a crash so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// The input cut into chunks: the first byte chooses the cuts (a small generator walks the rest),
// so the fuzzer explores cuts and content together. Every chunk has at least one byte.
struct Chunked
{
    QByteArray stream;
    std::vector<QByteArray> chunks;
};
inline Chunked chunked(const std::uint8_t *data, std::size_t size)
{
    Chunked out;
    if (size == 0)
        return out;
    std::uint32_t state = 0x9E3779B9u ^ data[0];
    const std::uint32_t longest = 1 + (data[0] & 0x0F) * 3; // 1..46 bytes a chunk
    out.stream = QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    for (qsizetype at = 0; at < out.stream.size();) {
        state = state * 1664525u + 1013904223u;
        const qsizetype length = 1 + qsizetype((state >> 16) % longest);
        out.chunks.push_back(out.stream.mid(at, length));
        at += length;
    }
    return out;
}

// Qt objects (timers, the hub) want an application; one for the whole run.
inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "fuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

} // namespace zelk::fuzz
