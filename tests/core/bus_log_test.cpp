// The bus monitor's log: one sink for the console and the listeners, the bounded line store, the
// list model with its filters, batches and saved files, and the hub's connect/speed/disconnect lines.
#include "bus_log.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace zelk;

namespace {

// Decodes as UTF-8, so the tables can hold plain char literals, including the Japanese text of the
// saving test.
QString q(const char *s) { return QString::fromUtf8(s); }

// Everything written to standard output while fn runs.
std::string captureStdout(const std::function<void()> &fn)
{
    // Text still buffered from before belongs to the real standard output; unflushed, it would end
    // up in the temporary file and in the result.
    std::fflush(stdout);
    std::FILE *tmp = std::tmpfile();
    // The duplicate is the way back: the dup2 below replaces the descriptor itself, for C stdio
    // and direct writes alike.
    const int saved = dup(fileno(stdout));
    dup2(fileno(tmp), fileno(stdout));
    fn();
    // What fn left in the stdio buffer has to go out while the descriptor still points to the
    // file. Lines logged by fn may be written later than the call, so fn itself calls
    // flushConsole() when it expects console output.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file position with tmp, which therefore stands behind
    // the last byte written. Without the rewind the loop would read nothing.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;)
        out.push_back(static_cast<char>(c));
    std::fclose(tmp);
    return out;
}

// A listener that keeps what it hears, removed with the object.
struct Recorder
{
    // The listener holds this object's address, so a Recorder must stay where it was made; a copy
    // would also remove the same id a second time. The lists have no lock, so the tests log to it
    // from their own thread.
    Recorder()
    {
        id = addLogListener([this](const QString &line, qint64 timeUs) {
            lines << line;
            times.push_back(timeUs);
        });
    }
    ~Recorder() { removeLogListener(id); }
    int id;
    QStringList lines;
    std::vector<qint64> times;
};

// Reads through the model's rows rather than its store, so the result follows the current filter
// and holds what flush() or the event loop has already brought in.
QStringList shownLines(const BusLogModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.lineText(row);
    return out;
}

} // namespace

// ---------------------------------------------------------------- one sink

TEST(LogSink, ConsoleKeepsItsLinesAndListenersHearEverything)
{
    Recorder recorder;
    // Logging does not wait for the console, so flushConsole() has to run inside the captured
    // function. Without it the lines could come out after standard output was put back, and the
    // capture would miss them.
    const std::string out = captureStdout([] {
        logLine(q("GET : 21 05 00 01 16 00 00 2d"));
        logEvent(q("CONNECT : COM3 at 250000 baud"));
        logLine(q("STATUS : 22 05 00 01 16 28 00 8e"));
        flushConsole();
    });
    // The console: exactly the logged lines, no event line.
    EXPECT_EQ(out, "GET : 21 05 00 01 16 00 00 2d\nSTATUS : 22 05 00 01 16 28 00 8e\n");
    // The listener hears the event between the two frames, in the order of the calls, although the
    // console leaves it out.
    EXPECT_EQ(recorder.lines, (QStringList{q("GET : 21 05 00 01 16 00 00 2d"), q("CONNECT : COM3 at 250000 baud"),
                                           q("STATUS : 22 05 00 01 16 28 00 8e")}));
    ASSERT_EQ(recorder.times.size(), 3u);
    // Not strictly less: two lines logged in quick succession may carry the same microsecond.
    EXPECT_LE(recorder.times[0], recorder.times[1]);
    EXPECT_LE(recorder.times[1], recorder.times[2]);
}

