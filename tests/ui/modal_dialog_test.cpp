// Dialogs drawn inside the window are modal for the keyboard and for assistive technology, and a
// coroutine waiting for one always resumes.

#include "accessibility_tree.h"
#include "app_bar.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "overlay_dialog.h"
#include "protocol/frames.h"
#include "support/coro_test.h"
#include "support/fake_serial_port.h"
#include "widgets/zelk_button.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace zelk;
using namespace zelk::test;

namespace {

// The window connected to a fake port, so every frame a stray key press sends is on record.
class ModalDialogFixture : public ::testing::Test
{
protected:
    // Focus tests need a shown and activated window. The checks here are EXPECT because the fatal
    // ASSERT forms return from the function and cannot be used in a constructor.
    ModalDialogFixture()
    {
        window.resize(980, 740);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(hub._connectToPort(QStringLiteral("COM3")));
    }

    OverlayDialog *topDialog() const
    {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.last();
    }
    // A key press as the keyboard delivers it: to whatever has the focus.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Uses the window's own focus widget, which Qt keeps even while the window is not the
        // active one, so key tests do not depend on the desktop granting activation.
        QWidget *focus = window.focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, k, modifiers);
        pump(5);
    }
    // The dialog itself counts as inside, since it may hold the focus before a button does.
    bool focusInside(const QWidget *dialog) const
    {
        const QWidget *focus = window.focusWidget();
        return focus && (focus == dialog || dialog->isAncestorOf(focus));
    }
    // Returns null when no button has exactly this text; a caller comparing it with visited
    // widgets then fails its check.
    QPushButton *dialogButton(OverlayDialog *dialog, const QString &text) const
    {
        for (auto *b : dialog->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // Returns a copy of the frames on record, or an empty list while no port has been opened, so
    // callers need no null check of their own.
    QList<QByteArray> written() const { return provider.last ? provider.last->written : QList<QByteArray>{}; }

    FakePortProvider provider;
    HomePageState hub{&provider};
    HomePage window{hub};
};

} // namespace

TEST_F(ModalDialogFixture, TabAndSpaceNeverReachTheWindowBehindTheDisconnectDialog)
{
    window._showDisconnectDialog();
    OverlayDialog *dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(focusInside(dialog));

    // Forwards and backwards, every stop is inside the card.
    for (int i = 0; i < 5; ++i) {
        // The count of five matters for the Space press that follows: with two buttons and Cancel
        // reached first, the stops run Cancel, Disconnect, Cancel, Disconnect, Cancel. An even
        // count would leave Space on Disconnect and drop the connection.
        key(Qt::Key_Tab);
        EXPECT_TRUE(focusInside(dialog)) << "Tab " << i + 1 << " left the dialog for "
                                         << window.focusWidget()->metaObject()->className();
    }
    key(Qt::Key_Space);
    EXPECT_TRUE(written().isEmpty()) << "a key press behind the dialog sent a frame";
    EXPECT_EQ(topDialog(), nullptr) << "Space pressed the focused Cancel";
    EXPECT_TRUE(hub.isConnected());

    window._showDisconnectDialog();
    dialog = topDialog();
    for (int i = 0; i < 7; ++i) {
        // Qt delivers Shift+Tab as the Backtab key with the Shift modifier, so both are sent here.
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_TRUE(focusInside(dialog)) << "Shift+Tab " << i + 1;
    }
    // Both buttons are stops of the cycle.
    QList<QWidget *> visited;
    // Four steps are enough to go round two buttons from wherever the backward walk ended, so the
    // result does not depend on the starting stop.
    for (int i = 0; i < 4; ++i) {
        key(Qt::Key_Tab);
        if (!visited.contains(window.focusWidget()))
            visited.append(window.focusWidget());
    }
    EXPECT_TRUE(visited.contains(dialogButton(dialog, QStringLiteral("Cancel"))));
    EXPECT_TRUE(visited.contains(dialogButton(dialog, QStringLiteral("Disconnect"))));
    key(Qt::Key_Escape);
    EXPECT_EQ(topDialog(), nullptr);

    // Closed: the window is usable again, exactly as before.
    QTest::mouseClick(window.parameterResetButton(), Qt::LeftButton);
    // Exactly one frame in the whole record also shows that none of the earlier key presses sent
    // anything. It carries address 1, the selection this test never changed.
    ASSERT_EQ(written().size(), 1);
    EXPECT_EQ(written()[0], buildParameterResetFrame(1));
}

