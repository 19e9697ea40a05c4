// Settings profiles: the file format, and backup / diff / restore through the real hub on the virtual
// servo bus.
#include "async/clock.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "profile/servo_profile.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "sim_test_support.h"
#include "support/coro_test.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

QString q(const char *s) { return QString::fromUtf8(s); }

// The settable orders a servo with FOC supports: every one of the table. Written out here.
constexpr int kSettableCount = 31;

// The cast matters for orders above 127: where char is signed, order 176 would otherwise come out
// as -80.
int orderOf(const QByteArray &frame) { return static_cast<unsigned char>(frame.at(4)); }
int syncOf(const QByteArray &frame) { return static_cast<unsigned char>(frame.at(0)); }

class ProfileOnBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        // A backup or restore takes dozens of requests, so simulated wire time is left out.
        bus.setZeroLatency(true);
        populateDefaultServos(bus);
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    }
    void TearDown() override { setLogSink({}); }

    // A failed read is recorded as a test failure and gives an empty profile, so the caller
    // carries on and does not crash on a missing value.
    ServoProfile backup(int address)
    {
        const ProfileReadResult read = runTask(readServoProfile(&hub, address));
        EXPECT_TRUE(read.error.isEmpty()) << read.error.toStdString();
        return read.profile.value_or(ServoProfile{});
    }
    // Reads the servo afresh each time, so the result shows its present values. In each difference
    // the profile's value comes first and the servo's second.
    QList<ProfileDifference> diff(const ServoProfile &profile, int address) { return diffProfiles(profile, backup(address)); }

    // The SET and PARAM_WRITE frames the adapter sent since the last clear.
    QList<QByteArray> writes() const
    {
        QList<QByteArray> out;
        for (const QByteArray &f : bus.writtenFrames()) {
            // Read requests start with 0x21 and are skipped, so an empty result means that nothing
            // in the servo was asked to change.
            if (syncOf(f) == 0x20)
                out << f;
        }
        return out;
    }

    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
};

} // namespace

// ---------------------------------------------------------------- the file

TEST(ServoProfileFile, RoundTripsThroughJson)
{
    ServoProfile p;
    p.productCode = 0x290;
    p.model = q("ZHV_290");
    p.version = 0x102;
    p.address = 0x41;
    p.savedAt = QDateTime(QDate(2026, 12, 15), QTime(9, 30, 5), Qt::UTC);
    // Each entry holds the order, the label, the shown text and the wire value. HALL ADVANCE has
    // the opposite sign on the wire: 1.250 is shown for -1250. The orders are deliberately out of
    // sequence, so a file that sorted them would fail the checks below.
    p.parameters = {{22, q("HOLDING GAIN"), q("-5"), -5},
                    {29, q("MOTION ANGLE"), q("150 deg"), 2},
                    {181, q("HALL ADVANCE"), q("1.250"), -1250},
                    {16, q("REVERSE"), q("REVERSE"), 1}};
    const QByteArray json = p.toJson();

    const QJsonObject root = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(root.value(q("format")).toString(), q("zelk-servo-profile"));
    EXPECT_EQ(root.value(q("formatVersion")).toInt(), 1);
    EXPECT_EQ(root.value(q("productCode")).toInt(), 0x290);
    EXPECT_EQ(root.value(q("savedAt")).toString(), q("2026-12-15T09:30:05Z"));
    // Index 2 is HALL ADVANCE, so this checks that the file holds the wire value with its sign and
    // not the shown one.
    EXPECT_EQ(root.value(q("parameters")).toArray().at(2).toObject().value(q("wire")).toInt(), -1250);

    const ServoProfile back = ServoProfile::fromJson(json);
    EXPECT_EQ(back.productCode, p.productCode);
    EXPECT_EQ(back.model, p.model);
    EXPECT_EQ(back.version, p.version);
    EXPECT_EQ(back.address, p.address);
    EXPECT_EQ(back.savedAt, p.savedAt);
    EXPECT_EQ(back.parameters, p.parameters);
}

