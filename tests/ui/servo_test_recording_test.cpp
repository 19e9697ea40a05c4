// Telemetry recording on the SERVO TEST page: a recording of a SINE WAVE on the virtual servo bus
// saved as CSV and checked against the frames on the bus, the limits that end a recording, saving
// that fails, disconnecting and leaving the tab, and the plot's decimation and drawing.
#include "home_page.h"
#include "hub/home_page_state.h"
#include "overlay_dialog.h"
#include "pages/page_factories.h"
#include "servo_test_page_support.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "widgets/telemetry_plot.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTemporaryDir>

#include <cmath>

using namespace zelk;
using namespace zelk::test;
using Channel = TelemetryRecording::Channel;

namespace {

// Checks telemetry recording from three distances. One test drives a page over the virtual servo
// bus and compares the saved CSV with the recording and with the raw frames. The fixture tests
// build a page whose streams, messages and file choice they control, so that limits, failed saves
// and disconnects can be provoked at will, and a whole-window test switches tabs under a running
// recording. The rest feed known points to the decimation, the ticks and the painted plot. Saving
// is asynchronous, so a test waits until isSavingCsv() turns false before it reads the message or
// the file.
struct CsvRow
{
    qint64 timeMs;
    QString channel;
    // Kept as text, because the voltage check looks at how the number is written, not just at its
    // size.
    QString value;
};

// The file's header line and its rows, split by hand (not by the code under test).
std::pair<QString, QList<CsvRow>> readCsv(const QString &path)
{
    QFile file(path);
    // An unreadable or empty file gives an empty header and no rows, so the caller's row count
    // check fails instead of the helper.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The file is opened without text translation, so a stray carriage return would stay in the
    // header and fail its comparison. Skipping empty parts drops the piece behind the last
    // newline, which would otherwise count as a row.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {};
    QList<CsvRow> rows;
    for (const QString &line : lines.mid(1)) {
        // value() gives an empty string for a missing cell, so a short line becomes a row with
        // time 0 or empty text, which the comparisons can report, rather than an index out of
        // range.
        const QStringList cells = line.split(u',');
        rows.append({cells.value(0).toLongLong(), cells.value(1), cells.value(2)});
    }
    return {lines.first(), rows};
}

// Keeps the order of the file. toInt() turns text with decimals into 0, so this suits the
// whole-number channels such as command and position, not voltage.
QList<int> valuesOf(const QList<CsvRow> &rows, const QString &channel)
{
    QList<int> out;
    for (const auto &r : rows)
        if (r.channel == channel)
            out << r.value.toInt();
    return out;
}

// A missing label reads as empty text, so the expectation on it fails without a null pointer being
// used.
QString labelText(QWidget *root, const QString &objectName)
{
    auto *label = root->findChild<QLabel *>(objectName);
    return label ? label->text() : QString();
}

} // namespace

// ---------------------------------------------------------------- on the virtual servo bus