TEST_F(ModalDialogFixture, NothingBehindAnOpenDialogAnswersClicksShortcutsOrAccessibilityActions)
{
    // Fetched before the dialog opens, and kept so that the same button can be pressed again once
    // the dialog is gone.
    auto *load = window.page(0)->findChild<ZelkOutlineButton *>(QStringLiteral("beepLoad"));
    ASSERT_NE(load, nullptr);
    window._showDisconnectDialog();
    ASSERT_NE(topDialog(), nullptr);

    // A screen reader's press on BEEP LOAD and on the app bar's controls does nothing.
    for (QWidget *target : {static_cast<QWidget *>(load), static_cast<QWidget *>(window.parameterResetButton()),
                            static_cast<QWidget *>(window.connectButton())}) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(target);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(a->state().disabled) << target->metaObject()->className();
        // The action is invoked even though the state says disabled, because an assistive tool may
        // do the same; the press itself has to be ignored, not just announced as unavailable.
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    pump(300); // longer than an animated press
    EXPECT_TRUE(written().isEmpty());
    EXPECT_EQ(OverlayDialog::openDialogs(&window).size(), 1) << "a second dialog stacked on the first";

    // Arrow keys on the tab bar do not switch the page behind either.
    const int tab = window.tabBar()->currentIndex();
    // Sent straight to the tab bar. Going through key() would deliver it to the focus widget in
    // the dialog and prove nothing about the bar.
    QTest::keyClick(window.tabBar(), Qt::Key_Right);
    EXPECT_EQ(window.tabBar()->currentIndex(), tab);

    topDialog()->done(0);
    pump(5);
    // The same press must work after closing, which shows that the silence above came from the
    // dialog and not from a press that does nothing anyway. The button is animated, so the frame
    // is waited for.
    QAccessible::queryAccessibleInterface(load)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(eventually([&] { return written().size() == 1; }));
}

TEST_F(ModalDialogFixture, TheDialogIsAModalDialogNamedByItsTitle)
{
    window._showDisconnectDialog();
    OverlayDialog *dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(dialog);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Dialog);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Disconnect"));
    // The message text serves as the accessible description, so a screen reader can read the
    // question along with the title.
    EXPECT_EQ(a->text(QAccessible::Description), QStringLiteral("Disconnect from COM3 ?"));
    EXPECT_TRUE(a->state().modal);
}

// A screen reader follows the one object that has the focus: never a tab behind a dialog as well.
TEST_F(ModalDialogFixture, OnlyOneObjectClaimsTheFocusAndUnderADialogItIsInTheDialog)
{
    // A widget has the application's focus only while its window is active, so exposure alone is
    // not enough for the focus states read below.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Joins role and name of each focused node into one string. No holder gives an empty string
    // and two give a comma, so one comparison checks both how many claim the focus and which one.
    const auto focusedNames = [&] {
        QStringList names;
        for (const AccessibleNode &node : focusedNodes(&window))
            names << roleName(node.iface->role()) + u' ' + node.name();
        return names.join(u", ").toStdString();
    };

    // On the tab bar, the current tab is the focused object (the bar itself only holds it).
    window.tabBar()->setCurrentIndex(2);
    window.tabBar()->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(focusedNames(), "PageTab MODE SETTING");

    window._showDisconnectDialog();
    OverlayDialog *dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    const QList<AccessibleNode> focused = focusedNodes(&window);
    ASSERT_EQ(focused.size(), 1) << focusedNames();
    // Just after opening, either the dialog or something in it may hold the focus, so both are
    // accepted; the first Tab must then land on Cancel.
    QObject *holder = focused.first().iface->object();
    EXPECT_TRUE(holder == dialog || dialog->isAncestorOf(qobject_cast<QWidget *>(holder)))
        << focusedNames();
    key(Qt::Key_Tab);
    EXPECT_EQ(focusedNames(), "Button Cancel");

    // Closing gives the focus back to what had it before the dialog opened, here the tab bar,
    // which reports its current tab.
    key(Qt::Key_Escape);
    ASSERT_EQ(topDialog(), nullptr);
    EXPECT_EQ(focusedNames(), "PageTab MODE SETTING");

    // Elsewhere in the window no tab claims it.
    window.tabBar()->setCurrentIndex(1);
    window.parameterResetButton()->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(focusedNames(), "Button Parameter Reset");
}