TEST(ServoProfileFile, RefusesBrokenFilesWithAClearMessage)
{
    // Puts a parameters list behind a valid head, so that each case has one thing wrong. A case
    // passes its own head when the head is what should be refused. 656 is 0x290.
    const auto doc = [](const char *parameters, const char *head = R"("format":"zelk-servo-profile","formatVersion":1,"productCode":656)") -> QByteArray {
        return QByteArray("{") + head + ",\"parameters\":" + parameters + "}";
    };
    // The refused numbers lie just outside their range: 128 against an upper limit of 127, and
    // 32.001 against 32.000. The wire check compares the two forms of one value: "-5" should
    // travel as -5, so a wire value of 40 contradicts it.
    struct Case
    {
        QByteArray json;
        const char *message;
    } cases[] = {
        {"not json at all", "The profile is not JSON: "},
        {"[1, 2]", "The profile is not a JSON object."},
        {doc("[]", R"("format":"something-else","formatVersion":1,"productCode":656)"), "The file is not a ZELK servo profile"},
        {doc("[]", R"("format":"zelk-servo-profile","formatVersion":2,"productCode":656)"), "Profile format version 2 is not supported"},
        {doc("[]", R"("format":"zelk-servo-profile","formatVersion":1,"productCode":"abc")"), "The profile has no valid productCode."},
        {doc("{}"), "The profile has no parameters list."},
        {doc(R"([{"order":99,"value":"1"}])"), "Unknown order 99 in the profile."},
        {doc(R"([{"order":4,"value":"1"}])"), "Version (order 4) cannot be set."},
        {doc(R"([{"order":22,"value":"128"}])"), "HOLDING GAIN: the value \"128\" is refused. Enter a value from -128 to 127."},
        {doc(R"([{"order":190,"value":"32.001"}])"), "VOLTAGE LIMIT: the value \"32.001\" is refused. Enter a value from 0.000 to 32.000."},
        {doc(R"([{"order":29,"value":"90 deg"}])"), "MOTION ANGLE: the value \"90 deg\" is refused. Enter one of: "},
        {doc(R"([{"order":22}])"), "HOLDING GAIN has no value in the profile."},
        {doc(R"([{"order":22,"value":"-5","wire":40}])"), "HOLDING GAIN: the value \"-5\" does not match its wire value 40."},
        {doc(R"([{"order":22,"value":"1"},{"order":22,"value":"2"}])"), "HOLDING GAIN appears twice in the profile."},
        {doc(R"([{"value":"1"}])"), "Parameter 1 of the profile has no valid order."},
    };
    for (const auto &c : cases) {
        try {
            (void)ServoProfile::fromJson(c.json);
            // Reached only if fromJson() did not throw. An exception of any type other than
            // ProfileError is not caught here and fails the test as well.
            ADD_FAILURE() << "accepted: " << c.json.constData();
        } catch (const ProfileError &e) {
            // Compares only the beginning, as some messages go on with details such as the
            // parser's own text or the list of choices.
            EXPECT_TRUE(e.message().startsWith(q(c.message))) << e.what() << "\n  expected: " << c.message;
        }
    }
}

TEST(ServoProfileFile, AcceptsHandWrittenValuesInTheWindowsForms)
{
    // Tests the tolerance for hand editing: a choice in other letter case, a JSON number in place
    // of text, fewer decimals than the window shows, and a missing wire value. All are brought to
    // the window's form.
    const ServoProfile p = ServoProfile::fromJson(R"({"format":"zelk-servo-profile","formatVersion":1,"productCode":656,
        "parameters":[{"order":29,"value":"180 DEG"},{"order":176,"value":1.5},{"order":181,"value":"-1.25","wire":1250}]})");
    ASSERT_EQ(p.parameters.size(), 3);
    EXPECT_EQ(p.parameters[0], (ProfileEntry{29, q("MOTION ANGLE"), q("180 deg"), 1}));
    // Shown values with three decimals travel as thousandths: 1.5 becomes "1.500" and 1500.
    EXPECT_EQ(p.parameters[1], (ProfileEntry{176, q("CURRENT KP"), q("1.500"), 1500}));
    // The given wire value is checked with the sign turned: -1.25 becomes 1250, which matches the
    // file.
    EXPECT_EQ(p.parameters[2], (ProfileEntry{181, q("HALL ADVANCE"), q("-1.250"), 1250}));
}

