#include "widgets/zelk_selectbox.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "support/coro_test.h"

#include <memory>

using zelk::ZelkSelectBox;
using zelk::ZelkSelectItem;

namespace {

QList<ZelkSelectItem> onOff()
{
    return {{u"ON"_qs, 1}, {u"OFF"_qs, 0}};
}

std::string shown(const ZelkSelectBox &box)
{
    return box.shownText().toStdString();
}

TEST(ZelkSelectBoxNormalisation, SelectsOnlyAnExactItemLabel)
{
    struct Case
    {
        QString value;
        QString hint;
        std::optional<QString> selection;
    };
    const Case cases[] = {
        {u"ON"_qs, u"---"_qs, u"ON"_qs},
        {u" ON "_qs, u"---"_qs, u"ON"_qs},
        {u"on"_qs, u"---"_qs, std::nullopt},
        {u"---"_qs, u"---"_qs, std::nullopt},
        {QString(), u"---"_qs, std::nullopt},
        {u"   "_qs, u"---"_qs, std::nullopt},
        {u"5"_qs, u"---"_qs, std::nullopt},
        {u"LOAD TIMEOUT"_qs, u"LOAD TIMEOUT"_qs, std::nullopt},
        // The hint wins even when it is also an item's label.
        {u"OFF"_qs, u"OFF"_qs, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toStdString() + " / hint " + c.hint.toStdString());
        const ZelkSelectBox box(c.value, {}, 140, onOff(), c.hint);
        EXPECT_EQ(box.selection(), c.selection);
        EXPECT_EQ(shown(box), c.selection.value_or(c.hint).toStdString());
        EXPECT_EQ(box.comboBox()->currentIndex(), c.selection ? box.comboBox()->findText(*c.selection) : -1);
    }
}

// A shown box whose page records every choice but, like a page that has not redrawn yet, does not
// feed it back.
class ZelkSelectBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        box = std::make_unique<ZelkSelectBox>(
            u"ON"_qs,
            [this](const QString &label) {
                choices.append(label);
                shownDuringCallback = box->shownText();
            },
            140, items, u"---"_qs);
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
    }

    // Opens the list with a click, points at the row and confirms it. (Confirming with a second
    // click would depend on timing: the list ignores a release that follows its opening closely.)
    void choose(const QString &label)
    {
        QComboBox *combo = box->comboBox();
        QTest::mouseClick(combo, Qt::LeftButton);
        QAbstractItemView *list = combo->view();
        for (int i = 0; i < 500 && !list->isVisible(); ++i)
            zelk::test::pump(10);
        ASSERT_TRUE(list->isVisible());
        const QModelIndex row = list->model()->index(combo->findText(label), 0);
        ASSERT_TRUE(row.isValid());
        list->setCurrentIndex(row);
        QTest::keyClick(list, Qt::Key_Return);
        for (int i = 0; i < 500 && list->isVisible(); ++i)
            zelk::test::pump(10);
        ASSERT_FALSE(list->isVisible());
    }

    const QList<ZelkSelectItem> items = onOff();
    std::unique_ptr<ZelkSelectBox> box;
    QStringList choices;
    QString shownDuringCallback;
};

TEST_F(ZelkSelectBoxTest, ChoosingAnItemShowsItBeforeTellingThePage)
{
    choose(u"OFF"_qs);
    EXPECT_EQ(choices, QStringList{u"OFF"_qs});
    EXPECT_EQ(shownDuringCallback, u"OFF"_qs);
    EXPECT_EQ(box->selection(), u"OFF"_qs);
}

TEST_F(ZelkSelectBoxTest, UnchangedRedrawsKeepTheUsersChoice)
{
    choose(u"OFF"_qs);
    // Same value and the same list (a copy of it) as before.
    const QList<ZelkSelectItem> sameList = items;
    box->update(u"ON"_qs, sameList, u"---"_qs);
    box->update(u"ON"_qs);
    EXPECT_EQ(shown(*box), "OFF");
}

TEST_F(ZelkSelectBoxTest, ANewValueOrANewListChoosesAgainFromTheValue)
{
    choose(u"OFF"_qs);
    // A list with the same choices, built afresh: a different list.
    box->update(u"ON"_qs, onOff(), u"---"_qs);
    EXPECT_EQ(shown(*box), "ON");

    choose(u"OFF"_qs);
    box->update(u"LOAD TIMEOUT"_qs, items, u"LOAD TIMEOUT"_qs);
    EXPECT_EQ(box->selection(), std::nullopt);
    EXPECT_EQ(shown(*box), "LOAD TIMEOUT");
    box->update(u" OFF "_qs, items, u"---"_qs);
    EXPECT_EQ(shown(*box), "OFF");
    EXPECT_EQ(box->comboBox()->currentText(), u"OFF"_qs);
}

TEST_F(ZelkSelectBoxTest, ANewListReplacesTheChoices)
{
    const QList<ZelkSelectItem> angles{{u"90 deg"_qs, 0}, {u"150 deg"_qs, 2}};
    box->update(u"150 deg"_qs, angles, u"---"_qs);
    EXPECT_EQ(shown(*box), "150 deg");
    ASSERT_EQ(box->comboBox()->count(), 2);
    EXPECT_EQ(box->comboBox()->itemData(1).toInt(), 2);
    choose(u"90 deg"_qs);
    EXPECT_EQ(choices, QStringList{u"90 deg"_qs});
}

TEST_F(ZelkSelectBoxTest, ScrollingOverTheBoxChangesNothing)
{
    QComboBox *combo = box->comboBox();
    const QPointF at = QRectF(combo->rect()).center();
    QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &wheel);
    EXPECT_EQ(shown(*box), "ON");
    EXPECT_TRUE(choices.isEmpty());
}

