// The Servos window: opened from the app bar, scanning the virtual bus, choosing a servo for the
// pages, and refusing while another run holds the bus.
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "servo_list/servo_list_window.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_textfield.h"

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QTest>
#include <QHeaderView>
#include <QStyle>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

QString q(const char *s) { return QString::fromUtf8(s); }

// The main window connected to the virtual bus (ID 1 Sub ID 1 and 2 with FOC, ID 3 without).
class ServoListTest : public ::testing::Test
{
protected:
    ServoListTest()
    {
        setLogSink([this](const QString &line) { console << line; });
        populateDefaultServos(bus);
        bus.setZeroLatency(true);
        window.resize(980, 740);
        window.show();
        EXPECT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
        QTest::mouseClick(window.servosButton(), Qt::LeftButton);
        list = window.servoList();
    }
    ~ServoListTest() override { setLogSink({}); }

    QString cell(int row, int column) const
    {
        const QTableWidgetItem *item = list->table()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    // What a screen reader reads for a cell of the list.
    QString spokenCell(int row, int column) const
    {
        QAccessibleInterface *table = QAccessible::queryAccessibleInterface(list->table());
        QAccessibleTableInterface *cells = table ? table->tableInterface() : nullptr;
        QAccessibleInterface *at = cells ? cells->cellAt(row, column) : nullptr;
        return at ? at->text(QAccessible::Name) : QStringLiteral("<none>");
    }
    QString field(const char *name) const
    {
        auto *f = window.page(0)->findChild<ZelkTextField *>(q(name));
        return f ? f->text() : QStringLiteral("<no field>");
    }
    int getFrames() const { return int(console.filter(QStringLiteral("GET : ")).size()); }
    void scanByButton()
    {
        QTest::mouseClick(list->scanButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([this] { return !list->isScanning(); }, 20000));
    }

    QStringList console;
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    HomePage window{hub};
    QPointer<ServoListWindow> list;
};

} // namespace

TEST_F(ServoListTest, ScanListsEveryServoAndChoosingTheThirdSwitchesThePagesToIt)
{
    ASSERT_TRUE(list);
    EXPECT_EQ(list->scanButton()->label(), u"Scan bus");
    EXPECT_EQ(list->scanButton()->accessibleName(), u"Scan bus");
    scanByButton();

    const char *expected[][ServoListWindow::ColumnCount] = {
        {"1", "1", "0x01", "0x0290", "ZHV_290", "0x0102", "Yes"},
        {"1", "2", "0x41", "0x0290", "ZHV_290", "0x0102", "Yes"},
        {"3", "1", "0x03", "0x0200", "ZS_200", "0x0101", "No"},
    };
    ASSERT_EQ(list->table()->rowCount(), 3);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < ServoListWindow::ColumnCount; ++column) {
            EXPECT_EQ(cell(row, column), q(expected[row][column])) << row << "," << column;
            EXPECT_EQ(spokenCell(row, column), q(expected[row][column])) << row << "," << column;
        }
    // Each header starts where its values start, the stretched FOC column's too.
    const QHeaderView *header = list->table()->horizontalHeader();
    for (int column = 0; column < ServoListWindow::ColumnCount; ++column) {
        const QRect section(header->sectionViewportPosition(column), 0, header->sectionSize(column), header->height());
        const QFontMetrics metrics(header->font());
        const int headerTextX = QStyle::alignedRect(Qt::LeftToRight, header->defaultAlignment(),
                                                    metrics.size(0, header->model()->headerData(column, Qt::Horizontal).toString()),
                                                    section)
                                    .left();
        EXPECT_LT(headerTextX - section.left(), 12) << "header of column " << column << " stands away from its values";
    }
    EXPECT_EQ(list->progressBar()->value(), list->progressBar()->maximum());
    EXPECT_EQ(list->messageLabel()->text(), u"3 servos found.");
    // The scan itself changes nothing: the pages still show ID 1 / Sub ID 1.
    EXPECT_EQ(hub.selectedServoAddress(), 0x01);

    // Down the list with the keyboard to the third servo.
    list->table()->setFocus();
    list->table()->setCurrentCell(0, 0);
    QTest::keyClick(list->table(), Qt::Key_Down);
    EXPECT_EQ(hub.selectedServoAddress(), 0x41);
    QTest::keyClick(list->table(), Qt::Key_Down);
    QCoreApplication::processEvents();
    EXPECT_EQ(hub.selectedServoAddress(), 0x03);
    EXPECT_EQ(field("currentIdField"), u"3");
    EXPECT_EQ(field("currentSubIdField"), u"1");
    for (int tab = 0; tab < 5; ++tab)
        EXPECT_EQ(window.page(tab)->hubView().selectedServoAddress, 0x03) << tab;
    // A page read now goes to that servo: the plain servo has no FOC and says so.
    EXPECT_EQ(runTask(hub.readParameter(0x2A)).value_or(QString()), u"Unsupported");

    // The pages choose another servo: the list marks its row; a click chooses the third again.
    hub._setSelectedServoAddress(0x41);
    EXPECT_EQ(list->table()->currentRow(), 1);
    QTableWidgetItem *third = list->table()->item(2, ServoListWindow::ModelColumn);
    QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {}, list->table()->visualItemRect(third).center());
    EXPECT_EQ(hub.selectedServoAddress(), 0x03);
    EXPECT_EQ(field("currentIdField"), u"3");

    // The other language: headers and the FOC column follow the language flag.
    hub._toggleLanguage();
    EXPECT_EQ(list->scanButton()->label(), q("バスをスキャン"));
    EXPECT_EQ(list->table()->horizontalHeaderItem(ServoListWindow::SubIdColumn)->text(), q("サブID"));
    EXPECT_EQ(cell(2, ServoListWindow::FocColumn), q("なし"));
    EXPECT_EQ(hub.selectedServoAddress(), 0x03); // redrawing the list does not choose again
}