// ---------------------------------------------------------------- on the bus

TEST_F(ProfileOnBus, BackupDiffRestoreRoundTrip)
{
    VirtualServo *servo = bus.servoAt(0x01);
    ASSERT_NE(servo, nullptr);
    // Values away from the defaults, in wire form. REVERSE sits in byte 6 of the reply, which the
    // catalogue's decoding alone would read as NORMAL.
    servo->setParameter(22, 0xFB);  // HOLDING GAIN -5
    servo->setParameter(16, 1);     // REVERSE
    servo->setParameter(181, 2000); // HALL ADVANCE, shown as -2.000
    servo->setParameter(29, 2);     // 150 deg

    const ServoProfile saved = backup(0x01);
    EXPECT_EQ(saved.productCode, 0x290);
    EXPECT_EQ(saved.model, q("ZHV_290"));
    EXPECT_EQ(saved.version, 0x0102);
    EXPECT_EQ(saved.parameters.size(), kSettableCount);
    ASSERT_NE(saved.entry(22), nullptr);
    // The profile holds the signed number -5, although the servo stores it as 0xFB.
    EXPECT_EQ(*saved.entry(22), (ProfileEntry{22, q("HOLDING GAIN"), q("-5"), -5}));
    EXPECT_EQ(*saved.entry(16), (ProfileEntry{16, q("REVERSE"), q("REVERSE"), 1}));
    EXPECT_EQ(*saved.entry(181), (ProfileEntry{181, q("HALL ADVANCE"), q("-2.000"), 2000}));
    EXPECT_EQ(*saved.entry(29), (ProfileEntry{29, q("MOTION ANGLE"), q("150 deg"), 2}));
    // The servo is read a second time here, so this shows that two reads of an unchanged servo
    // agree.
    EXPECT_EQ(diff(saved, 0x01), QList<ProfileDifference>{});

    // Someone changes two values (without saving).
    servo->setParameter(22, 10);
    servo->setParameter(16, 0);
    // Order 16 is listed ahead of 22 although it was changed after it: the list does not follow
    // the sequence of changes.
    EXPECT_EQ(diff(saved, 0x01), (QList<ProfileDifference>{{16, q("REVERSE"), q("REVERSE"), q("NORMAL")},
                                                          {22, q("HOLDING GAIN"), q("-5"), q("10")}}));

    // Drops the frames of the backups above, so that writes() returns only what the restore sends.
    bus.clearWritten();
    const RestoreReport report = runTask(restoreServoProfile(&hub, 0x01, saved, false));
    EXPECT_TRUE(report.ok()) << report.failures.join(u'\n').toStdString() << report.refused.toStdString();
    // Every value is written back, not only the two that differ.
    EXPECT_EQ(report.restored.size(), kSettableCount);
    // These five are among the restored values but have no label that would save them. They are
    // reported for the user's information and do not count as failures, since ok() is still true.
    EXPECT_EQ(report.unsaved, (QStringList{q("PWM MODE"), q("INTERPOLATE MODE"), q("INJECTION FREQUENCY"),
                                           q("INJECTION AMPLITUDE"), q("POSITION EST. GAIN")}));
    EXPECT_EQ(diff(saved, 0x01), QList<ProfileDifference>{});

    // Each label saved exactly once, after every value was written.
    QList<int> labelsSent;
    // Positions in the list of write frames, with -1 for none seen yet. lastSet ends at the final
    // value write and firstSave stays at the first save.
    int lastSet = -1, firstSave = -1;
    const QList<QByteArray> frames = writes();
    for (qsizetype i = 0; i < frames.size(); ++i) {
        // Order 8 is the save command and carries its label in byte 6. Any other order among these
        // frames sets a value.
        if (orderOf(frames[i]) == 8) {
            labelsSent << static_cast<unsigned char>(frames[i].at(6));
            if (firstSave < 0)
                firstSave = int(i);
        } else {
            lastSet = int(i);
        }
    }
    // The comparison includes the sequence, so label 8 has to come after 19. A label sent twice
    // would also fail it.
    const QList<int> expectedLabels{4, 5, 6, 7, 10, 11, 12, 14, 15, 16, 17, 18, 19, 8,
                                    32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
    EXPECT_EQ(labelsSent, expectedLabels);
    EXPECT_EQ(report.savedLabels, expectedLabels);
    // A save stores what the servo holds at that moment, so one sent ahead of its value would keep
    // the old one. If no save was sent at all, firstSave is still -1 and this fails too.
    EXPECT_LT(lastSet, firstSave);

    // Saved in the servo: the values survive switching it off and on.
    servo->powerCycle(Clock::nowMs());
    EXPECT_EQ(servo->parameter(22), 0xFB);
    EXPECT_EQ(servo->parameter(16), 1);
    EXPECT_EQ(servo->parameter(181), 2000);
    EXPECT_EQ(servo->parameter(29), 2);
}

TEST_F(ProfileOnBus, ServoWithoutFocLeavesItsUnsupportedOrdersOut)
{
    const ServoProfile saved = backup(0x03);
    EXPECT_EQ(saved.productCode, 0x200);
    // Of the 31 settable orders, the 15 from 176 up are missing on this servo. The backup leaves
    // them out and does not treat them as an error.
    EXPECT_EQ(saved.parameters.size(), 16);
    for (const ProfileEntry &e : saved.parameters)
        EXPECT_LT(e.order, 176) << e.order;
}

TEST_F(ProfileOnBus, ProfileOfAnotherProductIsRefusedUnlessForced)
{
    const ServoProfile focProfile = backup(0x01);
    VirtualServo *plain = bus.servoAt(0x03);
    // A marker value: it has to survive the refused restore and be replaced by the profile's 40 in
    // the forced one.
    plain->setParameter(22, 99);

    bus.clearWritten();
    // The last argument is the force flag. Without it, a different product code ends the restore
    // before any write.
    const RestoreReport refused = runTask(restoreServoProfile(&hub, 0x03, focProfile, false));
    EXPECT_TRUE(refused.productMismatch);
    EXPECT_EQ(refused.refused, q("The profile is for product 0x290 (ZHV_290), the servo at address 3 is 0x200 (ZS_200)."));
    EXPECT_EQ(writes(), QList<QByteArray>{}); // nothing sent
    EXPECT_EQ(plain->parameter(22), 99);

    // Forced: what the servo has is restored and saved; its missing FOC orders fail, and their
    // groups are not saved.
    ScopedTimeScale fast(0.25); // the unconfirmed writes wait out their time-outs
    const RestoreReport forced = runTask(restoreServoProfile(&hub, 0x03, focProfile, true));
    EXPECT_FALSE(forced.ok());
    EXPECT_TRUE(forced.refused.isEmpty());
    // 16 restored and 15 failed account for all 31 entries: a failed value does not stop the ones
    // after it.
    EXPECT_EQ(forced.restored.size(), 16);
    EXPECT_EQ(forced.failures.size(), 15);
    EXPECT_TRUE(forced.failures.contains(q("CURRENT KP is Unsupported by this servo.")))
        << forced.failures.join(u'\n').toStdString();
    // Checks the saved store and not the working value, which proves both the write and the save.
    EXPECT_EQ(plain->savedParameter(22), 40);
    // A label is sent only if the values it covers were confirmed. Label 32 belongs to the missing
    // FOC orders, while label 10 covers something this servo has.
    EXPECT_FALSE(forced.savedLabels.contains(32));
    EXPECT_TRUE(forced.savedLabels.contains(10));
}

TEST_F(ProfileOnBus, ServoThatStopsAnsweringEndsTheReadWithAnError)
{
    ScopedTimeScale fast(0.25); // the silent servo's requests wait out their time-outs
    int frames = 0;
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &) {
        // Counts the frames the adapter writes, so the servo falls silent partway through the
        // backup, after several good replies.
        if (++frames == 12)
            bus.servoAt(0x01)->setFailureMode(FailureMode::NoReply);
    });
    const ProfileReadResult read = runTask(readServoProfile(&hub, 0x01));
    // The values already read are not handed out as a shorter profile, which a later restore could
    // mistake for a full one.
    EXPECT_FALSE(read.profile.has_value());
    // The message goes on with the name of what was being read, which depends on where the count
    // falls, so only the beginning is compared.
    EXPECT_TRUE(read.error.startsWith(q("No reply from the servo at address 1 (ID 1, Sub ID 1) while reading ")))
        << read.error.toStdString();
}

