// The whole bus as one thing: the bus file, its comparison with the bus, writing it back and a servo
// replaced, through the real hub on the virtual servo bus. Waits run twenty times faster.
#include "async/clock.h"
#include "hub/bus_jobs.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "profile/bus_file.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace zelk;
using namespace zelk::test;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kFoc = 0x290;
constexpr int kPlain = 0x200;
constexpr int kHoldingGain = 22;
constexpr int kDampingGain = 24;
constexpr int kAlarmLevel = 27;
constexpr int kSyncSet = 0x20;
constexpr int kIdOrder = 3; // SET ID's order byte
// An address holds the ID in its low bits, and Sub ID 2 adds 0x40: 0x42 is 2 + 64, ID 2 / Sub ID
// 2, while 0x02 is ID 2 / Sub ID 1.
constexpr int k2_1 = 0x02;
constexpr int k2_2 = 0x42;
constexpr int k3_1 = 0x03;

int byteAt(const QByteArray &frame, int i) { return static_cast<unsigned char>(frame.at(i)); }

// Two kFoc servos and one kPlain servo on a simulated bus. Their settings go straight into the
// servos before the hub connects, so preparing them costs no frames and the hub has to learn the
// values by reading.
class BusOnVirtualBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        // Three servos of one product with settings of their own, and one of another product.
        tuned(k2_1, kFoc, {{kHoldingGain, 61}, {kDampingGain, 12}});
        tuned(k2_2, kFoc, {{kHoldingGain, 45}, {kAlarmLevel, 3}});
        tuned(k3_1, kPlain, {{kAlarmLevel, 5}});
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    }
    void TearDown() override { setLogSink({}); }

    // Adds the servo first and then sets the listed parameters on it; an empty list leaves them as
    // addServo() made them. The servo belongs to the bus, and the caller only gets a reference.
    VirtualServo &tuned(int address, int product, const QList<std::pair<int, int>> &values)
    {
        VirtualServo &servo = bus.addServo(address, product, 0x0102, product == kFoc);
        for (const auto &[order, value] : values)
            servo.restoreParameter(order, value, value);
        return servo;
    }
    BusFile readBus()
    {
        const BusReadResult read = runTask(readWholeBus(&hub, BusUse::BusBackup));
        EXPECT_TRUE(read.error.isEmpty()) << read.error.toStdString();
        // After a failed read the caller gets an empty file instead of a dereferenced empty
        // optional; the failure is already recorded above.
        return read.file.value_or(BusFile{});
    }
    QList<BusComparisonRow> compareWith(const BusFile &file)
    {
        const BusReadResult read = runTask(readWholeBus(&hub, BusUse::BusCompare));
        EXPECT_TRUE(read.error.isEmpty()) << read.error.toStdString();
        // The file goes first and the bus second, which decides the sides of a row: profileValue
        // comes from the file, servoValue from the bus.
        return compareBus(file, read.file.value_or(BusFile{}));
    }
    // The SET frames sent to an address since the last clear.
    QList<QByteArray> setsTo(int address) const
    {
        // Byte 0 marks a SET frame and byte 3 carries the address. The frames keep the order in
        // which they were written, so last() on the result is the last SET sent to that address.
        QList<QByteArray> out;
        for (const QByteArray &f : bus.writtenFrames())
            if (byteAt(f, 0) == kSyncSet && byteAt(f, 3) == address)
                out << f;
        return out;
    }

    ScopedTimeScale fast{0.05};
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
};

// Wraps the servos in a valid version 1 header, so that a refusal can only come from the servos
// themselves.
QByteArray withServos(const QJsonArray &servos)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("format"), QStringLiteral("zelk-bus")},
                                     {QStringLiteral("formatVersion"), 1},
                                     {QStringLiteral("servos"), servos}})
        .toJson();
}

QJsonObject profileJson(int product)
{
    return QJsonObject{{QStringLiteral("format"), QStringLiteral("zelk-servo-profile")},
                       {QStringLiteral("formatVersion"), 1},
                       {QStringLiteral("productCode"), product},
                       {QStringLiteral("parameters"),
                        QJsonArray{QJsonObject{{QStringLiteral("order"), kHoldingGain}, {QStringLiteral("value"), QStringLiteral("50")}}}}};
}