TEST_F(ServoListTest, RefusedWhileAnotherRunHoldsTheBus)
{
    using Setter = void (HomePageState::*)(bool);
    const struct
    {
        Setter set;
        bool japanese;
        const char *message;
    } cases[] = {
        {&HomePageState::_setFirmwareUpdateBusy, false, "The firmware update is using the bus."},
        {&HomePageState::_setSynchroBusy, false, "Synchro learning is using the bus."},
        {&HomePageState::_setIsThisYouBusy, false, "IS THIS YOU is using the bus."},
        {&HomePageState::_setAutoTravelBusy, false, "AUTO TRAVEL is using the bus."},
        {&HomePageState::_setSynchroBusy, true, "シンクロ学習がバスを使用中です。"},
    };
    for (const auto &c : cases) {
        if (hub.isJapanese() != c.japanese)
            hub._toggleLanguage();
        (hub.*c.set)(true);
        const int before = getFrames();
        scanByButton();
        EXPECT_EQ(list->messageLabel()->text(), q(c.message));
        EXPECT_EQ(getFrames(), before) << c.message;
        EXPECT_EQ(list->table()->rowCount(), 0);
        (hub.*c.set)(false);
    }
    if (hub.isJapanese())
        hub._toggleLanguage();

    // ID SCAN holds the bus: refused; and while this scan runs, ID SCAN is refused in turn.
    auto idScan = hub.scanServoId();
    ASSERT_TRUE(hub.scanInProgress());
    scanByButton();
    EXPECT_EQ(list->messageLabel()->text(), u"ID SCAN is using the bus.");
    ASSERT_TRUE(runTask(std::move(idScan)).has_value());

    QTest::mouseClick(list->scanButton(), Qt::LeftButton);
    ASSERT_TRUE(list->isScanning());
    EXPECT_FALSE(runTask(hub.scanServoId()).has_value());
    ASSERT_TRUE(eventually([this] { return !list->isScanning(); }, 20000));
    ASSERT_EQ(list->table()->rowCount(), 3);

    // Choosing a servo while IS THIS YOU runs leaves the selection as it is.
    hub._setIsThisYouBusy(true);
    list->chooseRow(2);
    EXPECT_EQ(hub.selectedServoAddress(), 0x01);
    EXPECT_EQ(list->messageLabel()->text(), u"IS THIS YOU is using the bus.");
    hub._setIsThisYouBusy(false);

    // Without a connection: the pages' usual text.
    hub._disconnect();
    scanByButton();
    EXPECT_EQ(list->messageLabel()->text(), u"ZELK is not connected.");
}

TEST_F(ServoListTest, OneWindowRaisedByTheAppBarButton)
{
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isWindow());
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(window.servosButton()->accessibleName(), u"Servos");
    list->close();
    EXPECT_FALSE(list->isVisible());
    QTest::mouseClick(window.servosButton(), Qt::LeftButton);
    EXPECT_EQ(window.servoList(), list.data());
    EXPECT_TRUE(list->isVisible());
    QTest::mouseClick(window.servosButton(), Qt::LeftButton);
    EXPECT_EQ(window.servoList(), list.data());
    EXPECT_EQ(window.findChildren<ServoListWindow *>().size(), 1);
    hub._toggleLanguage();
    EXPECT_EQ(window.servosButton()->label(), q("サーボ一覧"));
    EXPECT_EQ(list->windowTitle(), q("ZELK サーボ一覧"));
}

TEST_F(ServoListTest, DisconnectOrDestroyedWindowDuringAScan)
{
    // The adapter goes away mid-scan: the list stays empty and says why.
    QTest::mouseClick(list->scanButton(), Qt::LeftButton);
    ASSERT_TRUE(list->isScanning());
    ASSERT_TRUE(eventually([this] { return list->progressBar()->value() > 8; }, 10000));
    hub._disconnect();
    ASSERT_TRUE(eventually([this] { return !list->isScanning(); }, 20000));
    EXPECT_EQ(list->table()->rowCount(), 0);
    EXPECT_EQ(list->messageLabel()->text(), u"ZELK is not connected.");
    EXPECT_TRUE(list->scanButton()->isEnabled());

    // The window is destroyed while its scan waits on the bus: the scan ends and nothing is touched.
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    QTest::mouseClick(list->scanButton(), Qt::LeftButton);
    ASSERT_TRUE(hub.scanInProgress());
    delete list.data();
    ASSERT_TRUE(eventually([this] { return !hub.scanInProgress(); }, 20000));
    pump(50);
    // A new window comes up on the next press and scans as before.
    QTest::mouseClick(window.servosButton(), Qt::LeftButton);
    list = window.servoList();
    ASSERT_TRUE(list);
    scanByButton();
    EXPECT_EQ(list->table()->rowCount(), 3);
}
