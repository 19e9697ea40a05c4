/*
 * Opens a text bubble near a widget once the pointer has rested on it. The helper filters its
 * target's events: entering starts the wait timer, whose timeout runs show(), and that fetches the
 * text, lays it out in a bubble parented to the window, places it and starts the timer that hides
 * it again. Leaving, pressing, hiding or reparenting the target stops both timers. A file-wide
 * pointer names the helper now showing, so that show() can close another one's bubble first.
 */
#include "widgets/zelk_tooltip.h"

#include "widgets/zelk_outline.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QWidget>
#include <QtMath>

#include <algorithm>

namespace zelk {

namespace {
constexpr QRgb kBubbleFill = 0xF51E2428;
constexpr qreal kBubbleRadius = 8;
constexpr int kPaddingX = 12;
constexpr int kPaddingY = 10;
// Clear space around the bubble; it also keeps the bubble off the window edges.
constexpr int kMargin = 12;
// The bubble's box (margin included) stays this far inside the window.
constexpr int kEdgeMargin = 10;
// From the target's centre to the near edge of the bubble's box.
constexpr int kVerticalOffset = 24;
constexpr int kFontPixelSize = 12;
constexpr qreal kLineHeight = 1.35;

// Only one tooltip is visible at a time.
QPointer<ZelkTooltip> g_showing;
} // namespace

// Keeps the finished layout between setText(), which builds it and sets the size, and
// paintEvent(), which only draws it; both must use the same margin and padding.
class ZelkTooltipBubble : public QWidget
{
public:
    explicit ZelkTooltipBubble(QWidget *window)
        : QWidget(window)
    {
        // If the bubble took mouse events, one lying under the pointer would cause a Leave on the
        // target and hide itself.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    QString text() const { return _layout.text(); }

    // Lays the text out no wider than maxTextWidth and sizes the bubble (margin included).
    void setText(const QString &text, const QFont &baseFont, qreal maxTextWidth)
    {
        QFont font = baseFont;
        font.setPixelSize(kFontPixelSize);
        QString laidOut = text;
        // QTextLayout breaks a line at the Unicode line separator, not at a newline character.
        laidOut.replace(u'\n', QChar::LineSeparator);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        _layout.setText(laidOut);
        _layout.setFont(font);
        _layout.setTextOption(option);

        const qreal lineHeight = kFontPixelSize * kLineHeight;
        qreal widest = 0;
        int lines = 0;
        _layout.beginLayout();
        for (QTextLine line = _layout.createLine(); line.isValid(); line = _layout.createLine()) {
            line.setLineWidth(maxTextWidth);
            // The extra height of the line box is shared above and below in proportion to
            // ascent and descent.
            const qreal lead = (lineHeight - line.height()) * line.ascent() / line.height();
            line.setPosition(QPointF(0, lines * lineHeight + lead));
            widest = std::max(widest, line.naturalTextWidth());
            ++lines;
        }
        _layout.endLayout();

        // Two lines are 2 * 16.2 = 32.4, rounded up to 33, plus 2 * (10 + 12): 77 pixels high.
        resize(qCeil(widest) + 2 * (kPaddingX + kMargin), qCeil(lines * lineHeight) + 2 * (kPaddingY + kMargin));
        setAccessibleName(text);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
        painter.setPen(QPen(QColor::fromRgba(kZelkOutlineColor), 1));
        painter.setBrush(QColor::fromRgba(kBubbleFill));
        // Half a pixel inwards, the 1 pixel pen covers whole pixels instead of straddling two.
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kBubbleRadius, kBubbleRadius);
        painter.setPen(Qt::white);
        _layout.draw(&painter, box.topLeft() + QPointF(kPaddingX, kPaddingY));
    }

private:
    QTextLayout _layout;
};

ZelkTooltip *ZelkTooltip::attach(QWidget *target, std::function<QString()> text, int waitMs)
{
    // One helper per target: attaching again changes its text and wait instead of adding a second
    // event filter.
    if (ZelkTooltip *existing = of(target)) {
        existing->setText(std::move(text));
        existing->_waitTimer.setInterval(waitMs);
        return existing;
    }
    return new ZelkTooltip(target, std::move(text), waitMs);
}

ZelkTooltip *ZelkTooltip::of(const QWidget *target)
{
    return target ? target->findChild<ZelkTooltip *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

ZelkTooltip::ZelkTooltip(QWidget *target, std::function<QString()> text, int waitMs)
    : QObject(target)
    , _target(target)
    , _text(std::move(text))
{
    _waitTimer.setSingleShot(true);
    _waitTimer.setInterval(waitMs);
    _showTimer.setSingleShot(true);
    _showTimer.setInterval(kShowMs);
    connect(&_waitTimer, &QTimer::timeout, this, &ZelkTooltip::show);
    connect(&_showTimer, &QTimer::timeout, this, &ZelkTooltip::hide);
    target->installEventFilter(this);
}

ZelkTooltip::~ZelkTooltip()
{
    // The bubble is a child of the window, not of this helper. If the window deleted it first, the
    // QPointer is null and this does nothing.
    delete _bubble.data();
}

void ZelkTooltip::setText(std::function<QString()> text)
{
    _text = std::move(text);
}

bool ZelkTooltip::isShowing() const
{
    return _bubble && _bubble->isVisible();
}

QString ZelkTooltip::shownText() const
{
    return isShowing() ? _bubble->text() : QString();
}

QWidget *ZelkTooltip::bubble() const
{
    return _bubble.data();
}

void ZelkTooltip::show()
{
    _waitTimer.stop();
    const QString text = _text ? _text() : QString();
    QWidget *window = _target->window();
    if (text.isEmpty() || !_target->isVisible() || !window)
        return;
    // This helper's own bubble is left open and only gets its new text and place.
    if (g_showing && g_showing != this)
        g_showing->hide();

    if (!_bubble)
        _bubble = new ZelkTooltipBubble(window);
    else if (_bubble->parentWidget() != window)
        _bubble->setParent(window);

    const QSize area = window->size();
    const qreal maxTextWidth = std::max(40, area.width() - 2 * (kMargin + kPaddingX));
    _bubble->setText(text, _target->font(), maxTextWidth);

    // Prefer above the target; below only when above does not fit and below does.
    const QSize box = _bubble->size();
    // One line of text makes a box 61 high. With the centre at y = 60 in a window 300 high, above
    // would start at -25 and does not fit; below ends at 145, within 290, so y becomes 84.
    const QPoint centre = _target->mapTo(window, _target->rect().center());
    const bool fitsAbove = centre.y() - kVerticalOffset - box.height() >= kEdgeMargin;
    const bool fitsBelow = centre.y() + kVerticalOffset + box.height() <= area.height() - kEdgeMargin;
    const bool below = !fitsAbove && fitsBelow;
    const int y = below ? centre.y() + kVerticalOffset : centre.y() - kVerticalOffset - box.height();
    int x;
    // std::clamp needs its lower bound not to exceed the upper one. A box 190 wide in a window 200
    // wide would give 10 and 0, so it is centred at x = 5 instead.
    if (area.width() - 2 * kEdgeMargin < box.width())
        x = (area.width() - box.width()) / 2;
    else
        x = std::clamp(centre.x() - box.width() / 2, kEdgeMargin, area.width() - kEdgeMargin - box.width());
    _bubble->move(x, y);
    _bubble->raise();
    _bubble->show();
    g_showing = this;
    _showTimer.start();
}

void ZelkTooltip::hide()
{
    _waitTimer.stop();
    _showTimer.stop();
    if (_bubble)
        _bubble->hide();
    // Another helper may have taken over the pointer; hiding this one must not clear that.
    if (g_showing == this)
        g_showing = nullptr;
}

bool ZelkTooltip::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _target) {
        switch (event->type()) {
        case QEvent::Enter:
            if (!isShowing())
                _waitTimer.start();
            break;
        case QEvent::Leave:
        case QEvent::MouseButtonPress:
        case QEvent::Hide:
        // The target may be on its way to another window, and the bubble would stay behind in the
        // old one.
        case QEvent::ParentAboutToChange:
            hide();
            break;
        default:
            break;
        }
    }
    // The base class returns false, so the target still receives every event watched here.
    return QObject::eventFilter(watched, event);
}

} // namespace zelk
