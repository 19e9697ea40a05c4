// One owner of the bus: the table of what goes beside which run, and what it means on the wire.
#include "hub/bus_owner.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "protocol/frames.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "sim_test_support.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

const BusUse kRuns[] = {
    BusUse::FirmwareUpdate, BusUse::KeepSettingsUpdate, BusUse::BootLoaderQuery, BusUse::BootLoaderScan,
    BusUse::BusScan,        BusUse::IdScan,             BusUse::SynchroLearning, BusUse::IsThisYou,
    BusUse::AutoTravel,     BusUse::ProfileSave,        BusUse::ProfileCompare,  BusUse::ProfileWrite,
    BusUse::BusBackup,      BusUse::BusCompare,         BusUse::BusRestore,      BusUse::ReplaceServo,
    BusUse::WholeBusUpdate,
};
const BusUse kUses[] = {
    BusUse::FirmwareUpdate, BusUse::KeepSettingsUpdate, BusUse::BootLoaderQuery, BusUse::BootLoaderScan,
    BusUse::BusScan,        BusUse::IdScan,             BusUse::SynchroLearning, BusUse::IsThisYou,
    BusUse::AutoTravel,     BusUse::ProfileSave,        BusUse::ProfileCompare,  BusUse::ProfileWrite,
    BusUse::BusBackup,      BusUse::BusCompare,         BusUse::BusRestore,      BusUse::ReplaceServo,
    BusUse::WholeBusUpdate, BusUse::PageRequest,    BusUse::ServoTestStream,    BusUse::SelectionChange, BusUse::CloseWindow,
    BusUse::SelfUpdate,
};

// The table as it must be, written out here rather than taken from the code: R refused, P the
// stream pauses, K closing asks, E closing ends the run by its Cancel, A allowed. Columns as kUses.
struct Row
{
    BusUse run;
    const char *beside;
    const char *english;
    const char *japanese;
};
const Row kTable[] = {
    {BusUse::FirmwareUpdate, "RRRRRRRRRRRRRRRRR RPRKR", "The firmware update is using the bus.",
     "ファームウェア更新がバスを使用中です。"},
    {BusUse::KeepSettingsUpdate, "RRRRRRRRRRRRRRRRR RPRKR",
     "The firmware update that keeps the servo's settings is using the bus.",
     "設定を保持するファームウェア更新がバスを使用中です。"},
    {BusUse::BootLoaderQuery, "RRRRRRRRRRRRRRRRR RPRAA", "LOAD is asking the servo's boot loader at 500 kbps and is using the bus.",
     "LOADが500 kbpsでブートローダを確認中で、バスを使用しています。"},
    {BusUse::BootLoaderScan, "RRRRRRRRRRRRRRRRR RPRAA", "The search for servos waiting in their boot loader is using the bus.",
     "ブートローダで待機中のサーボの検索がバスを使用中です。"},
    {BusUse::BusScan, "RRRRRRRRRRRRRRRRR RPRAA", "The bus scan is using the bus.", "バスのスキャンがバスを使用中です。"},
    {BusUse::IdScan, "RRRRRRRRRRRRRRRRR RPRAA", "ID SCAN is using the bus.", "ID SCANがバスを使用中です。"},
    {BusUse::SynchroLearning, "RRRRRRRRRRRRRRRRR RPRER", "Synchro learning is using the bus.", "シンクロ学習がバスを使用中です。"},
    {BusUse::IsThisYou, "RRRRRRRRRRRRRRRRR RPRER", "IS THIS YOU is using the bus.", "IS THIS YOUがバスを使用中です。"},
    {BusUse::AutoTravel, "RRRRRRRRRRRRRRRRR RPRKR", "AUTO TRAVEL is using the bus.", "自動設定 (AUTO TRAVEL) がバスを使用中です。"},
    {BusUse::ProfileSave, "RRRRRRRRRRRRRRRRR RPRAA", "Saving a servo's settings to a file is using the bus.",
     "サーボの設定のファイルへの保存がバスを使用中です。"},
    {BusUse::ProfileCompare, "RRRRRRRRRRRRRRRRR RPRAA", "Comparing a servo's settings with a file is using the bus.",
     "サーボの設定とファイルの比較がバスを使用中です。"},
    {BusUse::ProfileWrite, "RRRRRRRRRRRRRRRRR RPRKR", "Writing a file to a servo is using the bus.",
     "ファイルのサーボへの書き込みがバスを使用中です。"},
    {BusUse::BusBackup, "RRRRRRRRRRRRRRRRR RPRAA", "Saving the bus to a file is using the bus.",
     "バスのファイルへの保存がバスを使用中です。"},
    {BusUse::BusCompare, "RRRRRRRRRRRRRRRRR RPRAA", "Comparing the bus with a file is using the bus.",
     "バスとファイルの比較がバスを使用中です。"},
    {BusUse::BusRestore, "RRRRRRRRRRRRRRRRR RPRKR", "Writing a bus file back to the servos is using the bus.",
     "バスファイルのサーボへの書き戻しがバスを使用中です。"},
    {BusUse::ReplaceServo, "RRRRRRRRRRRRRRRRR RPRKR", "Replacing a servo is using the bus.", "サーボの交換がバスを使用中です。"},
    {BusUse::WholeBusUpdate, "RRRRRRRRRRRRRRRRR RPRKR", "The firmware update of every servo is using the bus.",
     "全サーボのファームウェア更新がバスを使用中です。"},
};