TEST(ServoTestRecordingOnVirtualBus, ASineWaveRecordingSavesEveryValueAndTheCommandsOnTheBus)
{
    ScopedTimeScale scale(0.5);
    setLogSink([](const QString &) {});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VirtualServoBus bus;
    populateDefaultServos(bus);
    VirtualBusPortProvider provider(&bus);
    HomePageState hub(&provider);
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    // Declared outside the block below because the page's message callback holds it by reference;
    // the page is destroyed at the end of that block, while the list, the hub and the bus still
    // exist.
    QStringList messages;
    {
        std::unique_ptr<TabPage> page(createServoTestPage(
            PageContext{hub, [&](const QString &m, int) { messages << m; }}, nullptr));
        auto *servoTest = qobject_cast<CommunicationPage *>(page.get());
        ASSERT_NE(servoTest, nullptr);
        page->setHubView(hubViewOf(hub));
        page->resize(980, 740);
        page->show();
        const QString path = dir.filePath(QStringLiteral("sine.csv"));
        // The chooser captures this variable by reference, so assigning to it later sends the next
        // save to another file without installing a new chooser.
        QString chosen = dir.filePath(QStringLiteral("during.csv"));
        servoTest->setCsvFileChooser([&](QWidget *, const QString &suggested) {
            EXPECT_TRUE(suggested.endsWith(QStringLiteral(".csv"))) << suggested.toStdString();
            return chosen;
        });

        QTest::mouseClick(servoTest->button(QStringLiteral("RECORD")), Qt::LeftButton);
        ASSERT_TRUE(servoTest->isRecording());
        ASSERT_NE(servoTest->button(QStringLiteral("STOP RECORDING")), nullptr);
        QTest::mouseClick(servoTest->button(QStringLiteral("SINE WAVE")), Qt::LeftButton);
        const auto recording = servoTest->recording();
        // Each condition serves a later check: 1500 ms for the time of the last row, and at least
        // one temperature and one voltage for the set of channels. Stopping on time alone could
        // miss the less frequent readings.
        ASSERT_TRUE(eventually([&] {
            return recording->lastTimeMs() >= 1500 && recording->countOf(Channel::Temperature) > 0
                   && recording->countOf(Channel::Voltage) > 0;
        }));
        // A save while the stream and the recording run: it writes what was recorded when it began,
        // on its worker, and the recording goes on growing meanwhile without losing a value.
        const qint64 atSave = recording->size();
        QTest::mouseClick(servoTest->button(QStringLiteral("SAVE CSV...")), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return !servoTest->isSavingCsv(); }));
        EXPECT_EQ(messages.last(), QStringLiteral("Saved during.csv"));
        const auto during = readCsv(chosen).second;
        ASSERT_EQ(during.size(), atSave);
        for (qsizetype i = 0; i < during.size(); ++i) {
            // Samples are added at the end, so row i of the file still matches sample i even
            // though the recording is longer by now.
            const auto sample = recording->at(i);
            ASSERT_EQ(during[i].timeMs, static_cast<qint64>(sample.timeMs)) << "row " << i;
            ASSERT_EQ(during[i].channel.toLatin1(), TelemetryRecording::channelName(sample.channel)) << "row " << i;
        }
        ASSERT_TRUE(eventually([&] { return recording->size() > atSave + 50; }));
        chosen = path;

        QTest::mouseClick(servoTest->button(QStringLiteral("STOP RECORDING")), Qt::LeftButton);
        EXPECT_FALSE(servoTest->isRecording());
        // Read after the stop, then compared again after the event loop has run for a while, which
        // gives a late value the chance to show up. The same number must appear in the status, the
        // second file and the plot's summary.
        const qint64 kept = recording->size();
        pump(100);
        EXPECT_EQ(recording->size(), kept) << "nothing is added after the stop";
        EXPECT_TRUE(labelText(page.get(), QStringLiteral("recordingStatus"))
                        .contains(QString::number(kept) + QStringLiteral(" values")));

        QTest::mouseClick(servoTest->button(QStringLiteral("SAVE CSV...")), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return !servoTest->isSavingCsv(); }));
        EXPECT_EQ(messages.last(), QStringLiteral("Saved sine.csv"));
        const auto [header, rows] = readCsv(path);
        EXPECT_EQ(header, QStringLiteral("time_ms,channel,value"));
        ASSERT_EQ(rows.size(), kept);
        // Times count from the start of the recording, not from when the page opened or the port
        // connected, so the first row lies close to zero.
        EXPECT_LT(rows.first().timeMs, 100);
        EXPECT_GE(rows.last().timeMs, 1500);
        // Equal times are allowed, since values of different channels can fall in the same
        // millisecond; going backwards is not.
        for (qsizetype i = 1; i < rows.size(); ++i)
            ASSERT_LE(rows[i - 1].timeMs, rows[i].timeMs) << "row " << i;
        QSet<QString> channels;
        for (const auto &r : rows)
            channels.insert(r.channel);
        EXPECT_EQ(channels, (QSet<QString>{QStringLiteral("position"), QStringLiteral("command"),
                                           QStringLiteral("power"), QStringLiteral("temperature"),
                                           QStringLiteral("voltage")}));

        // The commands are exactly the position values written on the bus while recording.
        QList<int> onBus;
        // An 11-byte frame starting with 0xA4 carries the position in bytes 6 and 7, high byte
        // first: 0x80 0x00 gives 128 * 256 + 0 = 32768. The casts matter because a plain char may
        // be signed, and 0x80 would then count as -128.
        for (const QByteArray &frame : bus.writtenFrames())
            if (frame.size() == 11 && static_cast<quint8>(frame[0]) == 0xA4)
                onBus << static_cast<quint8>(frame[6]) * 256 + static_cast<quint8>(frame[7]);
        const QList<int> commands = valuesOf(rows, QStringLiteral("command"));
        // Has to be an assertion that ends the test, because first() and the dereferenced
        // max_element() below need a list that is not empty.
        ASSERT_GE(commands.size(), 50);
        EXPECT_EQ(commands.first(), kNeutral) << "the sine starts at zero";
        EXPECT_GT(*std::max_element(commands.begin(), commands.end()), kHalfRight) << "and rises";
        // The sine keeps running after the recording stops, so the bus holds more positions than
        // the file. The comparison starts at the first recorded command and takes as many as were
        // recorded; one lost, doubled or swapped command makes the lists differ.
        const qsizetype at = onBus.indexOf(commands.first());
        ASSERT_GE(at, 0);
        EXPECT_EQ(onBus.mid(at, commands.size()), commands);
        // The servo followed, and its readings are recorded as it reported them.
        const QList<int> positions = valuesOf(rows, QStringLiteral("position"));
        EXPECT_GT(*std::max_element(positions.begin(), positions.end()), kNeutral + 2000);
        // Exactly three decimals are required: 7.400 matches, 7.4 does not.
        const QRegularExpression volts(QStringLiteral("^\\d+\\.\\d{3}$"));
        for (const auto &r : rows) {
            if (r.channel == QStringLiteral("voltage")) {
                EXPECT_TRUE(volts.match(r.value).hasMatch()) << r.value.toStdString();
            }
        }

        // The plot opens over the window with the recording's summary, and closes.
        QTest::mouseClick(servoTest->button(QStringLiteral("PLOT")), Qt::LeftButton);
        const auto dialogs = OverlayDialog::openDialogs(page.get());
        ASSERT_EQ(dialogs.size(), 1);
        EXPECT_EQ(dialogs.first()->title(), QStringLiteral("Telemetry Recording"));
        EXPECT_NE(dialogs.first()->findChild<TelemetryPlot *>(), nullptr);
        EXPECT_TRUE(labelText(dialogs.first(), QStringLiteral("recordingSummary")).startsWith(QString::number(kept)));
        dialogs.first()->done(0);
    }
    setLogSink({});
}