TEST_F(ProfileOnBus, SilentBusRefusesTheRestoreBeforeWriting)
{
    // The backup has to be taken while the servo still answers.
    const ServoProfile saved = backup(0x01);
    ScopedTimeScale fast(0.25);
    bus.setFailureMode(FailureMode::NoReply);
    bus.clearWritten();
    const RestoreReport report = runTask(restoreServoProfile(&hub, 0x01, saved, false));
    // The restore first asks the servo who it is. With no answer it stops there, so a dead line
    // costs one refusal and not a time-out for each value.
    EXPECT_EQ(report.refused, q("No reply from the servo at address 1 (ID 1, Sub ID 1)."));
    EXPECT_EQ(writes(), QList<QByteArray>{});
}

TEST_F(ProfileOnBus, ServoThatFallsSilentMidRestoreIsReportedAndNothingMoreIsSaved)
{
    const ServoProfile saved = backup(0x01);
    ScopedTimeScale fast(0.1); // once silent, every request waits out its time-out
    int frames = 0;
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &) {
        // Twelve frames are enough for the opening questions and a few confirmed values, which is
        // why fewer than six are restored below.
        if (++frames == 12)
            bus.servoAt(0x01)->setFailureMode(FailureMode::NoReply);
    });
    const RestoreReport report = runTask(restoreServoProfile(&hub, 0x01, saved, false));
    EXPECT_FALSE(report.ok());
    EXPECT_LT(report.restored.size(), 6);
    EXPECT_TRUE(report.failures.contains(q("BOOST: the servo did not confirm the value.")))
        << report.failures.join(u'\n').toStdString();
    // Even the values that were confirmed are not saved. Saving waits until the writes are done,
    // and by then the servo has stopped answering.
    EXPECT_TRUE(report.savedLabels.isEmpty());
}