TEST_F(ZelkSelectBoxTest, AssistiveTechnologySeesAComboBoxNamedByItsLabelShowingItsValue)
{
    box->setLabel(u"SLOW START"_qs);
    QAccessibleInterface *combo = QAccessible::queryAccessibleInterface(box->comboBox());
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->role(), QAccessible::ComboBox);
    EXPECT_EQ(combo->text(QAccessible::Name), u"SLOW START"_qs);
    EXPECT_EQ(combo->text(QAccessible::Value), u"ON"_qs);
    box->update(u"Unsupported"_qs, items, u"Unsupported"_qs);
    EXPECT_EQ(combo->text(QAccessible::Name), u"SLOW START"_qs);
    EXPECT_EQ(combo->text(QAccessible::Value), u"Unsupported"_qs);
}

// A screen reader on Linux (AT-SPI) reads a combo box's name, its description and its selected child:
// the text value alone never reaches it. All three tell the current choice from the placeholder.
TEST_F(ZelkSelectBoxTest, AssistiveTechnologyHearsTheCurrentChoice)
{
    box->setLabel(u"SLOW START"_qs);
    QAccessibleInterface *combo = QAccessible::queryAccessibleInterface(box->comboBox());
    ASSERT_NE(combo, nullptr);
    const auto heard = [&] {
        QStringList out{combo->text(QAccessible::Name), combo->text(QAccessible::Description),
                        combo->text(QAccessible::Value)};
        for (int i = 0; i < combo->childCount(); ++i) {
            QAccessibleInterface *item = combo->child(i);
            if (!item) {
                out << u"(no child %1)"_qs.arg(i);
                continue;
            }
            EXPECT_EQ(item->parent(), combo);
            EXPECT_EQ(combo->indexOfChild(item), i);
            EXPECT_EQ(item->role(), QAccessible::ListItem);
            EXPECT_TRUE(item->state().selectable);
            out << (item->state().selected ? u"[%1]"_qs : u"%1"_qs).arg(item->text(QAccessible::Name));
        }
        return out;
    };
    EXPECT_EQ(heard(), (QStringList{u"SLOW START"_qs, u"ON"_qs, u"ON"_qs, u"[ON]"_qs, u"OFF"_qs}));

    combo->actionInterface()->doAction(u"OFF"_qs);
    EXPECT_EQ(heard(), (QStringList{u"SLOW START"_qs, u"OFF"_qs, u"OFF"_qs, u"ON"_qs, u"[OFF]"_qs}));

    box->update(u"LOAD TIMEOUT"_qs, items, u"LOAD TIMEOUT"_qs);
    EXPECT_EQ(heard(), (QStringList{u"SLOW START"_qs, u"LOAD TIMEOUT"_qs, u"LOAD TIMEOUT"_qs, u"ON"_qs, u"OFF"_qs}));

    // A longer list of choices: as many children, the chosen one selected.
    const QList<ZelkSelectItem> angles{{u"90 deg"_qs, 0}, {u"120 deg"_qs, 1}, {u"150 deg"_qs, 2}};
    box->update(u"150 deg"_qs, angles, u"---"_qs);
    EXPECT_EQ(heard(), (QStringList{u"SLOW START"_qs, u"150 deg"_qs, u"150 deg"_qs, u"90 deg"_qs, u"120 deg"_qs,
                                    u"[150 deg]"_qs}));
    box->update(u"---"_qs, angles, u"---"_qs);
    EXPECT_EQ(heard(), (QStringList{u"SLOW START"_qs, u"---"_qs, u"---"_qs, u"90 deg"_qs, u"120 deg"_qs,
                                    u"150 deg"_qs}));

    // Pressing an item chooses it, as the combo box's named action does.
    QAccessibleInterface *second = combo->child(1);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second->actionInterface(), nullptr);
    second->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(choices.last(), u"120 deg"_qs);
    EXPECT_TRUE(second->state().selected);
}

// Without a label of its own, the drop-down is named by the label that names it on screen.
TEST(ZelkSelectBoxNaming, ABuddyLabelNamesAnUnlabelledBox)
{
    QWidget window;
    auto *label = new QLabel(u"Servo count"_qs, &window);
    auto *box = new ZelkSelectBox(u"1"_qs, {}, 120, {{u"1"_qs, 1}, {u"2"_qs, 2}}, QString(), &window);
    label->setBuddy(box->comboBox());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(box->comboBox())->text(QAccessible::Name), u"Servo count"_qs);
}

TEST_F(ZelkSelectBoxTest, AnItemCanBeChosenThroughTheAccessibilityInterfaceAlone)
{
    QAccessibleInterface *combo = QAccessible::queryAccessibleInterface(box->comboBox());
    ASSERT_NE(combo, nullptr);
    QAccessibleActionInterface *actions = combo->actionInterface();
    ASSERT_NE(actions, nullptr);
    for (const ZelkSelectItem &item : items)
        EXPECT_TRUE(actions->actionNames().contains(item.label)) << item.label.toStdString();

    actions->doAction(u"OFF"_qs);
    EXPECT_EQ(choices, QStringList{u"OFF"_qs});
    EXPECT_EQ(shown(*box), "OFF");
    EXPECT_EQ(combo->text(QAccessible::Value), u"OFF"_qs);

    // Not while the drop-down is disabled (an open dialog covers it).
    box->setEnabled(false);
    actions->doAction(u"ON"_qs);
    EXPECT_EQ(choices, QStringList{u"OFF"_qs});
    // A label that is no item chooses nothing.
    box->setEnabled(true);
    actions->doAction(u"MAYBE"_qs);
    EXPECT_EQ(choices, QStringList{u"OFF"_qs});
}

} // namespace
