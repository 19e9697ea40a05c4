// The Servos window's whole-bus jobs on the virtual bus: a bus file saved, compared and written back,
// a servo replaced, every servo updated with its settings kept, and an update cut off continued after
// a restart of the window. Waits run twenty times faster.
#include "async/clock.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "hub/whole_bus_update.h"
#include "log.h"
#include "overlay_dialog.h"
#include "profile/bus_file.h"
#include "servo_list/servo_list_window.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace zelk;
using namespace zelk::test;

namespace {

// Answers at once in place of a file dialog; an empty optional stands for a dialog that was
// cancelled. The path is taken by value, so the coroutine keeps its own copy.
QCoro::Task<std::optional<QString>> answerWith(std::optional<QString> path) { co_return path; }

// Product codes: 0x290 is shown to the user as ZHV_290 and 0x200 as ZS_200. Firmware in these
// tests is made for kFoc.
constexpr int kFoc = 0x290;
constexpr int kPlain = 0x200;
// The version in the new firmware. The servos start at 0x0102, so the version alone tells which of
// them were updated.
constexpr int kNew = 0x0205;
// Parameter numbers; the window lists these two as HOLDING GAIN and ALARM LEVEL.
constexpr int kHoldingGain = 22;
constexpr int kAlarmLevel = 27;

// Servos at 2/1, 2/2 (ZHV_290) and 3/1 (ZS_200) with settings of their own; the main window with the
// Servos window open, on the virtual bus that window plugs servos in and out of.
class ServoListBusTest : public ::testing::Test
{
protected:
    // HOME is changed before open() creates the window, so that what the program keeps under the
    // home folder lands in the temporary one. The servos are on the bus before the window connects
    // to it.
    ServoListBusTest()
    {
        EXPECT_TRUE(dir.isValid());
        qputenv("HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit());
        setLogSink([](const QString &) {});
        // Each servo has a holding gain of its own, so settings that end up on the wrong servo are
        // noticed. In the address, 0x40 adds one to the Sub ID: 0x02 is ID 2 / Sub ID 1 and 0x42
        // is ID 2 / Sub ID 2.
        tuned(0x02, kFoc, 61);
        tuned(0x42, kFoc, 45);
        tuned(0x03, kPlain, 30);
        open();
    }
    ~ServoListBusTest() override
    {
        // The window goes first, while the hub, the bus and the changed HOME are still there for
        // whatever it does on closing.
        window.reset();
        setLogSink({});
        qputenv("HOME", previousHome);
    }

    void tuned(int address, int product, int holding)
    {
        // The gain is given twice, once as the value in use and once as the saved one, so the
        // servo starts with nothing unsaved.
        bus.addServo(address, product, 0x0102, product == kFoc).restoreParameter(kHoldingGain, holding, holding);
    }
    // The main window as the program starts it, on the virtual bus.
    void open()
    {
        window = std::make_unique<HomePage>(hub);
        window->setVirtualBench(&bus);
        window->resize(980, 740);
        window->show();
        // A test may call open() again to start the window anew. The hub outlives the window and
        // may still be connected, in which case no second connection is made.
        if (!hub.isConnected()) {
            EXPECT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        }
        window->_showServoList();
        list = window->servoList();
        // The lambda reads nextPath when the dialog would open, so a test can change the answer
        // between two presses. It has to be set again for each new window.
        list->setChooseFile([this](QWidget *, FileChoice) { return answerWith(nextPath); });
    }
    // Clicks and waits until the window's job has ended, so it suits jobs that ask nothing on the
    // way; with a dialog open it would wait until the time runs out. A failed ASSERT leaves this
    // helper, not the test that called it.
    void press(ZelkOutlineButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::None; }, 60000));
    }
    QString message() const { return list->messageLabel()->text(); }
    QString cell(int row, int column) const
    {
        const QTableWidgetItem *item = list->busTable()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    QString file(const char *name) const { return dir.filePath(QString::fromUtf8(name)); }

    QTemporaryDir dir;
    // Read by its initialiser, which runs before the constructor body puts another folder in HOME.
    const QByteArray previousHome = qgetenv("HOME");
    ScopedTimeScale fast{0.05};
    // The order of these members matters: the provider points to the bus, the hub to the provider,
    // and the window refers to the hub. They are destroyed in reverse, so none outlives what it
    // uses.
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    std::unique_ptr<HomePage> window;
    // The main window owns the list. The QPointer becomes null when that window is destroyed, and
    // open() fills it again.
    QPointer<ServoListWindow> list;
    std::optional<QString> nextPath;
};

} // namespace