// The ID and Sub ID are given apart from the address so that a case can make them disagree, such
// as address 2 with ID 2 / Sub ID 2.
QJsonObject servoJson(int address, int id, int sub, int product, QJsonObject profile)
{
    return QJsonObject{{QStringLiteral("address"), address}, {QStringLiteral("id"), id},
                       {QStringLiteral("subId"), sub},       {QStringLiteral("productCode"), product},
                       {QStringLiteral("version"), 0x102},   {QStringLiteral("profile"), profile}};
}

} // namespace

// ---------------------------------------------------------------- the file

TEST(BusFileFormat, RoundTripsAndIsRefusedWholeWhenAnyPartIsWrong)
{
    BusFile file;
    // UTC keeps the comparison after the round trip independent of the machine's time zone.
    file.takenAt = QDateTime(QDate(2026, 12, 18), QTime(8, 0), Qt::UTC);
    file.port = QStringLiteral("/dev/ttyUSB0");
    ServoProfile profile;
    profile.productCode = kFoc;
    profile.parameters = {{kHoldingGain, QStringLiteral("HOLDING GAIN"), QStringLiteral("61"), 61}};
    // 0x42 stands before 0x02 here, so a reader that kept the list as it came would fail the order
    // checks below.
    file.servos = {BusFileServo{k2_2, kFoc, QStringLiteral("ZHV_290"), 0x102, profile},
                   BusFileServo{k2_1, kFoc, QStringLiteral("ZHV_290"), 0x102, profile}};
    const BusFile back = BusFile::fromJson(file.toJson());
    EXPECT_EQ(back.takenAt, file.takenAt);
    EXPECT_EQ(back.port, file.port);
    ASSERT_EQ(back.servos.size(), 2);
    // Scan order, whatever the file's.
    EXPECT_EQ(back.servos[0].address, k2_1);
    EXPECT_EQ(back.servos[1].address, k2_2);
    EXPECT_EQ(back.servos[1].profile.parameters, profile.parameters);

    const QJsonObject good = profileJson(kFoc);
    QJsonObject badValue = good;
    badValue.insert(QStringLiteral("parameters"),
                    QJsonArray{QJsonObject{{QStringLiteral("order"), kHoldingGain}, {QStringLiteral("value"), QStringLiteral("9999")}}});
    // The messages count servos from 1. In the out-of-range case the first servo is valid and the
    // second is not, and still nothing of the file is accepted.
    const struct
    {
        const char *what;
        QByteArray json;
        const char *message; // the start of the refusal
    } cases[] = {
        {"not JSON", "{", "The bus file is not JSON"},
        {"a servo profile instead", file.servos[0].profile.toJson(), "The file is not a ZELK bus file"},
        {"a newer format",
         QJsonDocument(QJsonObject{{QStringLiteral("format"), QStringLiteral("zelk-bus")}, {QStringLiteral("formatVersion"), 2}}).toJson(),
         "Bus file format version 2 is not supported"},
        {"no servos list",
         QJsonDocument(QJsonObject{{QStringLiteral("format"), QStringLiteral("zelk-bus")}, {QStringLiteral("formatVersion"), 1}}).toJson(),
         "The bus file has no servos list."},
        {"an address twice", withServos({servoJson(k2_1, 2, 1, kFoc, good), servoJson(k2_1, 2, 1, kFoc, good)}),
         "ID 2 / Sub ID 1 appears twice in the bus file."},
        {"ID and Sub ID that are not the address", withServos({servoJson(k2_1, 2, 2, kFoc, good)}),
         "Servo 1 of the bus file: address 2 is not ID 2 / Sub ID 2."},
        {"a value out of range", withServos({servoJson(k2_1, 2, 1, kFoc, good), servoJson(k2_2, 2, 2, kFoc, badValue)}),
         "Servo 2 of the bus file (ID 2 / Sub ID 2): HOLDING GAIN: the value \"9999\" is refused."},
        {"a profile of another product", withServos({servoJson(k3_1, 3, 1, kFoc, profileJson(kPlain))}),
         "Servo 1 of the bus file (ID 3 / Sub ID 1): its profile is for product 0x200 (ZS_200), the servo is 0x290 (ZHV_290)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            BusFile::fromJson(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const ProfileError &e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.message))) << e.message().toStdString();
        }
    }
}

TEST(BusFileFormat, AFileLargerThanTheCapIsRefusedUnread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(kMaxBusFileBytes + 1));
    file.close();
    try {
        loadBusFile(path);
        ADD_FAILURE() << "accepted";
    } catch (const ProfileError &e) {
        // The padding is no bus file and would be refused in any case; the text shows that the
        // refusal came from the size.
        EXPECT_TRUE(e.message().contains(QStringLiteral("more than a bus file can be"))) << e.message().toStdString();
    }
}