Beside besideOf(char c)
{
    switch (c) {
    case 'R': return Beside::Refused;
    case 'P': return Beside::Pauses;
    case 'K': return Beside::Asks;
    case 'E': return Beside::EndsRun;
    default: return Beside::Allowed;
    }
}

class BusOwner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLogSink([](const QString &) {});
        ASSERT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
        port = ports.last;
    }
    void TearDown() override { setLogSink({}); }

    FakePortProvider ports;
    HomePageState hub{&ports};
    FakeSerialPort *port = nullptr;
};

} // namespace

// Every pair: what the table says, and what the hub does with it while the run of the row holds the
// bus: a second run is refused with the holder's message (in both languages), a page's request and
// another servo's selection are refused without a frame, the holder's own request goes out.
TEST_F(BusOwner, EveryPairOfTheTableAndWhatItDoesOnTheBus)
{
    ASSERT_EQ(std::size(kTable), std::size(kRuns));
    for (const Row &row : kTable) {
        SCOPED_TRACE(busUseName(row.run).toStdString());
        const QString beside = QString::fromLatin1(row.beside).remove(u' ');
        ASSERT_EQ(beside.size(), qsizetype(std::size(kUses)));
        for (int i = 0; i < beside.size(); ++i)
            EXPECT_EQ(besideRun(row.run, kUses[i]), besideOf(beside[i].toLatin1())) << busUseName(kUses[i]).toStdString();
        EXPECT_EQ(busHolderMessage(row.run, false), QString::fromUtf8(row.english));
        EXPECT_EQ(busHolderMessage(row.run, true), QString::fromUtf8(row.japanese));
        EXPECT_EQ(busRunChangesServo(row.run), beside.back() == u'R');

        auto hold = hub.takeBus(row.run, {0x42});
        ASSERT_TRUE(hold);
        EXPECT_EQ(hub.busHolder(), std::optional<BusUse>(row.run));
        EXPECT_EQ(hub.busTargets(), QList<int>{0x42});
        for (const BusUse other : kRuns) {
            for (const bool japanese : {false, true}) {
                if (hub.isJapanese() != japanese)
                    hub._toggleLanguage();
                QString why;
                EXPECT_FALSE(hub.takeBus(other, {}, 0, &why));
                EXPECT_EQ(why, QString::fromUtf8(japanese ? row.japanese : row.english));
                EXPECT_EQ(hub.busRefusal(other), std::optional<QString>(why));
            }
        }
        if (hub.isJapanese())
            hub._toggleLanguage();
        // A page's request between the run's frames: refused, nothing sent.
        port->written.clear();
        EXPECT_EQ(runTask(hub.readParameterAtAddress(0x42, 22)), std::nullopt);
        EXPECT_FALSE(runTask(hub.sendSetCommandAndWaitAtAddress(0x42, 22, 5)));
        hub.sendSetCommand(22, 5);
        EXPECT_TRUE(port->written.isEmpty());
        // The selection stays where the run found it.
        EXPECT_FALSE(hub._setSelectedServoAddress(0x03));
        EXPECT_EQ(hub.selectedServoAddress(), 1);
        EXPECT_TRUE(hub._setSelectedServoAddress(0x03, hold->ticket())) << "the run itself may select";
        hub._setSelectedServoAddress(1, hold->ticket());
        // The run's own request goes out.
        (void)runTask(hub.sendSetCommandAndWaitAtAddress(0x42, 22, 5, hold->ticket()));
        EXPECT_EQ(port->written, QList<QByteArray>{buildSetFrame(22, 5, 0x42)});
        // A part of the run shares its hold and gives nothing back.
        {
            auto part = hub.takeBus(BusUse::FirmwareUpdate, {}, hold->ticket());
            ASSERT_TRUE(part);
            EXPECT_EQ(part->ticket(), hold->ticket());
        }
        EXPECT_EQ(hub.busHolder(), std::optional<BusUse>(row.run));

        hold->release();
        EXPECT_EQ(hub.busHolder(), std::nullopt);
        for (const BusUse use : kUses)
            EXPECT_EQ(hub.busRefusal(use), std::nullopt);
        EXPECT_TRUE(hub._setSelectedServoAddress(0x03));
        hub._setSelectedServoAddress(1);
    }
}