// ---------------------------------------------------------------- on a fake port

class ServoTestRecording : public ServoTestPageFixture
{
protected:
    // Builds the page with its operations replaced by the test's own: the streams are the
    // fixture's, so a test can add a value by hand, and messages land in a list. Calling it again
    // replaces the page. Without a connection the view has no port either.
    void makeRecordingPage(TelemetryRecordingLimits limits = {}, bool connected = true)
    {
        ServoTestOps ops;
        ops.updateServoPosition = [this](int v) { stored << v; };
        ops.currentPositionStream = &positionStream;
        ops.currentPowerStream = &powerStream;
        ops.currentTemperatureStream = &temperatureStream;
        ops.servoVoltageStream = &voltageStream;
        ops.showMessage = [this](const QString &m, int) { messages << m; };
        // Reads chosenPath when a save asks for it, so a test can change the path between two
        // saves on the same page. An empty path stands for a cancelled dialog.
        ops.chooseCsvFile = [this](QWidget *, const QString &) { return chosenPath; };
        ops.recordingLimits = limits;
        page = std::make_unique<CommunicationPage>(std::move(ops));
        view.isConnected = connected;
        view.port = connected ? &port : nullptr;
        page->setHubView(view);
        page->resize(980, 640);
        page->show();
    }

    QStringList messages;
    QString chosenPath;
};

