// Every text a sighted user reads on the seven tabs is also readable through the accessibility tree:
// the window on the virtual bus after the tab's LOAD, in both languages. The texts on screen come from
// the widgets (labels, buttons, fields, and what the painted controls say they draw); the tree is
// walked as a screen reader walks it.
//
// ZELK_A11Y_DUMP=1 prints, for every tab in both languages, the accessibility tree and the texts on
// screen, e.g.
//   ZELK_A11Y_DUMP=1 QT_QPA_PLATFORM=offscreen zelk_ui_tests --gtest_filter='AccessibilityWalk*'

#include "accessibility_tree.h"
#include "catalog/parameter_catalog.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "net/vendor_server.h"
#include "pages/firmware_update_page.h"
#include "servo_list/servo_list_window.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "support/coro_test.h"
#include "widgets/painted_text.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_icon_button.h"
#include "widgets/zelk_selectbox.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMultiHash>
#include <QProgressBar>
#include <QScopeGuard>
#include <QTabBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <gtest/gtest.h>

#include <cstdio>

using namespace zelk;
using namespace zelk::test;

namespace {

QString simplified(QString text)
{
    if (Qt::mightBeRichText(text))
        text = QTextDocumentFragment::fromHtml(text).toPlainText();
    return text.simplified();
}

// A text on screen and the widget that shows it.
struct ShownText
{
    QString text;
    const QWidget *widget;
};

bool showing(const QWidget *widget, const QWidget *window)
{
    return widget->isVisibleTo(window) && widget->width() > 0 && widget->height() > 0;
}

// What the widgets under root show now.
QList<ShownText> textsOnScreen(const QWidget *window, const QWidget *root)
{
    QList<ShownText> shown;
    const auto add = [&](const QString &text, const QWidget *widget) {
        const QString s = simplified(text);
        if (!s.isEmpty())
            shown.append({s, widget});
    };
    QList<const QWidget *> widgets{root};
    for (const QWidget *w : root->findChildren<QWidget *>())
        widgets.append(w);
    for (const QWidget *w : widgets) {
        if (!showing(w, window))
            continue;
        if (const auto *painted = dynamic_cast<const PaintedText *>(w)) {
            for (const QString &text : painted->paintedTexts())
                add(text, w);
        } else if (const auto *label = qobject_cast<const QLabel *>(w)) {
            add(label->text(), w);
        } else if (const auto *button = qobject_cast<const QAbstractButton *>(w)) {
            add(button->text(), w);
        } else if (const auto *edit = qobject_cast<const QLineEdit *>(w)) {
            add(edit->text().isEmpty() ? edit->placeholderText() : edit->text(), w);
        } else if (const auto *combo = qobject_cast<const QComboBox *>(w)) {
            if (!qobject_cast<const ZelkSelectBox *>(combo->parentWidget()))
                add(combo->currentText(), w);
        } else if (const auto *tabs = qobject_cast<const QTabBar *>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->isTabVisible(i))
                    add(tabs->tabText(i), w);
        } else if (const auto *bar = qobject_cast<const QProgressBar *>(w)) {
            if (bar->isTextVisible())
                add(bar->text(), w);
        }
    }
    return shown;
}

// What the visible nodes of the tree say, by the object each node stands for (a node of its own
// without an object, such as a tab or a drop-down's item, counts for its nearest parent's object).
QMultiHash<const QObject *, QString> spokenTexts(const QList<AccessibleNode> &tree)
{
    QMultiHash<const QObject *, QString> spoken;
    QList<const QObject *> owners; // by depth, along the path to the current node
    for (const AccessibleNode &node : tree) {
        owners.resize(node.depth);
        const QObject *owner = node.iface->object();
        if (!owner && !owners.isEmpty())
            owner = owners.last();
        owners.append(owner);
        if (node.iface->state().invisible)
            continue;
        for (const QString &s : node.spoken())
            if (!s.isEmpty())
                spoken.insert(owner, simplified(s));
    }
    return spoken;
}

QString widgetName(const QWidget *w)
{
    return QString::fromLatin1(w->metaObject()->className())
           + (w->objectName().isEmpty() ? QString() : u" #"_qs + w->objectName());
}

// The texts on screen that no node says (in its name, description, value or text). A text counts as
// said only by the node of the widget that shows it, of a widget inside it, or of one around it: "1"
// said by some other node is not this field's "1".
QStringList unspoken(const QList<ShownText> &shown, const QMultiHash<const QObject *, QString> &spoken)
{
    QStringList missing;
    for (const ShownText &s : shown) {
        bool said = false;
        for (auto it = spoken.cbegin(); it != spoken.cend() && !said; ++it) {
            const auto *object = qobject_cast<const QWidget *>(it.key());
            const bool related = object == s.widget
                                 || (object && (object->isAncestorOf(s.widget) || s.widget->isAncestorOf(object)));
            said = related && it.value().contains(s.text);
        }
        if (!said)
            missing << u"\"%1\" (%2)"_qs.arg(s.text, widgetName(s.widget));
    }
    return missing;
}

void dump(const QString &title, const QList<AccessibleNode> &tree, const QList<ShownText> &shown)
{
    QStringList texts;
    for (const ShownText &s : shown)
        texts << u"  \"%1\"  <- %2"_qs.arg(s.text, widgetName(s.widget));
    std::printf("==== %s: accessibility tree\n%s\n==== %s: texts on screen\n%s\n", qPrintable(title),
                qPrintable(describeTree(tree)), qPrintable(title), qPrintable(texts.join(u'\n')));
    std::fflush(stdout);
}