TEST(BusComparison, EveryServoGetsOneRowInScanOrder)
{
    const auto servo = [](int address, int product, int holding) {
        ServoProfile p;
        p.productCode = product;
        p.parameters = {{kHoldingGain, QStringLiteral("HOLDING GAIN"), QString::number(holding), holding}};
        return BusFileServo{address, product, {}, 0x102, p};
    };
    BusFile file;
    // Scan order goes by ID first and Sub ID second, not by the address as a number: 0x42 (ID 2)
    // comes before 0x03 (ID 3).
    file.servos = {servo(0x01, kFoc, 50), servo(k2_1, kFoc, 61), servo(k2_2, kFoc, 45), servo(k3_1, kFoc, 50)};
    BusFile onBus;
    // k3_1 has the same gain on both sides but another product, so its row must say OtherProduct,
    // not Same. 0x04 exists on the bus only.
    onBus.servos = {servo(0x01, kFoc, 50), servo(k2_2, kFoc, 44), servo(k3_1, kPlain, 50), servo(0x04, kFoc, 50)};
    const QList<BusComparisonRow> rows = compareBus(file, onBus);
    const QList<std::pair<int, BusComparisonRow::State>> expected = {
        {0x01, BusComparisonRow::State::Same},
        {k2_1, BusComparisonRow::State::MissingFromBus},
        {k2_2, BusComparisonRow::State::Differs},
        {k3_1, BusComparisonRow::State::OtherProduct},
        {0x04, BusComparisonRow::State::NotInFile},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].address, expected[i].first) << i;
        EXPECT_EQ(rows[i].state, expected[i].second) << i;
    }
    ASSERT_EQ(rows[2].differences.size(), 1);
    EXPECT_EQ(rows[2].differences[0].profileValue, QStringLiteral("45"));
    EXPECT_EQ(rows[2].differences[0].servoValue, QStringLiteral("44"));
}

// ---------------------------------------------------------------- on the bus

// Saved, two values changed on two servos: the comparison lists exactly those; written back, nothing.
TEST_F(BusOnVirtualBus, BackupCompareWriteBackCompare)
{
    const BusFile file = readBus();
    ASSERT_EQ(file.servos.size(), 3);
    EXPECT_EQ(file.port, QStringLiteral("VIRTUAL"));
    EXPECT_EQ(file.servoAt(k2_1)->profile.entry(kHoldingGain)->wire, 61);
    EXPECT_EQ(file.servoAt(k3_1)->productCode, kPlain);
    // Through a file and back: what is compared is what was saved.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bus.json"));
    saveBusFile(file, path);
    const BusFile saved = loadBusFile(path);

    // Changed directly in the servos, without the hub, so the comparison finds the new values only
    // if it reads the bus again.
    bus.servoAt(k2_1)->restoreParameter(kHoldingGain, 70, 70);
    bus.servoAt(k3_1)->restoreParameter(kAlarmLevel, 9, 9);
    QList<BusComparisonRow> rows = compareWith(saved);
    ASSERT_EQ(rows.size(), 3);
    // Gathers the differences of all rows into one list, so an unexpected difference on any servo
    // fails the check as much as a missing one.
    QStringList changed;
    for (const BusComparisonRow &row : rows)
        for (const ProfileDifference &d : row.differences)
            changed << QStringLiteral("%1 %2 %3>%4").arg(busServoText(row.address), d.name, d.profileValue, d.servoValue);
    EXPECT_EQ(changed, (QStringList{QStringLiteral("ID 2 / Sub ID 1 HOLDING GAIN 61>70"),
                                    QStringLiteral("ID 3 / Sub ID 1 ALARM LEVEL 5>9")}));
    EXPECT_EQ(rows[1].state, BusComparisonRow::State::Same);

    // Only the ticked servos are written.
    bus.clearWritten();
    // The addresses are given with 3/1 first, but the report must list 2/1 first: it follows scan
    // order, not the order of the request.
    const BusWriteReport written = runTask(writeBusBack(&hub, saved, {k3_1, k2_1}));
    EXPECT_TRUE(written.ok()) << written.refused.toStdString();
    ASSERT_EQ(written.servos.size(), 2);
    EXPECT_EQ(written.servos[0].address, k2_1);
    EXPECT_TRUE(setsTo(k2_2).isEmpty());
    rows = compareWith(saved);
    for (const BusComparisonRow &row : rows)
        EXPECT_EQ(row.state, BusComparisonRow::State::Same) << busServoText(row.address).toStdString();
    // Saved in the servos: a power cycle keeps them.
    bus.servoAt(k2_1)->powerCycle(0);
    // The value from the file, not the 70 set above, must survive the power cycle.
    EXPECT_EQ(bus.servoAt(k2_1)->parameter(kHoldingGain), 61);
}