TEST_F(ServoTestRecording, ButtonsAndStatusFollowTheStateInBothLanguages)
{
    // Not connected, so no commands are sent and the two values added by hand are the whole
    // recording. It also shows that recording does not need a port.
    makeRecordingPage({}, false);
    struct Case
    {
        bool japanese;
        const char *record, *stop, *save, *plot, *idle, *values;
    } cases[] = {
        {false, "RECORD", "STOP RECORDING", "SAVE CSV...", "PLOT", "Not recording", " values"},
        {true, "記録開始", "記録停止", "CSV保存...", "グラフ", "記録なし", " 件"},
    };
    for (const auto &c : cases) {
        HubView v = view;
        v.isJapanese = c.japanese;
        setView(v);
        EXPECT_NE(page->button(QString::fromUtf8(c.save)), nullptr) << c.save;
        EXPECT_NE(page->button(QString::fromUtf8(c.plot)), nullptr) << c.plot;
        // Holds in the first pass alone; in the second the page already has the recording of the
        // first, so the idle text no longer applies.
        if (!page->recording()) {
            EXPECT_EQ(page->recordingStatus()->text(), QString::fromUtf8(c.idle));
        }
        press(QString::fromUtf8(c.record));
        EXPECT_TRUE(page->isRecording());
        positionStream.add(1234);
        voltageStream.add(7400);
        press(QString::fromUtf8(c.stop));
        EXPECT_FALSE(page->isRecording());
        // Each pass adds one position and one voltage. If the second recording continued the
        // first, the size would be 4.
        EXPECT_EQ(page->recording()->size(), 2) << "a new recording replaces the last";
        EXPECT_TRUE(page->recordingStatus()->text().endsWith(QStringLiteral("2") + QString::fromUtf8(c.values)))
            << page->recordingStatus()->text().toStdString();
        EXPECT_EQ(page->recordingStatus()->accessibleName(), page->recordingStatus()->text());
    }
    positionStream.add(5);
    EXPECT_EQ(page->recording()->size(), 2) << "values after the stop are not recorded";
}

TEST_F(ServoTestRecording, ALimitStopsTheRecordingWithAMessageAndKeepsItsData)
{
    // The limits are a number of samples and a duration in milliseconds. The first case ends at
    // exactly 40 samples, far from its hour. The second ends after 300 ms with no samples, so the
    // duration must be watched by time passing and not just when a value arrives.
    struct Case
    {
        const char *name;
        TelemetryRecordingLimits limits;
        bool streaming; // position commands and polls flowing, or nothing arriving at all
        qint64 expectedSize;
    } cases[] = {
        {"sample count", {40, 3600000}, true, 40},
        {"duration with nothing arriving", {1000000, 300}, false, 0},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that the last message cannot be left over from the case
        // before.
        messages.clear();
        makeRecordingPage(c.limits, c.streaming);
        if (c.streaming)
            press(QStringLiteral("STOP")); // neutral hold: commands every 14 ms
        press(QStringLiteral("RECORD"));
        ASSERT_TRUE(eventually([&] { return !page->isRecording(); })) << c.name;
        EXPECT_EQ(page->recording()->size(), c.expectedSize) << c.name;
        ASSERT_FALSE(messages.isEmpty()) << c.name;
        EXPECT_TRUE(messages.last().startsWith(QStringLiteral("Recording stopped: it reached its limit")))
            << messages.last().toStdString();
        EXPECT_NE(page->button(QStringLiteral("RECORD")), nullptr) << c.name;
        const qint64 kept = page->recording()->size();
        // In the streaming case commands still flow here, so an unchanged size shows that the
        // limit closed the recording and not that the values ran out.
        pump(60);
        EXPECT_EQ(page->recording()->size(), kept) << c.name;
        EXPECT_EQ(page->isStreaming(), c.streaming) << "the bus cadence is not the recording's business";
    }
}

