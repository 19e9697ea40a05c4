// libFuzzer target: the receive path. Bytes from the port go through the frame cutter into the
// hub's dispatcher while every kind of request slot waits. However the bytes are cut into chunks,
// the same frames come out, each one whole and verified, and the hub completes the same requests
// with the same values and tells its streams and its log the same things.
#include "hub/home_page_state.h"
#include "log.h"
#include "protocol/checksum.h"

#include "fuzz_support.h"

#include <QList>
#include <QString>
#include <QStringList>

using namespace zelk;
using namespace std::chrono_literals;

namespace {

// A hub whose request slots are armed from fuzzer bytes and whose results can be read back as
// text. armFrom() must run before the bytes are fed, and completions() after them.
class FuzzHub : public HomePageState
{
public:
    FuzzHub() : HomePageState(nullptr) {}

    // The slots as operations arm them, from a few header bytes.
    void armFrom(const std::uint8_t *h)
    {
        // A zero byte arms the slot with no address, any other byte with address 1 to 255. The
        // slots share header bytes (h[0] serves get, set and table), so one input can make several
        // wait for the same address.
        const auto address = [](std::uint8_t b) { return b == 0 ? std::nullopt : std::optional<int>(b); };
        get = _pendingGet.arm(address(h[0]), h[1]);
        // An odd h[3] supplies a value, an even one leaves it out: 3 and 0x10 give 0x0310.
        set = _pendingSet.arm(address(h[0]), h[2], (h[3] & 1) ? std::optional<int>(h[3] * 256 + h[4]) : std::nullopt);
        neutral = _pendingNeutral.arm(address(h[5]), std::nullopt);
        scan = _pendingScan.arm(address(h[5]), h[6]);
        // The top bit is forced on, which keeps the number within 0x8000 to 0xFFFF: 0x01 and 0x20
        // give 0x8120.
        table = _pendingTableChunk.arm(address(h[0]), (h[7] * 256 + h[8]) | 0x8000);
        _setIsThisYouBusy(true);
        isThisYou = _pendingIsThisYou.arm(h[9], h[10], h[11]);
        // An odd h[4] picks one of 0xA0 to 0xA4: 7 % 5 is 2, so 7 gives 0xA2.
        firmware = _pendingFirmware.arm(address(h[5]), (h[4] & 1) ? std::optional<int>(0xA0 + h[4] % 5) : std::nullopt);
    }

    template<typename T>
    static QString valueOf(const Completer<T> &c)
    {
        // The awaiter is called by hand with a zero wait instead of through co_await, so nothing
        // suspends. A slot that is not ready reads as "-".
        auto awaiter = c.wait(0ms, nullptr);
        if (!awaiter.await_ready())
            return QStringLiteral("-");
        const std::optional<T> v = awaiter.await_resume();
        if constexpr (std::is_same_v<T, QString>)
            return *v;
        else if constexpr (std::is_same_v<T, QByteArray>)
            return QString::fromLatin1(v->toHex());
        else if constexpr (std::is_same_v<T, QList<double>>) {
            QStringList parts;
            // QString::number keeps six significant digits by default, so smaller differences
            // between two runs do not show.
            for (double d : *v)
                parts << QString::number(d);
            return parts.join(u',');
        } else
            return QString::number(*v);
    }

    QStringList completions() const
    {
        // The order is fixed, so the lists of two runs can be compared entry by entry.
        return {valueOf(get), valueOf(set), valueOf(neutral), valueOf(scan), valueOf(table), valueOf(isThisYou),
                valueOf(firmware)};
    }

    Completer<QString> get;
    Completer<bool> set;
    Completer<int> neutral;
    Completer<int> scan;
    Completer<QList<double>> table;
    Completer<int> isThisYou;
    Completer<QByteArray> firmware;
};

struct Outcome
{
    QList<QByteArray> frames;
    QStringList told;        // log lines and stream values, in order
    QStringList completions; // each slot's value, or "-"
    QByteArray pending;
    bool operator==(const Outcome &) const = default;
};

// Where the log sink writes. It points into run()'s local outcome and is null outside the part
// that feeds the hub, so lines logged while the hub is built, armed or destroyed are dropped.
QStringList *g_told = nullptr;

Outcome run(const std::uint8_t *header, const std::vector<QByteArray> &chunks)
{
    Outcome out;
    FrameCutter cutter;
    for (const QByteArray &chunk : chunks)
        cutter.feed(chunk, [&](const QByteArray &frame) {
            // The second byte counts all but three bytes of the frame, so a 4 there means 7 bytes
            // in total. The cast matters where char is signed: 0x80 would otherwise read as -128.
            fuzz::check(frame.size() >= 4 && frame.size() == static_cast<std::uint8_t>(frame[1]) + 3, "frame length");
            fuzz::check(crc8Maxim(frame.left(frame.size() - 1)) == static_cast<std::uint8_t>(frame.back()), "checksum");
            out.frames.append(frame);
        });
    out.pending = cutter.pendingBytes();
    fuzz::check(out.pending.size() <= 255, "cutter holds more than one frame's bytes");

    FuzzHub hub;
    hub.armFrom(header);
    g_told = &out.told;
    // The listeners write into out by reference, so they are dropped before out is returned.
    std::vector<Subscription> subscriptions;
    const auto follow = [&](BroadcastStream<int> &stream, const char *name) {
        subscriptions.push_back(stream.listen([&out, name](int v) { out.told << QString::fromLatin1(name) + QString::number(v); }));
    };
    follow(hub.neutralStream(), "neutral ");
    follow(hub.currentPositionStream(), "position ");
    follow(hub.currentPowerStream(), "power ");
    follow(hub.currentTemperatureStream(), "temperature ");
    follow(hub.servoVoltageStream(), "voltage ");
    // Tries every one-byte order; those without a text stream return null and are skipped.
    for (int order = 0; order < 256; ++order)
        if (BroadcastStream<QString> *stream = hub.textStreamOf(order))
            subscriptions.push_back(stream->listen([&out, order](const QString &v) {
                out.told << QStringLiteral("order %1 %2").arg(order).arg(v);
            }));
    for (const QByteArray &chunk : chunks)
        hub._onDataReceived(chunk);
    // The separate cutter above saw the same chunks, so the hub must be left with the same
    // unfinished bytes.
    fuzz::check(hub.rxBufferBytes() == out.pending, "the hub's cutter kept other bytes");
    out.completions = hub.completions();
    subscriptions.clear();
    g_told = nullptr;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Runs once before the first input, so the application exists before any hub is built.
    fuzz::ensureApplication();
    // The log goes to the outcome instead of the console.
    setLogSink([](const QString &line) {
        if (g_told)
            *g_told << line;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // armFrom() reads h[0] to h[11]. An input must be longer than that, because the next byte
    // chooses the cuts; 20 bytes leave a stream of 7.
    constexpr std::size_t kHeader = 12;
    if (size <= kHeader)
        return 0;
    const fuzz::Chunked input = fuzz::chunked(data + kHeader, size - kHeader);
    const Outcome whole = run(data, {input.stream});
    const Outcome cut = run(data, input.chunks);
    // The fields are checked one by one, so the failure names the part that differs.
    fuzz::check(whole.frames == cut.frames, "cutting the bytes changed the frames");
    fuzz::check(whole.told == cut.told, "cutting the bytes changed what the hub told");
    fuzz::check(whole.completions == cut.completions, "cutting the bytes changed the completions");
    fuzz::check(whole.pending == cut.pending, "cutting the bytes changed what stays buffered");
    return 0;
}