// A paused terminal (its buffer full, nobody reading) holds nobody up: the frames' log lines wait for
// it in order, and come out once it reads again.
TEST(LogSink, APausedConsoleHoldsNobodyUp)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The pipe's size is asked for, not assumed, because the filler must fill it to the last byte.
    // With room left, the first log lines would fit and the test would prove nothing.
    const int capacity = ::fcntl(pipeEnds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::fflush(stdout);
    const int saved = ::dup(fileno(stdout));
    ::dup2(pipeEnds[1], fileno(stdout));
    const std::string filler(static_cast<std::size_t>(capacity), 'x');
    // Writing exactly the capacity into the empty pipe does not block; one byte more would, as
    // nobody reads yet.
    ASSERT_EQ(::write(pipeEnds[1], filler.data(), filler.size()), capacity);

    std::atomic<bool> returned{false};
    // Logging runs on a thread of its own, so that a blocked logLine() shows up as a failed
    // expectation and not as a test that hangs here.
    std::thread logger([&] {
        for (int i = 0; i < 1000; ++i)
            logLine(QStringLiteral("GET : %1").arg(i));
        returned = true;
    });
    // Polls for up to about five seconds and leaves as soon as the thread is done, so the usual
    // run is short.
    for (int waited = 0; waited < 5000 && !returned; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An expectation, not an assertion: returning here would leave standard output on the pipe and
    // destroy a joinable thread, which ends the whole program.
    EXPECT_TRUE(returned.load()) << "logging waited for the terminal";

    // The terminal reads again.
    std::string out;
    // Reads until read() reports the end, which comes when no write end of the pipe is open any
    // more.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    // The order matters. The logger is joined first, so that the thousand lines are handed over
    // before flushConsole() waits for them, and the reader is already running, so that this wait
    // can end.
    logger.join();
    flushConsole();
    std::fflush(stdout);
    ::dup2(saved, fileno(stdout));
    ::close(saved);
    ::close(pipeEnds[1]);
    // Both write ends, standard output and pipeEnds[1], are closed by now; with one still open the
    // reader would wait for ever. The join also makes it sound to read out from this thread.
    reader.join();
    ::close(pipeEnds[0]);

    // substr() throws when its start lies beyond the end, so the length is settled first.
    ASSERT_GE(out.size(), filler.size());
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += "GET : " + std::to_string(i) + "\n";
    // Comparing the whole rest in one go proves order and completeness: a lost, doubled or swapped
    // line changes the string.
    EXPECT_EQ(out.substr(filler.size()), expected);
}

TEST(LogSink, CapturingSinkStillFeedsListenersAndNeverSeesEvents)
{
    QStringList captured;
    // A sink takes the console's place for logged lines. It refers to the local list, so it has to
    // be unset before the list goes away.
    setLogSink([&](const QString &line) { captured << line; });
    Recorder recorder;
    const std::string out = captureStdout([] {
        logLine(q("SET : 20 05 00 01 16 0a 00 f7"));
        logEvent(q("SPEED : 500000 baud"));
    });
    setLogSink({});
    EXPECT_EQ(out, "");
    EXPECT_EQ(captured, QStringList{q("SET : 20 05 00 01 16 0a 00 f7")});
    // No wait is needed before this check: listeners are called before logLine() and logEvent()
    // return.
    EXPECT_EQ(recorder.lines, (QStringList{q("SET : 20 05 00 01 16 0a 00 f7"), q("SPEED : 500000 baud")}));
}

TEST(LogSink, RemovedListenerHearsNothingMore)
{
    // A sink that drops the lines keeps them out of the test program's own output.
    setLogSink([](const QString &) {});
    QStringList heard;
    const int id = addLogListener([&](const QString &line, qint64) { heard << line; });
    logLine(q("one"));
    removeLogListener(id);
    logLine(q("two"));
    // A listener that removes itself while it is being called.
    int selfId = 0;
    int calls = 0;
    // The id is known only after addLogListener() returns, so the lambda refers to selfId and
    // reads it when called. The log has to cope with its listeners changing in the middle of a
    // delivery.
    selfId = addLogListener([&](const QString &, qint64) {
        ++calls;
        removeLogListener(selfId);
    });
    logLine(q("three"));
    logLine(q("four"));
    setLogSink({});
    EXPECT_EQ(heard, QStringList{q("one")});
    // "three" reaches the listener, which removes itself; "four" no longer finds it.
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------- line kinds and addresses

TEST(BusLogLines, KindAndAddressOfEachLineTheProgramWrites)
{
    // The address is the frame's fourth byte, as in 21 05 00 41, which gives 0x41; -1 stands for a
    // line without one. Kind and address are judged separately: "STATUS : 22 05 00" is still a
    // Status line, though too short for an address. "SET failed:" lacks the " : " after the word
    // and so counts as Other.
    struct Case
    {
        const char *line;
        BusLogKind kind;
        int address;
    };
    const Case cases[] = {
        {"GET : 21 05 00 01 16 00 00 2d", BusLogKind::Get, 0x01},
        {"GET : 21 05 00 41 20 00 00 9B", BusLogKind::Get, 0x41}, // upper case from the SERVO TEST page
        {"SET : 20 05 00 83 16 0a 00 f7", BusLogKind::Set, 0x83},
        {"SET(wait) : 20 05 00 02 1a ff fb 11", BusLogKind::SetWait, 0x02},
        {"PARAM_WRITE(wait) : 20 05 00 01 08 00 0a d0", BusLogKind::ParamWriteWait, 0x01},
        {"STATUS : 22 05 00 03 16 28 00 8e", BusLogKind::Status, 0x03},
        {"STATUS : 22 13 01 01 a0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", BusLogKind::Status, 0x01},
        {"0xA4 : 32767", BusLogKind::A4, -1},
        {"SERVO TEST A4 : 1200", BusLogKind::ServoTestA4, -1},
        {"IS THIS YOU SESSION START : 20 05 07 00 2d 05 00 11", BusLogKind::IsThisYou, 0x00},
        {"IS THIS YOU [2/4] : 20 05 07 00 2d 05 02 33", BusLogKind::IsThisYou, 0x00},
        {"SYNCHRO A4 BLOCKED (outside sweep)", BusLogKind::Synchro, -1},
        {"CONNECT : COM3 at 250000 baud", BusLogKind::Event, -1},
        {"DISCONNECT : COM3", BusLogKind::Event, -1},
        {"SPEED : 500000 baud", BusLogKind::Event, -1},
        {"SET failed: port gone", BusLogKind::Other, -1},
        {"0xA4 write failed: port gone", BusLogKind::Other, -1},
        {"IS THIS YOU failed: port gone", BusLogKind::Other, -1},
        // Not a frame: too short, a position frame, stray characters.
        {"STATUS : 22 05 00", BusLogKind::Status, -1},
        {"GET : a4 08 01 01 01 00 7f ff 00 00 2d", BusLogKind::Get, -1},
        {"GET : 21 05 00 1 16", BusLogKind::Get, -1},
        {"GET : 21 05 00 01x16", BusLogKind::Get, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Both functions work on the bare text, with no state between lines, so the order of the
        // cases is free.
        EXPECT_EQ(busLogKindOf(c.line), c.kind);
        EXPECT_EQ(busLogAddressOf(c.line), c.address);
    }
}

// A filter is a mask and a value. A plain ID compares the low six bits, so "1" matches 0x01 and
// 0x41 alike, and 64 no longer fits. "ID/Sub" compares the whole byte, with the Sub ID less one in
// the top two bits: "3/4" is 3 << 6 | 3 = 0xC3. Blank text yields the default filter, which lets
// everything through, while nullopt means the text could not be read.
TEST(BusLogLines, AddressFilterText)
{
    struct Case
    {
        const char *text;
        std::optional<BusLogAddressFilter> filter;
    };
    const Case cases[] = {
        {"", BusLogAddressFilter{}},
        {"   ", BusLogAddressFilter{}},
        {"1", BusLogAddressFilter{0x3F, 1}},
        {" 50 ", BusLogAddressFilter{0x3F, 50}},
        {"0", BusLogAddressFilter{0x3F, 0}},
        {"1/1", BusLogAddressFilter{0xFF, 0x01}},
        {"1/2", BusLogAddressFilter{0xFF, 0x41}},
        {"3 / 4", BusLogAddressFilter{0xFF, 0xC3}},
        {"0x41", BusLogAddressFilter{0xFF, 0x41}},
        {"0XfF", BusLogAddressFilter{0xFF, 0xFF}},
        {"64", std::nullopt},
        {"-1", std::nullopt},
        {"1/5", std::nullopt},
        {"1/0", std::nullopt},
        {"0x100", std::nullopt},
        {"0x", std::nullopt},
        {"abc", std::nullopt},
        {"1/", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseBusLogAddressFilter(q(c.text)), c.filter);
    }
}

// ---------------------------------------------------------------- store

TEST(BusLogStore, MillionLinesStayAtCapacityWithinTheStatedBytes)
{
    BusLogStore store; // default capacity
    ASSERT_EQ(store.capacity(), 1'000'000u);
    const std::size_t total = 1'250'000;
    char line[64];
    // append() returns how many old lines had to go for the new one, so the sum can be checked
    // against the total.
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < total; ++i) {
        // Each line is 32 characters long, the length the bound below is asked for. The address
        // runs from 0 to 199, and the two bytes after 20 carry bits 8 to 15 and 0 to 7 of the
        // line's number.
        const int n = std::snprintf(line, sizeof line, "STATUS : 22 05 00 %02x 20 %02x %02x 00", static_cast<int>(i % 200),
                                    static_cast<int>((i >> 8) & 0xFF), static_cast<int>(i & 0xFF));
        // The buffer is overwritten on the next turn, so the text read back later has to come from
        // the store's own copy.
        dropped += store.append(static_cast<qint64>(i), std::string_view(line, static_cast<std::size_t>(n)));
    }
    EXPECT_EQ(store.size(), 1'000'000u);
    EXPECT_EQ(dropped, 250'000u);
    // Sequence numbers go on counting when lines are dropped: the first kept one is 1,250,000 -
    // 1,000,000, and endSeq() is one past the newest.
    EXPECT_EQ(store.firstSeq(), 250'000u);
    EXPECT_EQ(store.endSeq(), total);
    // The oldest kept line is line 250000, the newest the last one.
    EXPECT_EQ(store.timeUs(store.firstSeq()), 250'000);
    // 250,000 is 0x3D090, hence d0 90, and a multiple of 200, hence address 00.
    EXPECT_EQ(store.text(store.firstSeq()), "STATUS : 22 05 00 00 20 d0 90 00");
    EXPECT_EQ(store.address(store.firstSeq()), 0x00);
    EXPECT_EQ(store.address(total - 1), 0xC7);
    // The last number, 1,249,999, is 0x1312CF, hence 12 cf; its remainder by 200 is 199, or c7.
    EXPECT_EQ(store.text(total - 1), "STATUS : 22 05 00 c7 20 12 cf 00");
    // Lines of 32 bytes: the store's own accounting stays within its bound and under 64 bytes a line.
    EXPECT_LE(store.bytesUsed(), BusLogStore::bytesBound(store.capacity(), 32));
    EXPECT_LT(store.bytesUsed(), 64u * store.capacity());
    EXPECT_GT(store.bytesUsed(), 32u * store.capacity()); // the accounting counts the text
}

TEST(BusLogStore, FreesWholeBlocksAsTheyEmptyAndClears)
{
    BusLogStore store(10'000);
    for (int i = 0; i < 100'000; ++i)
        store.append(i, "GET : 21 05 00 01 16 00 00 2d");
    EXPECT_EQ(store.size(), 10'000u);
    // Ten times the capacity went through, yet the bound is that of 10,000 lines of 29 bytes.
    // Dropped lines must really give their memory back for this to hold.
    EXPECT_LE(store.bytesUsed(), BusLogStore::bytesBound(10'000, 29));
    EXPECT_EQ(store.text(99'999), "GET : 21 05 00 01 16 00 00 2d");
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    // Far less than the text of the lines just dropped, so clear() has to release the blocks and
    // not merely reset the counters.
    EXPECT_LT(store.bytesUsed(), 1024u);
    store.append(7, "after");
    EXPECT_EQ(store.size(), 1u);
    // Asks for the first line by firstSeq(), so the test does not settle whether numbering starts
    // over after clear().
    EXPECT_EQ(store.text(store.firstSeq()), "after");
    EXPECT_EQ(store.timeUs(store.firstSeq()), 7);
}

// A bus streaming the longest frames: about 800 bytes a line. The line bound alone would keep a
// million of them (0.8 GB); the text bound keeps 64 MiB, dropping the oldest lines first.
TEST(BusLogStore, LongLinesAreBoundedInBytesOldestFirst)
{
    BusLogStore store; // the default bounds
    ASSERT_EQ(store.textCapacity(), 64u * 1024 * 1024);
    std::string line = "STATUS : 22 fd 01 01 a1";
    // Starts at 23 characters and grows by three, which lands on 800 exactly.
    while (line.size() < 800)
        line += " 5a";
    const std::size_t total = 120'000; // 96 MB of text
    for (std::size_t i = 0; i < total; ++i) {
        // Eleven digits and the terminating zero cover bytes 9 to 20. The string keeps its own
        // length, so each line still counts 800 bytes.
        std::snprintf(line.data() + 9, 12, "%011zu", i); // each line tells its number
        store.append(static_cast<qint64>(i), line);
    }
    // Whole lines only: 67,108,864 / 800 gives 83,886, so the first kept line is number 36,114.
    const std::size_t kept = (64u * 1024 * 1024) / line.size();
    EXPECT_EQ(store.size(), kept);
    EXPECT_EQ(store.endSeq(), total);
    EXPECT_EQ(store.firstSeq(), total - kept) << "the oldest went first";
    EXPECT_EQ(store.timeUs(store.firstSeq()), static_cast<qint64>(total - kept));
    EXPECT_LE(store.textBytes(), store.textCapacity());
    EXPECT_EQ(store.textBytes(), kept * line.size());
    // Held memory stays near the text bound: its arenas' 1/16 reserve and up to two part-filled
    // blocks come on top, 80 MiB at most.
    EXPECT_LT(store.bytesUsed(), 80u * 1024 * 1024);
}

TEST(BusLogStore, EitherBoundDropsTheOldestAndTheNewestLineStays)
{
    // With lines of 100 bytes and a text bound of 1,050, ten fit and the odd 50 bytes stay unused.
    // The last case puts the bound below one line: the newest line is kept all the same, and
    // textBytes() is then 100 against a bound of 50.
    struct Case
    {
        const char *name;
        std::size_t lines, textBytes, lineLength, appended, kept;
    };
    const Case cases[] = {
        {"lines bind", 10, 1'000'000, 20, 50, 10},
        {"bytes bind", 1000, 1'000, 100, 50, 10},
        {"bytes bind, not a multiple", 1000, 1'050, 100, 50, 10},
        {"a line longer than the text bound is kept alone", 1000, 50, 100, 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BusLogStore store(c.lines, c.textBytes);
        // The letter tells the lines apart: of 50 lines the last has i = 49, and 49 % 26 = 23
        // gives 'x'.
        for (std::size_t i = 0; i < c.appended; ++i)
            store.append(static_cast<qint64>(i), std::string(c.lineLength, char('a' + i % 26)));
        EXPECT_EQ(store.size(), c.kept);
        EXPECT_EQ(store.firstSeq(), c.appended - c.kept);
        EXPECT_EQ(store.text(c.appended - 1), std::string(c.lineLength, char('a' + (c.appended - 1) % 26)));
        EXPECT_EQ(store.textBytes(), c.kept * c.lineLength);
        store.clear();
        EXPECT_EQ(store.textBytes(), 0u);
    }
}

// ---------------------------------------------------------------- model

namespace {

// Feeds the model by hand through post(), with times counted from the model's own origin, so that
// the expected time texts do not depend on the clock.
class ModelTest : public ::testing::Test
{
protected:
    explicit ModelTest(std::size_t capacity = 1000) : model(capacity, false) {}
    void add(const char *line, qint64 sinceOriginUs = 0) { model.post(q(line), model.originUs() + sinceOriginUs); }
    void addTraffic()
    {
        add("CONNECT : VIRTUAL at 250000 baud");
        add("GET : 21 05 00 01 16 00 00 2d");
        add("STATUS : 22 05 00 01 16 28 00 8e");
        add("GET : 21 05 00 41 16 00 00 aa");
        add("STATUS : 22 05 00 41 16 28 00 bb");
        add("SET : 20 05 00 02 16 0a 00 cc");
        add("STATUS : 22 05 00 02 16 0a 00 dd");
        add("0xA4 : 32767");
        add("SET failed: port gone");
        // Posted lines wait for the next batch; flush() turns them into rows at once, without the
        // event loop.
        model.flush();
    }

    BusLogModel model;
};

} // namespace

TEST(BusLogModelBounds, TheListKeepsWithinTheTextBoundAcrossBatches)
{
    BusLogModel model(1000, false, nullptr, 1000); // 1000 lines, 1000 bytes of text
    // Padded to 100 characters, so ten lines fill the text bound of 1000 bytes while the line
    // bound of 1000 is far off.
    const auto line = [](int i) { return QStringLiteral("STATUS : %1 ").arg(i, 4, 10, QLatin1Char('0')).leftJustified(100, u'x'); };
    int removed = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                     [&](const QModelIndex &, int first, int last) { removed += last - first + 1; });
    for (int i = 0; i < 7; ++i)
        model.post(line(i), i);
    model.flush();
    EXPECT_EQ(model.rowCount(), 7);
    for (int i = 7; i < 30; ++i) // one batch larger than the bound
        model.post(line(i), i);
    model.flush();
    ASSERT_EQ(model.rowCount(), 10);
    EXPECT_EQ(removed, 7) << "the views heard of every row that went";
    EXPECT_EQ(model.lineText(0), line(20));
    EXPECT_EQ(model.lineText(9), line(29));
    EXPECT_LE(model.store().textBytes(), 1000u);
    // Filtered, the same bound holds.
    model.setFilter(busLogKindBit(BusLogKind::Status), {});
    for (int i = 30; i < 35; ++i)
        model.post(line(i), i);
    model.flush();
    EXPECT_EQ(model.rowCount(), 10);
    // Thirty-five lines were posted in total and ten fit, which leaves 25 to 34.
    EXPECT_EQ(model.lineText(0), line(25));
}

TEST_F(ModelTest, FiltersByKindAddressAndBoth)
{
    addTraffic();
    const std::uint32_t status = busLogKindBit(BusLogKind::Status);
    const std::uint32_t getSet = busLogKindBit(BusLogKind::Get) | busLogKindBit(BusLogKind::Set);
    struct Case
    {
        const char *name;
        std::uint32_t kinds;
        const char *address;
        QStringList expected;
    };
    // The first entry takes its expected lines from the model while no filter is set yet, so the
    // table must be built before the loop.
    const Case cases[] = {
        {"all", kAllBusLogKinds, "", shownLines(model)},
        {"STATUS",
         status,
         "",
         {q("STATUS : 22 05 00 01 16 28 00 8e"), q("STATUS : 22 05 00 41 16 28 00 bb"),
          q("STATUS : 22 05 00 02 16 0a 00 dd")}},
        {"ID 1, any Sub ID",
         kAllBusLogKinds,
         "1",
         {q("GET : 21 05 00 01 16 00 00 2d"), q("STATUS : 22 05 00 01 16 28 00 8e"), q("GET : 21 05 00 41 16 00 00 aa"),
          q("STATUS : 22 05 00 41 16 28 00 bb")}},
        {"STATUS of 1/2", status, "1/2", {q("STATUS : 22 05 00 41 16 28 00 bb")}},
        {"GET and SET of 0x02", getSet, "0x02", {q("SET : 20 05 00 02 16 0a 00 cc")}},
        {"events", busLogKindBit(BusLogKind::Event), "", {q("CONNECT : VIRTUAL at 250000 baud")}},
        {"other", busLogKindBit(BusLogKind::Other), "", {q("SET failed: port gone")}},
        {"nobody at 9", kAllBusLogKinds, "9", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The dereference needs a text that parses, which holds for the addresses in this table.
        // Each call replaces the filter before it, so no reset is needed between cases.
        model.setFilter(c.kinds, *parseBusLogAddressFilter(q(c.address)));
        EXPECT_EQ(shownLines(model), c.expected);
    }
}

TEST_F(ModelTest, FilteredViewTakesNewLinesAndLosesDroppedOnes)
{
    BusLogModel small(6, false);
    // Set before any line arrives, so the filter is applied as lines come in and not by going
    // through the store afterwards.
    small.setFilter(busLogKindBit(BusLogKind::Status), {});
    for (int i = 0; i < 4; ++i) {
        small.post(QStringLiteral("STATUS : 22 05 00 01 16 %1 00 00").arg(i, 2, 16, QLatin1Char('0')), 0);
        small.post(QStringLiteral("GET : 21 05 00 01 16 00 00 2d"), 0);
    }
    small.flush();
    // 8 lines into 6: the first STATUS and GET went; three STATUS lines remain visible.
    EXPECT_EQ(shownLines(small), (QStringList{q("STATUS : 22 05 00 01 16 01 00 00"), q("STATUS : 22 05 00 01 16 02 00 00"),
                                              q("STATUS : 22 05 00 01 16 03 00 00")}));
    QSignalSpy removed(&small, &QAbstractItemModel::rowsRemoved);
    small.post(q("GET : 21 05 00 01 16 00 00 2d"), 0);
    small.post(q("GET : 21 05 00 01 16 00 00 2d"), 0);
    small.post(q("STATUS : 22 05 00 01 16 04 00 00"), 0);
    small.flush();
    // The store held status 1, 2 and 3, each followed by a GET. Three new lines push out status 1,
    // its GET and status 2; the two visible rows among them are neighbours and leave in one
    // removal.
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(shownLines(small), (QStringList{q("STATUS : 22 05 00 01 16 03 00 00"), q("STATUS : 22 05 00 01 16 04 00 00")}));
    // Back to every line: the six kept ones.
    small.setFilter(kAllBusLogKinds, {});
    // Hidden lines count towards the six as well, so lifting the filter brings back the GET lines
    // still in the store.
    EXPECT_EQ(small.rowCount(), 6);
}

TEST_F(ModelTest, BurstOfLinesIsOneInsertion)
{
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    for (int i = 0; i < 5000; ++i)
        add("STATUS : 22 05 00 01 20 00 10 00", i);
    EXPECT_EQ(model.rowCount(), 0); // nothing before the batch
    // Waits with the event loop running, since the batch is delivered from there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inserted.count() > 0; }, 5000));
    // Gives a second insertion the chance to arrive, so that the count of one below means
    // something.
    QCoreApplication::processEvents();
    ASSERT_EQ(inserted.count(), 1);
    // 5000 lines into a store of 1000: the newest 1000, in one insertion.
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 0);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 999);
    EXPECT_EQ(model.rowCount(), 1000);
    EXPECT_EQ(model.timeText(0), q("4.000"));
    EXPECT_EQ(model.timeText(999), q("4.999"));
}

TEST_F(ModelTest, TimesCountFromTheLastConnect)
{
    add("GET : 21 05 00 01 16 00 00 2d", 1500);           // before any connect: since the model was made
    add("CONNECT : COM3 at 250000 baud", 10'000);
    add("STATUS : 22 05 00 01 16 28 00 8e", 12'345);
    add("DISCONNECT : COM3", 2'000'000);
    add("CONNECT : COM4 at 250000 baud", 5'000'000);
    add("GET : 21 05 00 01 16 00 00 2d", 5'000'007);
    model.flush();
    QStringList times;
    for (int row = 0; row < model.rowCount(); ++row)
        times << model.timeText(row);
    // A connect sets the zero point for itself and the lines after it: 12,345 - 10,000 µs is
    // 2.345. A disconnect leaves it alone, hence 2,000,000 - 10,000 µs as 1990.000, and earlier
    // lines keep the time they had.
    EXPECT_EQ(times, (QStringList{q("1.500"), q("0.000"), q("2.345"), q("1990.000"), q("0.000"), q("0.007")}));
    EXPECT_EQ(model.data(model.index(2, BusLogModel::TimeColumn)).toString(), q("2.345"));
    EXPECT_EQ(model.data(model.index(2, BusLogModel::LineColumn)).toString(), q("STATUS : 22 05 00 01 16 28 00 8e"));
}

TEST_F(ModelTest, SavesTheShownLinesExactly)
{
    addTraffic();
    // addTraffic() put its CONNECT at the origin, so this line's time is the full 61,234,567 µs
    // after it.
    model.post(q("STATUS : 22 05 00 01 16 29 00 8f"), model.originUs() + 61'234'567);
    model.flush();
    // "1/1" compares the whole byte, so the status line of 0x41 stays out of the file although its
    // ID is also 1.
    model.setFilter(busLogKindBit(BusLogKind::Status), *parseBusLogAddressFilter(q("1/1")));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bus log.txt"));
    // No value means success; a failure comes back as its text.
    ASSERT_EQ(model.saveShown(path), std::nullopt);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("0.000\tSTATUS : 22 05 00 01 16 28 00 8e\n"
                                         "61234.567\tSTATUS : 22 05 00 01 16 29 00 8f\n"));
}

TEST_F(ModelTest, SavingKeepsUnicodeAndReportsFailure)
{
    add("FW UPDATE version read failed: ファイル");
    model.flush();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    ASSERT_EQ(model.saveShown(path), std::nullopt);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), q("0.000\tFW UPDATE version read failed: ファイル\n"));
    // Into a folder that does not exist: an error text, no file.
    const QString bad = dir.filePath(QStringLiteral("missing/log.txt"));
    const auto error = model.saveShown(bad);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->isEmpty());
    EXPECT_FALSE(QFile::exists(bad));
}

TEST_F(ModelTest, ClearEmptiesTheListAndKeepsTakingLines)
{
    addTraffic();
    add("GET : 21 05 00 01 16 00 00 2d"); // queued, not yet shown: cleared too
    model.clear();
    // Without this flush a line left in the queue by clear() would go unnoticed, since the list is
    // empty until the next batch anyway.
    model.flush();
    EXPECT_EQ(model.rowCount(), 0);
    add("STATUS : 22 05 00 01 16 28 00 8e");
    model.flush();
    EXPECT_EQ(shownLines(model), QStringList{q("STATUS : 22 05 00 01 16 28 00 8e")});
}

TEST(BusLogModelListening, TakesLinesFromEveryThreadThroughTheLog)
{
    setLogSink([](const QString &) {});
    // Made without arguments, the model listens to the log by itself; the lines below reach it
    // without post().
    BusLogModel model;
    logLine(q("GET : 21 05 00 01 16 00 00 2d"));
    std::thread other([] {
        for (int i = 0; i < 100; ++i)
            logLine(QStringLiteral("STATUS : 22 05 00 01 20 00 %1 00").arg(i, 2, 16, QLatin1Char('0')));
    });
    // Joined before the wait, so the hundred lines are already logged and only the batch on this
    // thread is outstanding.
    other.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 101; }, 5000));
    setLogSink({});
    EXPECT_EQ(model.lineText(0), q("GET : 21 05 00 01 16 00 00 2d"));
    // The last number is 99, written as hex 63. Together with row 0 it shows that the queue kept
    // the order across the two threads.
    EXPECT_EQ(model.lineText(100), q("STATUS : 22 05 00 01 20 00 63 00"));
}

// ---------------------------------------------------------------- the hub's event lines

TEST(BusLogHubEvents, ConnectSpeedAndDisconnectOnTheVirtualBus)
{
    QStringList console;
    setLogSink([&](const QString &line) { console << line; });
    VirtualServoBus bus;
    populateDefaultServos(bus);
    bus.setZeroLatency(true);
    // The provider points to the bus and the hub to the provider, so they are made in this order
    // and go away in the reverse one.
    VirtualBusPortProvider provider{&bus};
    // Must exist before the hub connects, or the CONNECT line would be missed.
    BusLogModel model;
    {
        HomePageState hub{&provider};
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
        // Parameter 22 is the 16 in the GET frame expected below.
        EXPECT_EQ(test::runTask(hub.readParameter(22)), std::optional<QString>(q("40")));
        hub._setZelkBaudRate(500000);
        hub._setZelkBaudRate(250000);
        hub._disconnect();
        hub._disconnect(); // already disconnected: no second line
    }
    model.flush();
    setLogSink({});
    // The status line is taken from what the console got, less its nine characters of "STATUS : ",
    // so this compares the two receivers. value() yields an empty string when the line is missing,
    // and the size check below then reports it.
    const QStringList expected{q("CONNECT : VIRTUAL at 250000 baud"),
                               q("GET : 21 05 00 01 16 00 00 2d"),
                               q("STATUS : ") + console.value(1).mid(9),
                               q("SPEED : 500000 baud"),
                               q("SPEED : 250000 baud"),
                               q("DISCONNECT : VIRTUAL")};
    EXPECT_EQ(shownLines(model), expected);
    // The console got the frames only, as before.
    ASSERT_EQ(console.size(), 2);
    EXPECT_EQ(console.at(0), q("GET : 21 05 00 01 16 00 00 2d"));
    EXPECT_TRUE(console.at(1).startsWith(q("STATUS : 22 05 00 01 16 ")));
    EXPECT_EQ(model.timeText(0), q("0.000"));
}