TEST_F(ServoTestRecording, AFailedSaveKeepsTheRecordingAndSaysWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    makeRecordingPage();
    press(QStringLiteral("SAVE CSV..."));
    EXPECT_EQ(messages.last(), QStringLiteral("Nothing has been recorded yet."));

    press(QStringLiteral("RECORD"));
    // STOP is the motion button, not STOP RECORDING: it makes the page send neutral commands,
    // which gives the recording something to hold.
    press(QStringLiteral("STOP"));
    ASSERT_TRUE(eventually([&] { return page->recording()->countOf(Channel::Command) >= 5; }));
    press(QStringLiteral("STOP RECORDING"));
    const qint64 kept = page->recording()->size();

    // A folder whose parent is a file cannot be written, even by root.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // Closing leaves an empty file in place, and the path chosen next uses that file as if it were
    // a folder.
    blocker.close();
    chosenPath = dir.filePath(QStringLiteral("file/run.csv"));
    press(QStringLiteral("SAVE CSV..."));
    ASSERT_TRUE(eventually([&] { return !page->isSavingCsv(); }));
    EXPECT_TRUE(messages.last().startsWith(QStringLiteral("Could not save the CSV file: "))) << messages.last().toStdString();
    // The prefix alone would pass the check above; being longer proves that a reason follows it.
    EXPECT_GT(messages.last().size(), QStringLiteral("Could not save the CSV file: ").size()) << "with the reason";
    EXPECT_EQ(page->recording()->size(), kept);

    // Cancelling the dialog does nothing; a good path then saves the same recording.
    chosenPath.clear();
    const qsizetype shown = messages.size();
    press(QStringLiteral("SAVE CSV..."));
    EXPECT_EQ(messages.size(), shown);
    chosenPath = dir.filePath(QStringLiteral("run.csv"));
    press(QStringLiteral("SAVE CSV..."));
    ASSERT_TRUE(eventually([&] { return !page->isSavingCsv(); }));
    EXPECT_EQ(messages.last(), QStringLiteral("Saved run.csv"));
    EXPECT_EQ(readCsv(chosenPath).second.size(), kept);
}

TEST_F(ServoTestRecording, DisconnectingStopsTheRecordingAndKeepsIt)
{
    makeRecordingPage();
    press(QStringLiteral("RECORD"));
    press(QStringLiteral("STOP"));
    ASSERT_TRUE(eventually([&] { return page->recording()->countOf(Channel::Command) >= 3; }));

    // A long operation elsewhere takes the port but not the connection: recording goes on.
    HubView busy = view;
    // The port is null here just as after a disconnect, but isConnected stays true. The recording
    // must follow the connection, not the port.
    busy.synchroBusy = true;
    busy.port = nullptr;
    setView(busy);
    EXPECT_TRUE(page->isRecording());
    setView(view);

    HubView gone = view;
    gone.isConnected = false;
    gone.port = nullptr;
    setView(gone);
    EXPECT_FALSE(page->isRecording());
    EXPECT_EQ(messages.last(), QStringLiteral("Recording stopped: the port was disconnected."));
    // The data is still there after the stop, at least the three commands waited for above.
    EXPECT_GE(page->recording()->countOf(Channel::Command), 3);
}