// A hold that goes out of scope gives the bus back, and a hold outliving its hub does nothing.
TEST_F(BusOwner, AHoldGivesTheBusBackWhenItGoes)
{
    {
        auto hold = hub.takeBus(BusUse::ProfileWrite, {1});
        ASSERT_TRUE(hold);
        BusHold moved = std::move(*hold);
        EXPECT_EQ(hub.busHolder(), std::optional<BusUse>(BusUse::ProfileWrite));
    }
    EXPECT_EQ(hub.busHolder(), std::nullopt);

    std::optional<BusHold> late;
    {
        FakePortProvider p;
        HomePageState gone(&p);
        late = gone.takeBus(BusUse::BusScan, {});
        ASSERT_TRUE(late);
    }
    late.reset(); // the hub is gone: nothing to give back to, nothing touched
}

// The clash check before an update that keeps the settings: a read slot that an earlier request
// still holds is waited for instead of being taken for "nobody at ID 1 / Sub ID 1", and a check
// that could not be asked says so.
TEST_F(BusOwner, TheClashCheckWaitsForABusyReadSlotAndNeverFailsOpen)
{
    ScopedTimeScale fast(0.25);
    // A servo answers at ID 1 / Sub ID 1 (product reads of address 1), nobody at 5.
    port->onWrite = [this](const QByteArray &frame) {
        if (frame.size() == 8 && static_cast<std::uint8_t>(frame[3]) == 1 && static_cast<std::uint8_t>(frame[4]) == 5)
            QTimer::singleShot(0, port, [this] { port->feed(buildStatusFrame(1, 5, 0x02, 0x90)); });
    };
    // A page's LOAD to a silent servo holds the read slot for its 40 ms.
    auto load = hub.readParameterAtAddress(0x05, 22);
    const auto clash = runTask(hub.otherServoAtFactoryAddress(0x42));
    EXPECT_EQ(clash, std::optional<bool>(true));
    EXPECT_EQ(runTask(std::move(load)), std::nullopt);

    // Another run holds the bus: not asked, and not "nobody there".
    auto hold = hub.takeBus(BusUse::BusScan, {});
    port->written.clear();
    EXPECT_EQ(runTask(hub.otherServoAtFactoryAddress(0x42)), std::nullopt);
    EXPECT_TRUE(port->written.isEmpty());
    hold->release();
    // The servo at address 1 itself has nobody to clash with.
    EXPECT_EQ(runTask(hub.otherServoAtFactoryAddress(0x01)), std::optional<bool>(false));
}

// A learning sweep on a port whose schedule has stopped (a pulled adapter) ends at once rather than
// after the whole time-out, and so does the Cancel that waits for it.
TEST_F(BusOwner, ASweepOnAHaltedScheduleEndsAtOnce)
{
    hub._setSynchroBusy(true);
    hub._setSynchroA4Allowed(true);
    port->schedule().halt();
    QList<int> positions;
    for (int i = 0; i < 215; ++i)
        positions << 1000 + i;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(runTask(hub.sendA4Sweep(0x01, positions, std::chrono::milliseconds(14)), 60000));
    // The sweep alone would take 3 s, its time-out about 22 s.
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_TRUE(port->written.isEmpty());
}
