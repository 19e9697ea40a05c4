/*
 * Builds the controls gallery and checks, for buttons, combo boxes and line edits, that each one
 * found has an accessible interface with the expected role and a non-empty name.
 */
#include "widgets/controls_gallery.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <gtest/gtest.h>

#include <memory>

namespace {

// T can't be deduced from the argument, so callers name it. Returning plain QWidget pointers lets
// lists of different control types share one array.
template<typename T>
QList<QWidget *> all(const QWidget *root)
{
    QList<QWidget *> widgets;
    for (T *widget : root->findChildren<T *>())
        widgets.append(widget);
    return widgets;
}

// Every operable control, as the pages combine them, must be findable by role and text.
TEST(ZelkControlsGallery, EveryControlTellsAssistiveTechnologyItsRoleAndText)
{
    const std::unique_ptr<QWidget> gallery(zelk::createControlsGallery());
    const std::pair<QList<QWidget *>, QAccessible::Role> kinds[] = {
        {all<QAbstractButton>(gallery.get()), QAccessible::Button},
        {all<QComboBox>(gallery.get()), QAccessible::ComboBox},
        {all<QLineEdit>(gallery.get()), QAccessible::EditableText},
    };
    for (const auto &[widgets, role] : kinds) {
        // Without this an empty list would skip the inner loop and pass unnoticed.
        ASSERT_FALSE(widgets.isEmpty());
        for (QWidget *widget : widgets) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(accessible, nullptr);
            EXPECT_EQ(accessible->role(), role);
            EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << widget->metaObject()->className();
        }
    }
}

} // namespace