// The tabs: the current one is the selected child of the tab list; a press switches the page, but
// not from behind a dialog.
TEST_F(ModalDialogFixture, TabsAreSelectedAndPressedThroughTheTabList)
{
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(window.tabBar());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::PageTabList);
    // Renders the list as one string with the selected tab in brackets. Children with other roles
    // are skipped, yet the index check counts them, because i runs over all children and must
    // agree with indexOfChild.
    const auto tabs = [&] {
        QStringList out;
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface *tab = list->child(i);
            if (tab->role() != QAccessible::PageTab)
                continue;
            EXPECT_EQ(list->indexOfChild(tab), i);
            EXPECT_EQ(tab->parent(), list);
            out << (tab->state().selected ? u"[%1]"_qs : u"%1"_qs).arg(tab->text(QAccessible::Name));
        }
        return out.join(u", ").toStdString();
    };
    EXPECT_EQ(tabs(), "[BASIC SETTING], GAIN SETTING, MODE SETTING, FOC SETTING, SYNCHRO, SERVO TEST, FW UPDATE");

    const auto press = [&](int index) {
        // The index is that of the accessible child, which the test uses as the tab's index as
        // well: pressing child 3 selects tab 3.
        list->child(index)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    };
    press(3);
    EXPECT_EQ(window.tabBar()->currentIndex(), 3);
    EXPECT_EQ(tabs(), "BASIC SETTING, GAIN SETTING, MODE SETTING, [FOC SETTING], SYNCHRO, SERVO TEST, FW UPDATE");

    window._showDisconnectDialog();
    EXPECT_TRUE(list->child(0)->state().disabled);
    press(0);
    EXPECT_EQ(window.tabBar()->currentIndex(), 3) << "a tab behind the dialog switched the page";

    // The language changes while the dialog is still open, so the tab names must follow even for
    // disabled tabs, and the selection must stay on the fourth.
    hub._toggleLanguage();
    EXPECT_EQ(tabs(), "基本設定, ゲイン調整, モード設定, [FOC設定], シンクロ, サーボテスト, FW更新");
}

TEST_F(ModalDialogFixture, StackedDialogsRestoreExactlyWhatEachOneCovered)
{
    // A control the window disabled itself stays disabled after the dialogs are gone.
    window.tabBar()->setEnabled(false);
    QWidget *focusBefore = window.parameterResetButton();
    focusBefore->setFocus();

    auto *first = new OverlayDialog(&window, QStringLiteral("First"));
    first->addButton(QStringLiteral("OK"), 1);
    first->open();
    auto *second = new OverlayDialog(&window, QStringLiteral("Second"));
    second->addButton(QStringLiteral("OK"), 2);
    second->open();

    EXPECT_FALSE(first->isEnabled()) << "the dialog underneath must not take key presses";
    EXPECT_TRUE(second->isEnabled());
    EXPECT_FALSE(window.parameterResetButton()->isEnabled());

    // Closing the upper dialog must undo just what it covered: the first dialog takes keys again,
    // while the window behind stays disabled until that one closes too.
    second->done(2);
    pump(5);
    EXPECT_TRUE(first->isEnabled());
    EXPECT_FALSE(window.parameterResetButton()->isEnabled()) << "still covered by the first dialog";
    EXPECT_TRUE(focusInside(first));

    first->done(1);
    pump(5);
    EXPECT_TRUE(window.parameterResetButton()->isEnabled());
    EXPECT_TRUE(window.connectButton()->isEnabled());
    EXPECT_FALSE(window.tabBar()->isEnabled());
    EXPECT_EQ(window.focusWidget(), focusBefore);

    // Closed in the other order, the window still comes back whole.
    auto *lower = new OverlayDialog(&window, QStringLiteral("Lower"));
    lower->open();
    auto *upper = new OverlayDialog(&window, QStringLiteral("Upper"));
    upper->open();
    // The lower dialog goes first, while the upper still covers the window. Controls must stay
    // disabled here and come back when the upper one closes, though it opened over an already
    // disabled window.
    lower->done(0);
    pump(5);
    EXPECT_FALSE(window.parameterResetButton()->isEnabled());
    upper->done(0);
    pump(5);
    EXPECT_TRUE(window.parameterResetButton()->isEnabled());
}