TEST_F(ServoListBusTest, SaveCompareWriteBackThroughTheWindow)
{
    nextPath = file("bus.json");
    press(list->saveBusButton());
    EXPECT_EQ(message(), QStringLiteral("Saved 3 servos to %1.").arg(QDir::toNativeSeparators(file("bus.json"))));
    EXPECT_EQ(loadBusFile(file("bus.json")).servos.size(), 3);

    // Changed directly on the servos, past the window, so the next comparison has to read the bus
    // to find 70 in place of 61 and 9 in place of 50.
    bus.servoAt(0x02)->restoreParameter(kHoldingGain, 70, 70);
    bus.servoAt(0x03)->restoreParameter(kAlarmLevel, 9, 9);
    press(list->compareBusButton());
    ASSERT_TRUE(list->busTable()->isVisible());
    ASSERT_EQ(list->busTable()->rowCount(), 3);
    // The rows stand in the order 2/1, 2/2, 3/1. Only the middle servo was left alone, so it is
    // the one that has to read "Same".
    const QStringList states{cell(0, ServoListWindow::BusStateColumn), cell(1, ServoListWindow::BusStateColumn),
                             cell(2, ServoListWindow::BusStateColumn)};
    EXPECT_EQ(states, (QStringList{QStringLiteral("Differs"), QStringLiteral("Same"), QStringLiteral("Differs")}));
    EXPECT_EQ(cell(0, ServoListWindow::BusDetailColumn), QStringLiteral("HOLDING GAIN: file 61, servo 70"));
    EXPECT_EQ(cell(2, ServoListWindow::BusDetailColumn), QStringLiteral("ALARM LEVEL: file 50, servo 9"));
    // The differing servos are ticked; the one the user unticks is left as it is.
    EXPECT_EQ(list->busTable()->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(list->busTable()->item(1, 0)->checkState(), Qt::Unchecked);
    list->busTable()->item(2, 0)->setCheckState(Qt::Unchecked);
    // A screen reader reads the state of each row.
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(list->busTable());
    ASSERT_TRUE(table && table->tableInterface());
    EXPECT_EQ(table->tableInterface()->cellAt(0, ServoListWindow::BusStateColumn)->text(QAccessible::Name),
              QStringLiteral("Differs"));

    press(list->writeBackButton());
    EXPECT_TRUE(message().startsWith(QStringLiteral("Written back.\nID 2 / Sub ID 1: "))) << message().toStdString();
    // Servo 2/1 is back at the file's 61. Servo 3/1 keeps its 9, because its row was unticked
    // before the write.
    EXPECT_EQ(bus.servoAt(0x02)->parameter(kHoldingGain), 61);
    EXPECT_EQ(bus.servoAt(0x03)->parameter(kAlarmLevel), 9);

    // The table is still usable after a write: the row left out can be ticked and written without
    // a new comparison. The comparison that follows reads the bus again and confirms both writes.
    list->busTable()->item(2, 0)->setCheckState(Qt::Checked);
    press(list->writeBackButton());
    press(list->compareBusButton());
    EXPECT_EQ(message(), QStringLiteral("No differences."));
}

// 2/1 unplugged with the window's bench, a new servo plugged in: "Replace a servo..." gives it 2/1's
// settings and address.
TEST_F(ServoListBusTest, ReplaceAServoThroughTheWindow)
{
    nextPath = file("bus.json");
    press(list->saveBusButton());
    ASSERT_TRUE(list->unplugButton()->isVisible());
    // The scan fills the list of servos; without it there is no row to choose, and the unplug
    // button works on the chosen servo.
    press(list->scanButton());
    list->chooseRow(0); // ID 2 / Sub ID 1
    QTest::mouseClick(list->unplugButton(), Qt::LeftButton);
    EXPECT_FALSE(bus.servoAt(0x02));
    plugNewServo(bus, kFoc);

    press(list->compareBusButton());
    // Four rows for three servos on the bus: the new one, which the file lacks, the missing 2/1,
    // which is in the file alone, and the two that did not change.
    ASSERT_EQ(list->busTable()->rowCount(), 4);
    EXPECT_EQ(cell(0, ServoListWindow::BusStateColumn), QStringLiteral("On the bus, not in the file"));
    EXPECT_EQ(cell(1, ServoListWindow::BusStateColumn), QStringLiteral("In the file, not on the bus"));
    // The only missing servo is the one replaced.
    press(list->replaceButton());
    EXPECT_EQ(message(), QStringLiteral("The new servo answers at ID 2 / Sub ID 1 with the file's settings."));
    ASSERT_TRUE(bus.servoAt(0x02));
    EXPECT_EQ(bus.servoAt(0x02)->parameter(kHoldingGain), 61);
    // This also shows that the new servo left its first address; had it still answered there, it
    // would be listed as on the bus but not in the file.
    press(list->compareBusButton());
    EXPECT_EQ(message(), QStringLiteral("No differences."));
}

TEST_F(ServoListBusTest, ReplaceWithAnotherProductAsksAndCancelLeavesItAlone)
{
    nextPath = file("bus.json");
    press(list->saveBusButton());
    bus.removeServo(0x02);
    plugNewServo(bus, kPlain);
    press(list->compareBusButton());
    // A plain click, as press() would wait for the end of a job that cannot end before the dialog
    // is answered.
    QTest::mouseClick(list->replaceButton(), Qt::LeftButton);
    OverlayDialog *dialog = nullptr;
    ASSERT_TRUE(eventually([&] {
        const auto open = OverlayDialog::openDialogs(list);
        // The last of the open dialogs is taken. The list can be empty at first, since the window
        // may read the bus before it asks, hence the repeated look.
        dialog = open.isEmpty() ? nullptr : open.back();
        return dialog != nullptr;
    }));
    EXPECT_EQ(dialog->objectName(), QStringLiteral("replaceOtherProductDialog"));
    EXPECT_TRUE(dialog->messageLabel()->text().contains(QStringLiteral("is 0x200 (ZS_200), but the servo at ID 2 / Sub ID 1 was 0x290 (ZHV_290)")));
    // Enter keeps the new servo as it is.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::None; }, 20000));
    EXPECT_TRUE(message().startsWith(QStringLiteral("Nothing was written"))) << message().toStdString();
    // The new servo is still at the address it was plugged in with and nothing answers at 2/1, so
    // cancelling changed no address either.
    EXPECT_TRUE(bus.servoAt(0x01));
    EXPECT_FALSE(bus.servoAt(0x02));
}

TEST_F(ServoListBusTest, UpdateEveryServoShowsItsProgressAndCanBeCancelledBetweenServos)
{
    const QString hex = file("new.hex");
    {
        QFile out(hex);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The image is for product 0x290. That is why two servos are offered further down and the
        // ZS_200 at 3/1 is not.
        out.write(DemoFirmwareServer::firmwareHex(kFoc, kNew, 2048).toUtf8());
    }
    nextPath = hex;
    QList<BusUpdateCandidate> offered;
    list->setChooseFirmwareSource([]() -> QCoro::Task<ServoListWindow::FirmwareSource> {
        co_return ServoListWindow::FirmwareSource::HexFile;
    });
    // Stands in for the dialog that picks the servos. It returns those ticked by default and keeps
    // the whole offer in a local, which is looked at once the run is over.
    list->setChooseUpdateServos([&offered](QList<BusUpdateCandidate> candidates) -> QCoro::Task<std::optional<QList<int>>> {
        offered = candidates;
        QList<int> ticked;
        for (const BusUpdateCandidate &c : candidates)
            if (c.tickedByDefault())
                ticked << c.address;
        co_return ticked;
    });
    // Clicked without waiting for the end, because the test has to look at the window and cancel
    // while the update runs.
    QTest::mouseClick(list->updateAllButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::UpdateAll; }, 20000));
    // While it runs: the button cancels it, the other jobs wait, both bars and the step are readable.
    EXPECT_EQ(list->updateAllButton()->label(), QStringLiteral("Cancel update"));
    EXPECT_FALSE(list->saveBusButton()->isEnabled());
    EXPECT_TRUE(list->servoProgressBar()->isVisible());
    EXPECT_EQ(list->servoProgressBar()->accessibleName(), QStringLiteral("Progress of this servo"));
    // Cancelling waits for this message, so that the request falls into the first servo's update
    // and not into the preparation before it.
    ASSERT_TRUE(eventually([this] { return message().startsWith(QStringLiteral("Servo 1 of 2")); }, 20000));
    EXPECT_EQ(list->messageLabel()->accessibleName(), message());
    // Cancel: 2/1 finishes, 2/2 is left as it is.
    QTest::mouseClick(list->updateAllButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::None; }, 60000));
    ASSERT_EQ(offered.size(), 2);
    EXPECT_TRUE(message().startsWith(QStringLiteral("Cancelled after 1 of 2 servos"))) << message().toStdString();
    // The servo in progress is completed, with its own holding gain of 61 kept, and is not
    // abandoned halfway. The other two stay at version 0x0102.
    EXPECT_EQ(bus.servoAt(0x02)->version(), kNew);
    EXPECT_EQ(bus.servoAt(0x02)->parameter(kHoldingGain), 61);
    EXPECT_EQ(bus.servoAt(0x42)->version(), 0x0102);
    EXPECT_EQ(bus.servoAt(0x03)->version(), 0x0102);
}

