// Start-up: the window is built with only the first tab's page, so it shows sooner; the other lasting
// tabs' pages follow once it has been painted, and a page asked for earlier is built at once.
#include "home_page.h"
#include "hub/home_page_state.h"
#include "support/fake_serial_port.h"

#include <QElapsedTimer>
#include <QLayout>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::test;

namespace {

// Tabs whose page is in the window: each tab has a holder in the stack, empty until its page is built.
int builtPages(const HomePage &window)
{
    auto *stack = window.findChild<QStackedWidget *>();
    if (!stack)
        return -1;
    int built = 0;
    for (int i = 0; i < stack->count(); ++i)
        built += stack->widget(i)->layout() && stack->widget(i)->layout()->count() > 0 ? 1 : 0;
    return built;
}

} // namespace

TEST(HomePageStartUp, OnlyTheFirstPageIsBuiltBeforeTheWindowShowsTheOthersFollowItsFirstPaint)
{
    FakePortProvider provider;
    HomePageState hub(&provider);
    HomePage window(hub);
    EXPECT_EQ(builtPages(window), 1) << "the first screen's page only";
    window.resize(980, 740);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QElapsedTimer timer;
    timer.start();
    while (builtPages(window) < 5 && timer.elapsed() < 10000)
        QTest::qWait(10);
    EXPECT_EQ(builtPages(window), 5) << "the four other lasting tabs follow; SERVO TEST and FW UPDATE wait for their tab";
    EXPECT_EQ(window.page(5), nullptr);
    EXPECT_EQ(window.page(6), nullptr);
}

TEST(HomePageStartUp, APageAskedForBeforeTheFirstPaintIsBuiltAtOnceWithTheCurrentView)
{
    FakePortProvider provider;
    HomePageState hub(&provider);
    hub._toggleLanguage();
    HomePage window(hub);
    // By the test's accessor, and by a tab chosen before the window shows (the --tab option).
    TabPage *gain = window.page(1);
    ASSERT_NE(gain, nullptr);
    EXPECT_TRUE(gain->hubView().isJapanese);
    window.tabBar()->setCurrentIndex(3);
    EXPECT_EQ(builtPages(window), 3);
    EXPECT_TRUE(window.page(3)->isVisibleTo(&window));
    EXPECT_EQ(window.page(1), gain) << "built once";
}