// ---------------------------------------------------------------- execAsync

namespace {

// Lives in the test, outside the coroutine, so the outcome can be read after the coroutine has
// finished. An empty result means the wait has not ended with a value.
struct Waiter
{
    std::optional<int> result;
    bool cleanedUp = false;
};

// A dialog's caller: clean-up that must run however the wait ends.
QCoro::Task<> waitForDialog(QPointer<OverlayDialog> dialog, Waiter *waiter)
{
    // The destructor runs when the coroutine body is left. That is after the result has been
    // stored, so once cleanedUp is true the result can be read.
    struct CleanUp
    {
        Waiter *w;
        ~CleanUp() { w->cleanedUp = true; }
    } cleanUp{waiter};
    waiter->result = co_await OverlayDialog::execAsync(dialog);
}

} // namespace

// Each case ends the wait in another way. A button gives its own number, 7, while Escape, deletion
// of the dialog and destruction of the window all give -1.
TEST(OverlayDialogExec, TheWaiterAlwaysResumesWithTheResultOrNoAnswer)
{
    const struct
    {
        const char *how;
        // Takes the window's owner by reference, so that a case can destroy the window together
        // with the dialog in it.
        std::function<void(OverlayDialog *, std::unique_ptr<QWidget> &)> end;
        int result;
    } cases[] = {
        {"button", [](OverlayDialog *d, auto &) { d->findChild<QPushButton *>()->click(); }, 7},
        {"Escape", [](OverlayDialog *d, auto &) { QTest::keyClick(d, Qt::Key_Escape); }, -1},
        {"deleted while open", [](OverlayDialog *d, auto &) { delete d; }, -1},
        {"window destroyed", [](OverlayDialog *, auto &window) { window.reset(); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        auto window = std::make_unique<QWidget>();
        window->resize(400, 300);
        // Guarded, because the last case deletes the window and its children; the check at the end
        // is then skipped instead of reading a dead button.
        QPointer<QPushButton> behind = new QPushButton(QStringLiteral("Behind"), window.get());
        window->show();
        QPointer<OverlayDialog> dialog = new OverlayDialog(window.get(), QStringLiteral("Question"));
        dialog->addButton(QStringLiteral("Yes"), 7);
        Waiter waiter;
        // The coroutine runs up to its first suspension within this call, so the dialog is already
        // open when the next line checks it. The task stays in scope until the wait has ended.
        auto task = waitForDialog(dialog, &waiter);
        ASSERT_TRUE(dialog->isVisible());
        EXPECT_FALSE(behind->isEnabled());
        EXPECT_FALSE(waiter.result.has_value());

        c.end(dialog, window);
        EXPECT_TRUE(eventually([&] { return waiter.cleanedUp; }, 2000)) << "the waiting coroutine hangs";
        EXPECT_EQ(waiter.result, c.result);
        if (behind) {
            EXPECT_TRUE(behind->isEnabled()) << "the window stays disabled";
        }
    }
}
