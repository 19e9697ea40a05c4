// The bus monitor window: opened from the app bar, watching the virtual bus, its filters, pause,
// copy and save, both languages and the keyboard.
#include "bus_log.h"
#include "bus_monitor/bus_monitor_window.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_selectbox.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

// Drives the bus monitor window through a real main window on a simulated bus, and checks its
// model, filters, buttons, texts and focus order. The fixture builds everything afresh for each
// test and opens the monitor by a click on its app bar button. Lines reach the monitor either from
// real reads through the hub or from direct logLine calls. In both cases a test calls settle()
// before it looks at the rows, because logged lines are added in batches. Expected lines are
// written out in the tests or taken from the fixture's own log sink, so the monitor is not
// compared with itself.
QString q(const char *s) { return QString::fromUtf8(s); }

// The main window on the virtual bus, with the monitor opened from its app bar.
class BusMonitorTest : public ::testing::Test
{
protected:
    // The members are complete before this body runs, so the sink sees only what is logged from
    // here on. The monitor pointer is not checked here because a gtest ASSERT cannot be used in a
    // constructor.
    BusMonitorTest()
    {
        setLogSink([this](const QString &line) { console << line; });
        populateDefaultServos(bus);
        bus.setZeroLatency(true);
        window.resize(980, 740);
        window.show();
        QTest::mouseClick(window.busMonitorButton(), Qt::LeftButton);
        monitor = window.busMonitor();
    }
    // The sink holds this fixture and appends to console, so it is taken away before the members
    // are destroyed.
    ~BusMonitorTest() override { setLogSink({}); }

    // Lets the batch timer add what was logged.
    void settle()
    {
        // Flushing directly saves waiting for the timer; the event pass after it runs work that
        // was queued by the new rows.
        monitor->model()->flush();
        QCoreApplication::processEvents();
    }
    // Reads the rows the model shows at the moment, so an active filter shortens the result.
    QStringList shownLines() const
    {
        QStringList out;
        for (int row = 0; row < monitor->model()->rowCount(); ++row)
            out << monitor->model()->lineText(row);
        return out;
    }
    // A failed ASSERT returns from this helper only; the calling test goes on with the old filter.
    void chooseKind(const char *label) { ASSERT_TRUE(monitor->kindFilter()->chooseLabel(q(label))); }

    // The order of these members matters: the provider points to the bus, the hub to the provider
    // and the window refers to the hub. They are destroyed in reverse, so each one outlives its
    // user.
    QStringList console;
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    HomePage window{hub};
    // A QPointer turns null if the window is deleted, so a test can check it instead of following
    // a dangling pointer.
    QPointer<BusMonitorWindow> monitor;
};

} // namespace

TEST_F(BusMonitorTest, OneWindowOfItsOwnOpenedFromTheAppBar)
{
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isVisible());
    EXPECT_TRUE(monitor->isWindow());
    EXPECT_NE(monitor->window(), window.window());
    EXPECT_EQ(monitor->windowTitle(), q("ZELK Bus Monitor"));
    // The main window keeps its fixed size; the monitor can be resized.
    EXPECT_NE(monitor->minimumSize(), monitor->maximumSize());

    monitor->close();
    EXPECT_FALSE(monitor->isVisible());
    QTest::mouseClick(window.busMonitorButton(), Qt::LeftButton);
    // Closing only hides the window: the same object must come back, and the child count below
    // shows that no second one was made.
    EXPECT_EQ(window.busMonitor(), monitor.data());
    EXPECT_TRUE(monitor->isVisible());
    EXPECT_EQ(window.findChildren<BusMonitorWindow *>().size(), 1);
}