TEST_F(BusOnVirtualBus, WriteBackSkipsAndListsAnotherProductAtAnAddress)
{
    const BusFile file = readBus();
    // The servo at 2/2 gives way to one of product kPlain at the same address, while the file
    // still records kFoc there.
    bus.removeServo(k2_2);
    tuned(k2_2, kPlain, {});
    bus.clearWritten();
    const BusWriteReport report = runTask(writeBusBack(&hub, file, {k2_1, k2_2}));
    // One skipped servo is enough to make the whole report not ok, although the other one was
    // written.
    EXPECT_FALSE(report.ok());
    ASSERT_EQ(report.servos.size(), 2);
    EXPECT_TRUE(report.servos[0].ok());
    EXPECT_TRUE(report.servos[1].otherProduct);
    EXPECT_EQ(report.servos[1].skipped,
              QStringLiteral("The profile is for product 0x290 (ZHV_290), the servo at address 66 is 0x200 (ZS_200)."));
    EXPECT_TRUE(setsTo(k2_2).isEmpty());
    // An address the file lacks refuses the whole write before a frame.
    bus.clearWritten();
    // 0x05 is missing from the file, and k2_1, which is there, must not be written either. No
    // frame at all may go out, not even a read.
    const BusWriteReport refused = runTask(writeBusBack(&hub, file, {k2_1, 0x05}));
    EXPECT_EQ(refused.refused, QStringLiteral("The file has no servo at ID 5 / Sub ID 1."));
    EXPECT_TRUE(bus.writtenFrames().isEmpty());
}

// 2/1 broken and pulled, a new servo plugged in at 1/1: one step gives it 2/1's settings and address.
TEST_F(BusOnVirtualBus, AReplacedServoTakesTheMissingOnesSettingsAndAddress)
{
    const BusFile file = readBus();
    bus.removeServo(k2_1);
    // The reference follows the servo itself, not an address: the same object is checked at 0x01
    // here and at 0x02 after the replacement.
    VirtualServo &fresh = plugNewServo(bus, kFoc);
    EXPECT_EQ(fresh.address(), 0x01);
    const QList<BusComparisonRow> before = compareWith(file);
    // Three servos from the file plus the new one, which is on the bus only. ID 1 comes first in
    // scan order, so the missing 2/1 is row 1.
    ASSERT_EQ(before.size(), 4);
    EXPECT_EQ(before[0].state, BusComparisonRow::State::NotInFile); // the new servo at 1/1
    EXPECT_EQ(before[1].state, BusComparisonRow::State::MissingFromBus);

    bus.clearWritten();
    // The empty last argument passes no question to ask; the new servo has the product the file
    // records, so none is needed.
    const ReplaceResult result = runTask(replaceServo(&hub, file, k2_1, {}));
    EXPECT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.message, QStringLiteral("The new servo answers at ID 2 / Sub ID 1 with the file's settings."));
    EXPECT_EQ(fresh.address(), k2_1);
    for (const BusComparisonRow &row : compareWith(file))
        EXPECT_EQ(row.state, BusComparisonRow::State::Same) << busServoText(row.address).toStdString();
    // The ID went last.
    const QList<QByteArray> sets = setsTo(0x01);
    ASSERT_FALSE(sets.isEmpty());
    EXPECT_EQ(byteAt(sets.last(), 4), kIdOrder);
    EXPECT_EQ(byteAt(sets.last(), 5), k2_1);
}