TEST(ServoTestRecordingWindow, LeavingTheTabEndsTheRecordingAndTheNextPageStillHasIt)
{
    ScopedTimeScale scale(0.25);
    setLogSink([](const QString &) {});
    {
        FakePortProvider provider;
        HomePageState hub(&provider);
        HomePage window(hub);
        window.show();
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
        window.tabBar()->setCurrentIndex(5);
        auto *first = qobject_cast<CommunicationPage *>(window.page(5));
        ASSERT_NE(first, nullptr);
        QTest::mouseClick(first->button(QStringLiteral("RECORD")), Qt::LeftButton);
        QTest::mouseClick(first->button(QStringLiteral("STOP")), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return first->recording()->countOf(Channel::Command) >= 3; }));
        // Held on its own because the page goes away below, and the recording must still be
        // readable then. The page pointer must not be used after the deferred deletion.
        const auto recording = first->recording();

        window.tabBar()->setCurrentIndex(0);
        // Delivers the pending deletion now. Ordinary event processing may leave deferred deletes
        // waiting, and the check below would then run against a page that still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 kept = recording->size();
        pump(100);
        EXPECT_EQ(recording->size(), kept) << "the recording ended with its page";

        window.tabBar()->setCurrentIndex(5);
        auto *fresh = qobject_cast<CommunicationPage *>(window.page(5));
        ASSERT_NE(fresh, nullptr);
        EXPECT_FALSE(fresh->isRecording());
        // Compares the recordings themselves, not their sizes: the new page must offer the same
        // one, not a fresh one with equal contents.
        EXPECT_EQ(fresh->recording(), recording) << "the fresh page offers the last recording";
        EXPECT_TRUE(fresh->recordingStatus()->text().startsWith(QStringLiteral("Recorded")));
    }
    setLogSink({});
}

// ---------------------------------------------------------------- the plot