TEST_F(BusMonitorTest, WatchesALoadFiltersOneAddressAndSavesIt)
{
    ASSERT_TRUE(hub._connectToPort(QStringLiteral("VIRTUAL")));
    // This read goes to the selected servo, address 0x01. Next come 0x41 (ID 1 / Sub ID 2) and
    // 0x03 (ID 3 / Sub ID 1), so the filters have a shared ID and a different one to tell apart.
    EXPECT_EQ(runTask(hub.readParameter(22)), std::optional<QString>(q("40")));
    EXPECT_TRUE(runTask(hub.readParameterAtAddress(0x41, 22)).has_value());
    EXPECT_TRUE(runTask(hub.readParameterAtAddress(0x03, 22)).has_value());
    settle();

    // Every console line, in order, after the monitor's own CONNECT line.
    QStringList expected{q("CONNECT : VIRTUAL at 250000 baud")};
    expected += console;
    EXPECT_EQ(shownLines(), expected);
    // Three reads give a GET and a STATUS line each, so 6; the CONNECT line is not in the console,
    // which makes 7 in the monitor.
    EXPECT_EQ(console.size(), 6);
    EXPECT_EQ(monitor->model()->timeText(0), q("0.000"));

    chooseKind("STATUS");
    // Qt emits textChanged for setText but not textEdited, so the filter has to react without real
    // key presses.
    monitor->addressEdit()->setText(q("1/1"));
    ASSERT_EQ(monitor->model()->rowCount(), 1);
    EXPECT_TRUE(monitor->model()->lineText(0).startsWith(q("STATUS : 22 05 00 01 16 ")));
    EXPECT_EQ(monitor->countsLabel()->text(), q("1 of 7 lines shown"));
    // An ID alone takes every Sub ID.
    monitor->addressEdit()->setText(q("1"));
    // ID 1 matches the answers from 0x01 and 0x41; the one from 0x03 stays out.
    EXPECT_EQ(monitor->model()->rowCount(), 2);
    monitor->addressEdit()->setText(q("1/1"));

    QTemporaryDir dir;
    const QString path = dir.filePath(q("status of 1-1.txt"));
    // The chooser stands in for the file dialog, which would otherwise wait for a user.
    monitor->setSaveFileChooser([path] { return path; });
    QTest::mouseClick(monitor->saveButton(), Qt::LeftButton);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray expectedFile =
        (monitor->model()->timeText(0) + QLatin1Char('\t') + console.at(1) + QLatin1Char('\n')).toUtf8();
    EXPECT_EQ(file.readAll(), expectedFile);
    EXPECT_EQ(monitor->messageLabel()->text(), q("Saved 1 line to ") + path);

    // A folder that is not there: the error is shown in the window.
    monitor->setSaveFileChooser([&dir] { return dir.filePath(q("missing/log.txt")); });
    QTest::mouseClick(monitor->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(monitor->messageLabel()->text().startsWith(q("Could not save ")));
    // Cancelling the dialog saves nothing and says nothing new.
    monitor->setSaveFileChooser([] { return QString(); });
    const QString before = monitor->messageLabel()->text();
    QTest::mouseClick(monitor->saveButton(), Qt::LeftButton);
    EXPECT_EQ(monitor->messageLabel()->text(), before);
}

TEST_F(BusMonitorTest, AddressTextThatNamesNothingKeepsTheFilter)
{
    // Gives three lines that differ only in the fourth byte, the address: 01, 02 and 03.
    for (int i = 0; i < 3; ++i)
        logLine(QStringLiteral("GET : 21 05 00 %1 16 00 00 2d").arg(i + 1, 2, 16, QLatin1Char('0')));
    settle();
    monitor->addressEdit()->setText(q("2"));
    EXPECT_EQ(shownLines(), QStringList{q("GET : 21 05 00 02 16 00 00 2d")});
    // One row tells the cases apart: a dropped filter would show 3 rows, and a filter that matched
    // nothing would show 0.
    monitor->addressEdit()->setText(q("2/9"));
    EXPECT_EQ(shownLines(), QStringList{q("GET : 21 05 00 02 16 00 00 2d")});
    EXPECT_TRUE(monitor->countsLabel()->text().contains(q("ID/Sub ID")));
    // Empty text is valid input: it lifts the filter and removes the hint.
    monitor->addressEdit()->clear();
    EXPECT_EQ(monitor->model()->rowCount(), 3);
    EXPECT_FALSE(monitor->countsLabel()->text().contains(q("ID/Sub ID")));
}

TEST_F(BusMonitorTest, PauseKeepsLinesAndStopsFollowing)
{
    // The remainder keeps the value to two hex digits: i = 399 gives 143, written 8f.
    for (int i = 0; i < 400; ++i)
        logLine(QStringLiteral("STATUS : 22 05 00 01 20 00 %1 00").arg(i % 256, 2, 16, QLatin1Char('0')));
    settle();
    QScrollBar *bar = monitor->view()->verticalScrollBar();
    // Without a scroll range the next check would compare 0 with 0 and prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()); // following the tail
    EXPECT_TRUE(monitor->isFollowing());

    QTest::mouseClick(monitor->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(monitor->isPaused());
    EXPECT_EQ(monitor->pauseButton()->label(), q("Resume"));
    // The 200 lines to come raise the maximum, so a view that still followed would move away from
    // this value.
    const int valueWhenPaused = bar->value();
    for (int i = 0; i < 200; ++i)
        logLine(q("GET : 21 05 00 01 20 00 00 2d"));
    settle();
    EXPECT_EQ(monitor->model()->rowCount(), 600); // kept while paused
    EXPECT_EQ(bar->value(), valueWhenPaused);     // but the view stays where it was
    EXPECT_FALSE(monitor->isFollowing());

    QTest::mouseClick(monitor->pauseButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(monitor->isPaused());
    EXPECT_EQ(bar->value(), bar->maximum());

    // Scrolled up by the user: new lines do not pull the view down.
    bar->setValue(0);
    logLine(q("GET : 21 05 00 01 20 00 00 2d"));
    settle();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(monitor->isFollowing());
}

TEST_F(BusMonitorTest, CopiesSelectedLinesWithCtrlCAndClears)
{
    logLine(q("GET : 21 05 00 01 16 00 00 2d"));
    logLine(q("STATUS : 22 05 00 01 16 28 00 8e"));
    logLine(q("SET : 20 05 00 01 16 0a 00 f7"));
    settle();
    QTableView *view = monitor->view();
    // Row 2 is selected before row 0, yet the copied text is expected in row order. The Rows flag
    // takes the whole row, and Select without Clear adds to the selection.
    view->selectionModel()->select(monitor->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view->selectionModel()->select(monitor->model()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Emptied first, so that text left from earlier cannot pass for a copy.
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    const QString t0 = monitor->model()->timeText(0), t2 = monitor->model()->timeText(2);
    EXPECT_EQ(QApplication::clipboard()->text(),
              t0 + q("\tGET : 21 05 00 01 16 00 00 2d\n") + t2 + q("\tSET : 20 05 00 01 16 0a 00 f7\n"));
    EXPECT_EQ(monitor->messageLabel()->text(), q("Copied 2 lines"));

    QTest::mouseClick(monitor->clearButton(), Qt::LeftButton);
    EXPECT_EQ(monitor->model()->rowCount(), 0);
    EXPECT_EQ(monitor->countsLabel()->text(), q("0 lines"));
    // Clearing must not stop the monitor from taking new lines.
    logLine(q("GET : 21 05 00 01 16 00 00 2d"));
    settle();
    EXPECT_EQ(monitor->model()->rowCount(), 1);
}

TEST_F(BusMonitorTest, TextsFollowTheLanguageFlagLive)
{
    struct Texts
    {
        const char *title, *appBar, *kind, *address, *pause, *clear, *copy, *save, *list, *all;
    };
    const Texts english{"ZELK Bus Monitor", "Bus Monitor", "Lines", "Address", "Pause", "Clear", "Copy",
                        "Save shown...", "Bus log", "All"};
    const Texts japanese{"ZELK バスモニター", "バスモニター", "種類", "アドレス", "一時停止", "クリア", "コピー",
                         "表示行を保存...", "バスログ", "すべて"};
    // STATUS reads the same in both languages, so the check in the loop needs no translation.
    chooseKind("STATUS");
    // The window starts in English, so the first toggle gives Japanese and the second goes back;
    // the order of this list has to match.
    for (const Texts *t : {&japanese, &english}) {
        hub._toggleLanguage();
        SCOPED_TRACE(t->title);
        EXPECT_EQ(monitor->windowTitle(), q(t->title));
        EXPECT_EQ(window.busMonitorButton()->label(), q(t->appBar));
        EXPECT_EQ(monitor->kindFilter()->label(), q(t->kind));
        EXPECT_EQ(monitor->addressEdit()->accessibleName(), q(t->address));
        EXPECT_EQ(monitor->pauseButton()->label(), q(t->pause));
        EXPECT_EQ(monitor->clearButton()->label(), q(t->clear));
        EXPECT_EQ(monitor->copyButton()->label(), q(t->copy));
        EXPECT_EQ(monitor->saveButton()->label(), q(t->save));
        EXPECT_EQ(monitor->view()->accessibleName(), q(t->list));
        // The chosen filter stays chosen across the switch.
        EXPECT_EQ(monitor->kindFilter()->shownText(), q("STATUS"));
        EXPECT_EQ(monitor->kindFilter()->selectItems().first().label, q(t->all));
    }
}

TEST_F(BusMonitorTest, EveryControlIsNamedByItsLabelAndReachedByTab)
{
    // Names: the visible label of each control (or its row's label).
    const QList<QLabel *> labels = monitor->findChildren<QLabel *>();
    // Finds the label whose buddy is the control. A control without one gives an empty text, which
    // then fails the comparison.
    auto labelFor = [&](QWidget *w) -> QString {
        for (QLabel *l : labels)
            if (l->buddy() == w)
                return l->text();
        return {};
    };
    EXPECT_EQ(labelFor(monitor->kindFilter()->comboBox()), monitor->kindFilter()->label());
    EXPECT_EQ(labelFor(monitor->addressEdit()), monitor->addressEdit()->accessibleName());
    for (ZelkOutlineButton *b : {monitor->pauseButton(), monitor->clearButton(), monitor->copyButton(), monitor->saveButton()}) {
        EXPECT_EQ(b->accessibleName(), b->label());
        // Asks for what a screen reader is given, which is separate from the widget's own
        // accessibleName property.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(b);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::Button);
        EXPECT_EQ(iface->text(QAccessible::Name), b->label());
    }
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(monitor->view());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::Table);
    EXPECT_EQ(list->text(QAccessible::Name), q("Bus log"));

    // Tab walks the controls in reading order.
    const QList<QWidget *> order{monitor->kindFilter()->comboBox(), monitor->addressEdit(), monitor->pauseButton(),
                                 monitor->clearButton(), monitor->copyButton(), monitor->saveButton(), monitor->view()};
    monitor->activateWindow();
    // Keyboard focus is only dependable in an active window, so the walk stops here if activation
    // fails.
    ASSERT_TRUE(QTest::qWaitForWindowActive(monitor));
    order.first()->setFocus(Qt::TabFocusReason);
    for (int i = 1; i < order.size(); ++i) {
        // The key goes to whatever holds the focus, so one wrong step usually makes the later ones
        // fail too; read the first failure.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "step " << i;
    }
}