// Each check refuses before anything is written.
TEST_F(BusOnVirtualBus, ReplaceChecksBeforeWriting)
{
    const BusFile file = readBus();
    int asked = 0;
    std::pair<int, int> askedAbout;
    // Records each question and answers no. The coroutine reaches its captures through this
    // object, so the object has to live until replaceServo() is done.
    const ConfirmOtherProduct decline = [&](int fileProduct, int servoProduct) -> QCoro::Task<bool> {
        ++asked;
        askedAbout = {fileProduct, servoProduct};
        co_return false;
    };
    const struct
    {
        const char *what;
        std::function<void()> arrange;
        int target;
        const char *message;
    } cases[] = {
        {"the broken servo still answers", [] {}, k2_1,
         "A servo still answers at ID 2 / Sub ID 1. Unplug the servo being replaced, connect the new one and try again."},
        {"no new servo", [this] { bus.removeServo(k2_1); }, k2_1,
         "No servo answers at ID 1 / Sub ID 1, where a new servo starts. Connect the new servo and try again."},
        {"two servos at 1/1",
         [this] {
             bus.removeServo(k2_1);
             // Both new servos start at address 0x01, so their replies to one request collide.
             plugNewServo(bus, kFoc);
             plugNewServo(bus, kFoc);
         },
         k2_1,
         "More than one servo seems to answer at ID 1 / Sub ID 1: their replies collide. Connect only the new servo "
         "there and try again."},
        {"a new servo of another product",
         [this] {
             bus.removeServo(k2_1);
             plugNewServo(bus, kPlain);
         },
         k2_1,
         "Nothing was written: the new servo is 0x200 (ZS_200), the file's servo at ID 2 / Sub ID 1 was 0x290 (ZHV_290)."},
        {"an address the file lacks", [] {}, 0x05, "The file has no servo at ID 5 / Sub ID 1."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the three servos.
        for (VirtualServo *s : bus.servos())
            if (s->address() == 0x01)
                bus.removeServo(0x01);
        // Some cases remove 2/1, so it is put back with the settings SetUp gave it, and the file
        // read at the start still describes the bus.
        if (!bus.servoAt(k2_1))
            tuned(k2_1, kFoc, {{kHoldingGain, 61}, {kDampingGain, 12}});
        c.arrange();
        bus.clearWritten();
        asked = 0;
        const ReplaceResult result = runTask(replaceServo(&hub, file, c.target, decline));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message.toStdString(), c.message);
        // Reads are allowed, since the checks have to ask the bus; only SET frames are forbidden.
        for (const QByteArray &frame : bus.writtenFrames())
            EXPECT_NE(byteAt(frame, 0), kSyncSet) << frame.toHex().toStdString();
        // Here the question must be put exactly once, with the file's product first and the new
        // servo's second, and declining it counts as cancelled.
        if (QByteArray(c.what).contains("another product")) {
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(askedAbout, std::make_pair(kFoc, kPlain));
            EXPECT_TRUE(result.cancelled);
        }
    }
}

// Every job holds the bus from its first frame to its last: another run, or a page's request, is
// refused meanwhile.
TEST_F(BusOnVirtualBus, EachJobHoldsTheBusWhileItRuns)
{
    const BusFile file = readBus();
    // Each job is listed with the use it must hold the bus under. The file is captured by value,
    // and the closures in this list outlive the coroutines that read it.
    const QList<std::pair<BusUse, std::function<QCoro::Task<>()>>> jobs = {
        {BusUse::BusBackup, [this]() -> QCoro::Task<> { co_await readWholeBus(&hub, BusUse::BusBackup); }},
        {BusUse::BusRestore,
         [this, file]() -> QCoro::Task<> {
             const QList<int> only{k2_1};
             co_await writeBusBack(&hub, file, only);
         }},
    };
    for (const auto &[use, job] : jobs) {
        SCOPED_TRACE(busUseName(use).toStdString());
        bool done = false;
        // The closure outlives its coroutine.
        const auto whole = [&]() -> QCoro::Task<> {
            co_await job();
            done = true;
        };
        // A QCoro task starts running as soon as it is called and stops at its first wait, so the
        // bus is already held on the next line, before the event loop has run.
        auto running = whole();
        EXPECT_EQ(hub.busHolder(), std::optional<BusUse>(use));
        EXPECT_FALSE(runTask(hub.readParameterAtAddress(k2_1, kHoldingGain)));
        QString why;
        // Ticket 0 claims no share in the running job's hold, so this counts as a second run and
        // the holder's message is put into why.
        EXPECT_FALSE(hub.takeBus(BusUse::FirmwareUpdate, {}, 0, &why));
        EXPECT_EQ(why, busHolderMessage(use, false));
        ASSERT_TRUE(eventually([&] { return done; }));
        // The hold must be gone once the job's coroutine has returned, or the next job in the list
        // could not take the bus.
        EXPECT_FALSE(hub.busHolder());
    }
}