TEST(TelemetryPlotDecimation, EachColumnKeepsFirstLastLowestAndHighest)
{
    using Points = std::vector<QPointF>;
    const PlotColumn none;
    const auto col = [](double first, double last, double min, double max) { return PlotColumn{true, first, last, min, max}; };
    // In the case with many points, 0 to 10 in two columns makes each 5 wide, so times 0 to 3
    // share column 0: first 3, last 2, lowest -4, highest 9. Time 100 in 0 to 100 would compute as
    // column 4 of 4 and belongs to column 3 instead. A zero-length range must not divide by its
    // length; points at that very time go to column 0.
    struct Case
    {
        const char *name;
        Points points;
        double t0, t1;
        int columns;
        std::vector<PlotColumn> expected;
    } cases[] = {
        {"empty", {}, 0, 100, 3, {none, none, none}},
        {"one point a column", {{0, 5}, {40, 6}, {80, 7}}, 0, 90, 3, {col(5, 5, 5, 5), col(6, 6, 6, 6), col(7, 7, 7, 7)}},
        {"many points in a column", {{0, 3}, {1, 9}, {2, -4}, {3, 2}}, 0, 10, 2, {col(3, 2, -4, 9), none}},
        {"the end of the range is the last column", {{100, 8}}, 0, 100, 4, {none, none, none, col(8, 8, 8, 8)}},
        {"outside the range is ignored", {{-1, 1}, {101, 2}, {50, 3}}, 0, 100, 2, {none, col(3, 3, 3, 3)}},
        {"zero-length range", {{7, 1}, {7, 4}, {8, 9}}, 7, 7, 2, {col(1, 4, 1, 4), none}},
        {"no columns", {{1, 1}}, 0, 10, 0, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decimateMinMax(c.points, c.t0, c.t1, c.columns), c.expected) << c.name;

    // An hour at the page's rate folds into one column a pixel with the extremes intact.
    ColumnDecimator hour(0, 3600000, 800);
    for (int t = 0; t <= 3600000; t += 14)
        hour.add(t, t == 1800008 ? 65535 : 1000 + t % 7);
    ASSERT_EQ(hour.columns().size(), 800u);
    double highest = 0;
    for (const auto &c : hour.columns()) {
        ASSERT_TRUE(c.valid);
        highest = std::max(highest, c.max);
    }
    EXPECT_EQ(highest, 65535) << "a one-sample spike survives";
}

TEST(TelemetryPlotDecimation, TicksAreRoundAndCoverTheRange)
{
    // The expected steps fit the span divided by maxTicks, rounded up to 1, 2 or 5 times a power
    // of ten: 3600 / 8 = 450 gives 500, and 255 / 4 = 63.75 gives 100. maxTicks is not a strict
    // cap, as 0 to 10 with 5 yields six ticks. Ticks stay inside the range, so the last can fall
    // short of its end, and an empty span gives one tick.
    struct Case
    {
        double lo, hi;
        int maxTicks;
        std::vector<double> expected;
    } cases[] = {
        {0, 10, 5, {0, 2, 4, 6, 8, 10}},
        {0, 3600, 8, {0, 500, 1000, 1500, 2000, 2500, 3000, 3500}},
        {0, 255, 4, {0, 100, 200}},
        {7.2, 7.6, 4, {7.2, 7.3, 7.4, 7.5, 7.6}},
        {5, 5, 4, {5}},
    };
    for (const auto &c : cases) {
        const auto ticks = niceTicks(c.lo, c.hi, c.maxTicks);
        // Ends the test on a different count, since the loop below indexes both lists together.
        // The values are compared with a tolerance because steps such as 0.1 have no exact binary
        // form.
        ASSERT_EQ(ticks.size(), c.expected.size()) << c.lo << ".." << c.hi;
        for (size_t i = 0; i < ticks.size(); ++i)
            EXPECT_NEAR(ticks[i], c.expected[i], 1e-9) << c.lo << ".." << c.hi;
    }
}

TEST(TelemetryPlot, DrawsTheTracesOfAnHourAndOnlyTheAxesWhenEmpty)
{
    // Position pinned at the top of its range, the command at the bottom.
    auto hour = std::make_shared<TelemetryRecording>();
    for (quint32 t = 0; t <= 3600000; t += 14) {
        hour->append(t, Channel::Command, 0);
        hour->append(t, Channel::Position, 65535);
        hour->append(t, Channel::Power, 128);
    }
    const auto render = [](std::shared_ptr<const TelemetryRecording> recording) {
        TelemetryPlot plot(std::move(recording), false);
        QImage image(TelemetryPlot::kWidth, TelemetryPlot::kHeight, QImage::Format_ARGB32);
        // A new QImage has undefined contents. Black matches neither colour test, so pixels the
        // plot leaves alone are not counted.
        image.fill(Qt::black);
        QPainter painter(&image);
        plot.paintPlot(painter, QRectF(0, 0, image.width(), image.height()));
        return image;
    };
    // Counts the pixels of a row inside the upper panel's width that look like the trace colour.
    const auto count = [](const QImage &image, int y, auto isColour) {
        int n = 0;
        for (int x = 80; x < image.width() - 30; ++x)
            n += isColour(image.pixel(x, y)) ? 1 : 0;
        return n;
    };
    // The limits are loose so that blended edge pixels still count. Blue keeps the two apart:
    // white needs more than 150, amber less than 120, so no pixel is both.
    const auto isWhite = [](QRgb p) { return qRed(p) > 150 && qGreen(p) > 150 && qBlue(p) > 150; };
    const auto isAmber = [](QRgb p) { return qRed(p) > 150 && qGreen(p) > 110 && qBlue(p) < 120; };

    const QImage full = render(hour);
    const QImage empty = render(std::make_shared<TelemetryRecording>());
    // The upper panel spans y = 22 ... 22 + floor((440 - 22 - 30 - 34) * 0.6) = 234.
    const int top = 22, bottom = 234;
    EXPECT_GT(count(full, top, isWhite), 600) << "position at 65535 runs along the top edge all hour";
    EXPECT_GT(count(full, bottom, isAmber), 600) << "the command at 0 along the bottom edge";
    EXPECT_EQ(count(empty, bottom, isAmber), 0);
    // Not zero, as for amber, because the frame itself may leave some bright pixels in this row; a
    // trace would give more than 600.
    EXPECT_LT(count(empty, top, isWhite), 50) << "no trace, only the frame";
}
