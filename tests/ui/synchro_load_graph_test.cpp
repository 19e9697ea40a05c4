// The Synchro Load Graph: learned range, ranges, colours and what is painted.
#include "widgets/synchro_load_graph.h"

#include <QCheckBox>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

using namespace zelk;
using Range = SynchroTablePainter::LearnedRange;

namespace {

// 1024 entries that rise by 4 from the offset, so with offset 0 entry 1023 is 4092. Any other
// offset puts the same correction on each entry.
QList<double> diagonal(double offset = 0.0)
{
    QList<double> t;
    for (int i = 0; i < 1024; ++i)
        t.append(4.0 * i + offset);
    return t;
}

// Flat at the ends, learned between first and last.
QList<double> learnedBetween(int first, int last, double offset)
{
    QList<double> t;
    for (int i = 0; i < 1024; ++i) {
        // Entries outside first..last repeat the value at the nearer end. With 250, 750 and offset
        // 300, entries 0 to 250 hold 1300 and entries 750 to 1023 hold 3300.
        const int j = std::clamp(i, first, last);
        t.append(4.0 * j + offset);
    }
    return t;
}

QImage render(const QMap<int, QList<double>> &tables, const QSet<int> &visible)
{
    QImage image(600, 360, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels; without the fill the alpha checks on unpainted
    // areas would read garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    SynchroTablePainter(tables, visible).paint(painter, image.width(), image.height());
    return image;
}

// Opaque pixels close to the colour.
int pixelsLike(const QImage &image, QColor colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && std::abs(c.red() - colour.red()) < 12 && std::abs(c.green() - colour.green()) < 12
                && std::abs(c.blue() - colour.blue()) < 12)
                ++count;
        }
    }
    return count;
}

} // namespace

TEST(SynchroLoadGraph, LearnedRange)
{
    // The expected pairs give the higher index first. A table without a step has no learned part
    // to single out and falls back to the whole table, the same result as one that rises at each
    // entry.
    EXPECT_EQ(SynchroTablePainter::_learnedRange(QList<double>(1024, 512.0)), (Range{1023, 0}));
    // One flat entry kept on each side of the learned part.
    EXPECT_EQ(SynchroTablePainter::_learnedRange(learnedBetween(100, 900, 0)), (Range{900, 100}));
    EXPECT_EQ(SynchroTablePainter::_learnedRange(diagonal()), (Range{1023, 0}));
    EXPECT_EQ(SynchroTablePainter::_learnedRange({1.0, 9.0}), (Range{1, 0}));
    // Differences up to 0.25 count as flat.
    QList<double> almost(1024, 100.0);
    almost[500] = 100.25;
    EXPECT_EQ(SynchroTablePainter::_learnedRange(almost), (Range{1023, 0}));
    almost[500] = 100.3;
    EXPECT_EQ(SynchroTablePainter::_learnedRange(almost), (Range{501, 499}));
}

TEST(SynchroLoadGraph, RangesKeepTheDiagonalInViewWithMargins)
{
    const QMap<int, QList<double>> tables{{1, learnedBetween(250, 750, 0)}, {2, learnedBetween(250, 750, 300)}};
    const QSet<int> both{1, 2};
    const auto r = SynchroTablePainter(tables, both).ranges();
    ASSERT_TRUE(r);
    // X: 4 x 250 .. 4 x 750, margin 6 % of 2000 = 120.
    EXPECT_NEAR(r->xlo, 880, 1e-9);
    EXPECT_NEAR(r->xhi, 3120, 1e-9);
    // Y from the diagonal's 880, widened by the offset series up to 3300, then 8 % clamped to 180.
    EXPECT_NEAR(r->ylo, 700, 1e-9);
    // From 880 to 3300 is 2420, and 8 % of that is 193.6, so the limit of 180 applies: 880 - 180 =
    // 700 and 3300 + 180 = 3480.
    EXPECT_NEAR(r->yhi, 3480, 1e-9);
    const QSet<int> none;
    EXPECT_FALSE(SynchroTablePainter(tables, none).ranges());
}

TEST(SynchroLoadGraph, CorrectionTurnsTheSeriesRed)
{
    EXPECT_EQ(SynchroTablePainter::segmentColor(1, 0, 0), QColor(0x36, 0xCD, 0xD2));
    // Opposite signs would average to zero, yet the segment is fully red: the size of the
    // corrections counts, not their sign. rgb() leaves alpha out of the comparison.
    EXPECT_EQ(SynchroTablePainter::segmentColor(2, 20, -20).rgb(), QColor(0xFF, 0x37, 0x37).rgb());
    EXPECT_EQ(SynchroTablePainter::segmentColor(3, 45, 45).rgb(), QColor(0xFF, 0x37, 0x37).rgb());
    const QColor half = SynchroTablePainter::segmentColor(4, 10, 10);
    // Full red is reached at 20, so 10 lies halfway: the red part goes from 0xB4 = 180 to (180 /
    // 255 + 1) / 2, about 0.853.
    EXPECT_NEAR(half.redF(), (0xB4 / 255.0 + 1.0) / 2, 0.01);
    EXPECT_NEAR(SynchroTablePainter::seriesColor(7).alphaF(), 0.7, 0.01);

    const QColor cyan(0x36, 0xCD, 0xD2), green(0x5C, 0xD2, 0x69), red(0xFF, 0x37, 0x37);
    const QImage straight = render({{1, diagonal()}}, {1});
    EXPECT_GT(pixelsLike(straight, cyan), 200);
    EXPECT_EQ(pixelsLike(straight, red), 0);
    const QImage offset = render({{2, diagonal(20)}}, {2});
    EXPECT_GT(pixelsLike(offset, red), 200);
    EXPECT_EQ(pixelsLike(offset, green), 0);
}

TEST(SynchroLoadGraph, NothingVisibleLeavesTheAreaBlank)
{
    const QImage blank = render({{1, diagonal()}, {2, diagonal(5)}}, {});
    for (int y = 0; y < blank.height(); y += 3)
        for (int x = 0; x < blank.width(); x += 3)
            ASSERT_EQ(blank.pixelColor(x, y).alpha(), 0) << x << "," << y;
    const QImage empty = render({{1, {}}}, {1});
    EXPECT_EQ(empty.pixelColor(300, 180).alpha(), 0);
}

TEST(SynchroLoadGraph, LegendTicksFollowVisibleAndReportChanges)
{
    QList<std::pair<int, bool>> changes;
    SynchroLoadGraph graph(false, [&](int subId, bool on) { changes.append({subId, on}); });
    // The second map gives the ticks: Sub ID 3 is off, and Sub ID 1, which it leaves out, starts
    // ticked.
    graph.setData({{1, diagonal()}, {3, diagonal(8)}}, {{3, false}});
    ASSERT_NE(graph.checkBoxOf(1), nullptr);
    ASSERT_NE(graph.checkBoxOf(3), nullptr);
    EXPECT_EQ(graph.checkBoxOf(2), nullptr);
    EXPECT_TRUE(graph.checkBoxOf(1)->isChecked());
    EXPECT_FALSE(graph.checkBoxOf(3)->isChecked());
    EXPECT_EQ(graph.checkBoxOf(1)->accessibleName(), QStringLiteral("Sub ID1"));
    graph.checkBoxOf(1)->setChecked(false);
    // A single entry also shows that setData reported nothing while it set the first ticks.
    EXPECT_EQ(changes, (QList<std::pair<int, bool>>{{1, false}}));
    EXPECT_TRUE(graph.visibleSubIds().isEmpty());
}