TEST_F(ProfileOnBus, ReadsStopWhenTheHubGoesAway)
{
    // A hub of its own, on the same provider and bus, because the test destroys it while the
    // fixture's hub has to last until tear-down.
    auto owned = std::make_unique<HomePageState>(&provider);
    ASSERT_TRUE(owned->_connectToPort(QStringLiteral("VIRTUAL")));
    HomePageState *doomed = owned.get();
    // A few requests go out, then the hub is dropped in the middle of a wait.
    int frames = 0;
    QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &) {
        // The signal comes while the hub is still inside its own write, so deleting it directly
        // would pull the object out from under that call. The queued call runs from the event
        // loop, when the read is already waiting for its reply.
        if (++frames == 5)
            QMetaObject::invokeMethod(&bus, [&] { owned.reset(); }, Qt::QueuedConnection);
    });
    bool done = false;
    ProfileReadResult result;
    // The lambda takes its data as parameters, not captures. Parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda, which is gone before
    // the coroutine resumes.
    auto task = [](HomePageState *h, ProfileReadResult *out, bool *finished) -> QCoro::Task<> {
        *out = co_await readServoProfile(h, 0x01);
        *finished = true;
    }(doomed, &result, &done);
    // The task and the variables it writes to have to stay alive until done is set, so the event
    // loop is run here to the end of the read.
    ASSERT_TRUE(simtest::pumpUntil([&] { return done; }));
    EXPECT_FALSE(result.profile.has_value());
    // The waiting read resumes after its hub is gone and has to finish with this message, without
    // touching the hub again.
    EXPECT_EQ(result.error, q("The connection to the bus was closed."));
}