QCoro::Task<std::optional<QString>> answerWith(QString path) { co_return path; }

// The window on the virtual bus with the default servos, the demo firmware directory as the vendor's
// server.
class AccessibilityWalk : public ::testing::TestWithParam<bool>
{
protected:
    AccessibilityWalk()
    {
        setLogSink([](const QString &) {});
        populateDefaultServos(bus);
        bus.setZeroLatency(true);
        EXPECT_TRUE(server.start());
        previousServer = net::vendorServer();
        net::setVendorServer(server.origin());
        window.resize(980, 740);
        window.show();
    }
    ~AccessibilityWalk() override
    {
        net::setVendorServer(previousServer);
        setLogSink({});
    }

    // Presses every LOAD of the page and waits for the answers.
    void loadEverything(int tab)
    {
        for (QAbstractButton *button : window.page(tab)->findChildren<QAbstractButton *>()) {
            const auto *outline = qobject_cast<ZelkOutlineButton *>(button);
            const QString label = outline ? outline->label() : button->text();
            if (!label.contains(u"LOAD"_qs) || !showing(button, &window) || !button->isEnabled())
                continue;
            QTest::mouseClick(button, Qt::LeftButton);
            pump(50);
        }
        if (auto *firmware = qobject_cast<InfoPage *>(window.page(tab))) {
            EXPECT_TRUE(eventually([&] { return !firmware->state().busy && !firmware->state().searching; }));
        }
        pump(200);
    }

    DemoFirmwareServer server;
    QUrl previousServer;
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    HomePage window{hub};
};

} // namespace

TEST_P(AccessibilityWalk, EveryTextOnEachTabIsReadable)
{
    const bool japanese = GetParam();
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    if (japanese)
        hub._toggleLanguage();
    const bool dumping = qEnvironmentVariableIsSet("ZELK_A11Y_DUMP");

    for (int tab = 0; tab < HomePage::kTabCount; ++tab) {
        window.tabBar()->setCurrentIndex(tab);
        pump(20);
        loadEverything(tab);
        const QString title = window.tabBar()->tabText(tab) + (japanese ? u" (Japanese)"_qs : u" (English)"_qs);
        SCOPED_TRACE(title.toStdString());

        const QList<AccessibleNode> tree = accessibleTree(&window);
        const QList<ShownText> shown = textsOnScreen(&window, &window);
        if (dumping)
            dump(title, tree, shown);
        ASSERT_FALSE(shown.isEmpty());
        const QStringList missing = unspoken(shown, spokenTexts(tree));
        EXPECT_TRUE(missing.isEmpty()) << "on screen but not in the accessibility tree:\n  "
                                       << missing.join(u"\n  "_qs).toStdString();

        // A screen reader follows one focus.
        QStringList focused;
        for (const AccessibleNode &node : tree)
            if (node.iface->state().focused)
                focused << describeNode(node).trimmed();
        EXPECT_LE(focused.size(), 1) << focused.join(u'\n').toStdString();
    }
}

TEST_P(AccessibilityWalk, ServosWindowWithAComparisonIsReadable)
{
    const bool japanese = GetParam();
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    if (japanese)
        hub._toggleLanguage();
    window._showServoList();
    ServoListWindow *list = window.servoList();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"servo.json"_qs);
    list->setChooseFile([path](QWidget *, FileChoice) { return answerWith(path); });
    const auto idle = [list] { return eventually([list] { return !list->isBusy(); }, 20000); };
    QTest::mouseClick(list->scanButton(), Qt::LeftButton);
    ASSERT_TRUE(idle());
    QTest::mouseClick(list->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(idle());
    VirtualServo &servo = *bus.servoAt(0x01);
    servo.setParameter(order::HoldingGain, *servo.parameter(order::HoldingGain) + 3);
    QTest::mouseClick(list->compareButton(), Qt::LeftButton);
    ASSERT_TRUE(idle());
    ASSERT_EQ(list->differenceTable()->rowCount(), 1);

    const QList<AccessibleNode> tree = accessibleTree(list);
    const QList<ShownText> shown = textsOnScreen(list, list);
    if (qEnvironmentVariableIsSet("ZELK_A11Y_DUMP"))
        dump(list->windowTitle(), tree, shown);
    const QStringList missing = unspoken(shown, spokenTexts(tree));
    EXPECT_TRUE(missing.isEmpty()) << "on screen but not in the accessibility tree:\n  "
                                   << missing.join(u"\n  "_qs).toStdString();
    // The tick box is its row's name cell: named by the row, checkable, ticked.
    int tickBoxes = 0;
    for (const AccessibleNode &node : tree) {
        if (node.iface->role() != QAccessible::Cell || !node.iface->state().checkable)
            continue;
        ++tickBoxes;
        EXPECT_EQ(node.name(), u"HOLDING GAIN"_qs);
        EXPECT_TRUE(node.iface->state().checked);
    }
    EXPECT_EQ(tickBoxes, 1);
    // One focus; the current cell of the focused table counts as the table's.
    QStringList focused;
    for (const AccessibleNode &node : tree)
        if (node.iface->state().focused && node.iface->role() != QAccessible::Cell)
            focused << describeNode(node).trimmed();
    EXPECT_LE(focused.size(), 1) << focused.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, AccessibilityWalk, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Japanese" : "English"; });