// The adapter pulled during a transfer; the window started again offers to continue, and continuing
// brings every servo to its address with its settings and the new firmware.
TEST_F(ServoListBusTest, AnUpdateCutOffIsOfferedAndContinuedWhenTheWindowStartsAgain)
{
    const QString hex = file("new.hex");
    {
        QFile out(hex);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(DemoFirmwareServer::firmwareHex(kFoc, kNew, 2048).toUtf8());
    }
    nextPath = hex;
    list->setChooseFirmwareSource([]() -> QCoro::Task<ServoListWindow::FirmwareSource> {
        co_return ServoListWindow::FirmwareSource::HexFile;
    });
    list->setChooseUpdateServos([](QList<BusUpdateCandidate> candidates) -> QCoro::Task<std::optional<QList<int>>> {
        QList<int> all;
        for (const BusUpdateCandidate &c : candidates)
            all << c.address;
        co_return all;
    });
    // Counts the frames to 2/2 with 0xA1 in byte 4; the count goes up only when both bytes match.
    // The third one pulls the adapter, which leaves this servo partly written.
    int blocks = 0;
    const auto pull = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
        if (static_cast<unsigned char>(frame[3]) == 0x42 && static_cast<unsigned char>(frame[4]) == 0xA1 && ++blocks == 3)
            bus.unplug();
    });
    press(list->updateAllButton());
    // The slot refers to a local counter and must not act on the frames of the continued update.
    QObject::disconnect(pull);
    EXPECT_TRUE(message().contains(QStringLiteral("ID 2 / Sub ID 2: being updated"))) << message().toStdString();
    EXPECT_TRUE(message().contains(QStringLiteral("Continue it from the Servos window"))) << message().toStdString();
    EXPECT_TRUE(QFile::exists(busUpdateJournalPath(busUpdateFolder())));

    // The program ends and starts again with the adapter back.
    window.reset();
    // The hub lived on when the window was destroyed. It is disconnected so that open() makes a
    // new connection once the adapter is back.
    hub._disconnect();
    bus.plugIn();
    open();
    OverlayDialog *offer = nullptr;
    ASSERT_TRUE(eventually([&] {
        // The offer belongs to the main window, not to the Servos window, so the dialogs are
        // looked up there.
        const auto dialogs = OverlayDialog::openDialogs(window.get());
        offer = dialogs.isEmpty() ? nullptr : dialogs.back();
        return offer != nullptr;
    }));
    EXPECT_EQ(offer->objectName(), QStringLiteral("continueBusUpdateDialog"));
    EXPECT_TRUE(offer->messageLabel()->text().startsWith(QStringLiteral("An update of every servo (2 servos on VIRTUAL) was cut off.")));
    QPushButton *go = nullptr;
    for (QPushButton *b : offer->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Continue"))
            go = b;
    ASSERT_TRUE(go);
    QTest::mouseClick(go, Qt::LeftButton);
    // The run has to be seen starting first. Waiting for None alone could succeed at once, before
    // the click has begun anything.
    ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::UpdateAll; }, 20000));
    ASSERT_TRUE(eventually([this] { return list->run() == ServoListWindow::Run::None; }, 60000));
    EXPECT_TRUE(message().startsWith(QStringLiteral("Every servo was updated: 2 servos"))) << message().toStdString();
    for (const int address : {0x02, 0x42}) {
        EXPECT_EQ(bus.servoAt(address)->version(), kNew);
        // Servo 2/2 was cut off in the middle of its transfer and still has to come back with its
        // own 45, not with the 61 of the other servo.
        EXPECT_EQ(bus.servoAt(address)->parameter(kHoldingGain), address == 0x02 ? 61 : 45);
    }
    // The journal outlives a cut-off update and is removed when the update is complete.
    EXPECT_FALSE(QFile::exists(busUpdateJournalPath(busUpdateFolder())));
}

TEST_F(ServoListBusTest, JapaneseLabelsAndTheBenchOnlyOnTheVirtualPort)
{
    hub._toggleLanguage();
    EXPECT_EQ(list->saveBusButton()->label(), QStringLiteral("バスを保存..."));
    EXPECT_EQ(list->updateAllButton()->label(), QStringLiteral("全サーボを更新..."));
    EXPECT_EQ(list->replaceButton()->label(), QStringLiteral("サーボを交換..."));
    hub._toggleLanguage();
    // The bench is shown while the virtual port is connected and has to go as soon as the hub
    // disconnects, without the window being opened again.
    EXPECT_TRUE(list->unplugButton()->isVisible());
    hub._disconnect();
    EXPECT_FALSE(list->unplugButton()->isVisible());
}
