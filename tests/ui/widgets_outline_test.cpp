/*
 * Puts outline and divider widgets on screen or grabs them into images, then checks their geometry
 * and sampled pixels. Painting is judged through one shared colour test that tells the teal line
 * from whatever surrounds it. The divider cases run one set of checks for both orientations by
 * mapping a distance across the line to x or y.
 */
#include "widgets/zelk_dividerline.h"
#include "widgets/zelk_outline.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QtMath>
#include <gtest/gtest.h>

using zelk::ZelkDivider;
using zelk::ZelkOutline;

namespace {

bool isOutlineTeal(const QColor &color)
{
    return color.green() > 60 && color.blue() > 60 && color.red() < 40;
}

TEST(ZelkOutlineTest, CentresFixedContentAndLetsGrowingContentFillThePadding)
{
    ZelkOutline withLabel(140, nullptr);
    auto *label = new QLabel(u"X"_qs);
    label->setFixedSize(30, 20);
    withLabel.setChild(label);
    ZelkOutline withEdit(140, new QLineEdit);
    for (ZelkOutline *outline : {&withLabel, &withEdit}) {
        outline->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(outline));
        EXPECT_EQ(outline->size(), QSize(140, 40));
    }
    EXPECT_EQ(label->geometry().center(), withLabel.rect().center());

    const QRect edit = withEdit.child()->geometry();
    EXPECT_GE(edit.left(), 8);
    EXPECT_LE(edit.left(), 10);
    // QRect::right() is left + width - 1, so this demands equal margins: in a width of 140, left 9
    // needs right 130.
    EXPECT_EQ(edit.right(), withEdit.width() - 1 - edit.left());
}

TEST(ZelkOutlineTest, DrawsATealBorderAndNoFill)
{
    // On a red page, so that a fill would show.
    QWidget page;
    QPalette red = page.palette();
    red.setColor(QPalette::Window, Qt::red);
    page.setPalette(red);
    page.setAutoFillBackground(true);
    page.resize(140, 40);
    // The page owns the outline, and grab() paints both without showing them.
    new ZelkOutline(140, nullptr, &page);
    const QImage image = page.grab().toImage();
    EXPECT_TRUE(isOutlineTeal(image.pixelColor(70, 0)));
    EXPECT_TRUE(isOutlineTeal(image.pixelColor(0, 20)));
    EXPECT_EQ(image.pixelColor(70, 20), QColor(Qt::red));
}

TEST(ZelkDividerTest, LeavesTheGivenSpaceOnEitherSideOfTheLine)
{
    struct Case
    {
        const char *what;
        Qt::Orientation orientation;
        qreal space;
        int firstLinePixel;
    };
    const Case cases[] = {
        {"between rows", Qt::Horizontal, 12, 12},
        {"FOC rows", Qt::Horizontal, 4, 4},
        {"between blocks", Qt::Vertical, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZelkDivider divider(c.orientation, c.space);
        divider.resize(c.orientation == Qt::Horizontal ? QSize(200, divider.height()) : QSize(divider.width(), 200));
        const QImage image = divider.grab().toImage();
        const auto at = [&](int across) {
            return c.orientation == Qt::Horizontal ? image.pixelColor(100, across) : image.pixelColor(across, 100);
        };
        const int thickness = c.orientation == Qt::Horizontal ? divider.height() : divider.width();
        // Space 12 gives ceil(25.5) = 26, space 4 gives ceil(9.5) = 10 and space 0 gives ceil(1.5)
        // = 2.
        EXPECT_EQ(thickness, qCeil(2 * c.space + 1.5));
        // With no space the line starts at pixel 0, and there is no pixel before it to sample.
        if (c.firstLinePixel > 0) {
            EXPECT_FALSE(isOutlineTeal(at(c.firstLinePixel - 1)));
        }
        EXPECT_TRUE(isOutlineTeal(at(c.firstLinePixel)));
        // Two pixels on is past the line; at thickness 2 that lies outside the image.
        if (c.firstLinePixel + 2 < thickness) {
            EXPECT_FALSE(isOutlineTeal(at(c.firstLinePixel + 2)));
        }
    }
    EXPECT_EQ(ZelkDivider().height(), 26);
}

} // namespace
