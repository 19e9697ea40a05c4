/*
 * Paints the app bar's logo, language button and connect button, along with the flag and USB plug
 * drawings that the buttons use. The two stateful buttons keep one boolean each: their setters
 * store it, refresh the accessible name and ask for a repaint, and paintEvent passes it to the
 * matching drawing function. Both drawing functions save and restore the painter, so the caller's
 * pen, brush, clip and transform survive the call.
 */
#include "app_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

// The images are compiled into this static library; its resource initialiser must be called
// explicitly, or the linker drops it.
static void initAssetResources()
{
    // The macro declares a function at global scope, so this helper has to stay outside the zelk
    // namespace.
    Q_INIT_RESOURCE(assets);
}

namespace zelk {

namespace {
const QColor kOutline(0x0A, 0x60, 0x63);
} // namespace

// ---------------------------------------------------------------- logo

ZelkProgrammerExLogo::ZelkProgrammerExLogo(QWidget *parent) : QAbstractButton(parent)
{
    initAssetResources();
    setFixedSize(330, 38);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("ZELK SERVO PROGRAMMER EX"));
}

void ZelkProgrammerExLogo::paintEvent(QPaintEvent *)
{
    // Loaded once, at the first paint, and shared by all logos. By then the constructor has
    // registered the resources that the path points into.
    static const QPixmap image(QStringLiteral(":/zelk_programmer_ex_appbar.png"));
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(0, 3, 330, 32), image);
}

// ---------------------------------------------------------------- language button

LanguageButton::LanguageButton(QWidget *parent) : QAbstractButton(parent)
{
    setFixedSize(46, 40);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Goes through the setter so that the accessible name is set from the start.
    setJapanese(false);
}

void LanguageButton::setJapanese(bool japanese)
{
    _japanese = japanese;
    // The name tells what a press will do, in the language it leads to, while the flag shows the
    // current language.
    setAccessibleName(japanese ? QStringLiteral("Switch to English") : QStringLiteral("日本語に切り替え"));
    update();
}

void LanguageButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kOutline, 1.5));
    painter.setBrush(Qt::NoBrush);
    // The inset is half the 1.5 pen width, so the whole stroke stays inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 7, 7);
    // A flag about the size of a 20-point emoji, moved up 2 pixels.
    const QRectF flag(width() / 2.0 - 12, height() / 2.0 - 8 - 2, 24, 16);
    paintFlag(painter, flag, _japanese);
}

// ---------------------------------------------------------------- connect button

ConnectButton::ConnectButton(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(40);
    setAttribute(Qt::WA_Hover); // repaint the hover fill on enter and leave
    setState(false, QString());
}

void ConnectButton::setState(bool connected, const QString &portName)
{
    _connected = connected;
    // The text comes first because both the accessible name and sizeHint read it. The port name is
    // ignored while disconnected.
    setText(connected ? QStringLiteral("ZELK Connected (%1)").arg(portName) : QStringLiteral("Connect ZELK Adapter"));
    setAccessibleName(text());
    setFixedWidth(sizeHint().width());
    updateGeometry();
    update();
}

QSize ConnectButton::sizeHint() const
{
    QFont f = font();
    f.setWeight(QFont::Medium);
    // Left margin 12, icon 18, gap 8 and right margin 16: a text 100 wide gives a button 154 wide.
    // The weight and the margins must match paintEvent, or the label gets cut off.
    return {QFontMetrics(f).horizontalAdvance(text()) + 12 + 18 + 8 + 16, 40};
}

void ConnectButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 20));
        painter.drawRoundedRect(QRectF(rect()), 20, 20);
    }
    paintUsbIcon(painter, QRectF(12, height() / 2.0 - 9, 18, 18), !_connected, Qt::white);
    QFont f = font();
    f.setWeight(QFont::Medium);
    painter.setFont(f);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(12 + 18 + 8, 0, width() - 38, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---------------------------------------------------------------- drawings

void paintFlag(QPainter &painter, const QRectF &r, bool japan)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(r, 2, 2);
    painter.setClipPath(clip);
    if (japan) {
        painter.fillRect(r, Qt::white);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xBC, 0x00, 0x2D));
        const qreal d = r.height() * 0.6;
        painter.drawEllipse(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d));
    } else {
        const QColor red(0xB2, 0x22, 0x34), blue(0x3C, 0x3B, 0x6E);
        // At a height of 16 a stripe is about 1.23 pixels. The extra 0.5 lets stripes overlap, so
        // no seams show between them; the next stripe covers the excess, and the clip cuts it off
        // the last one.
        const qreal stripe = r.height() / 13.0;
        for (int i = 0; i < 13; ++i)
            painter.fillRect(QRectF(r.left(), r.top() + i * stripe, r.width(), stripe + 0.5), i % 2 ? Qt::white : red);
        const QRectF canton(r.left(), r.top(), r.width() * 0.4, stripe * 7);
        painter.fillRect(canton, blue);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 5; ++col) {
                // Each dot sits in the middle of its cell in a grid of 5 by 4: the first is at a
                // tenth of the canton's width and an eighth of its height.
                const QPointF c(canton.left() + canton.width() * (col + 0.5 + (row % 2) * 0.0) / 5.0,
                                canton.top() + canton.height() * (row + 0.5) / 4.0);
                painter.drawEllipse(c, 0.55, 0.55);
            }
    }
    // Drops the clip before the border is drawn; otherwise the outer half of its stroke would be
    // cut away.
    painter.restore();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 0, 0, 60), 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(r, 2, 2);
    painter.restore();
}

void paintUsbIcon(QPainter &painter, const QRectF &r, bool off, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(r.topLeft());
    // The coordinates below are on a 24 x 24 grid; an 18 pixel icon scales them by 0.75.
    painter.scale(r.width() / 24.0, r.height() / 24.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Plug: two prongs, the body, and the cable.
    painter.drawRect(QRectF(8.5, 2, 2, 4));
    painter.drawRect(QRectF(13.5, 2, 2, 4));
    painter.drawRoundedRect(QRectF(6, 6, 12, 8), 1.5, 1.5);
    painter.drawRect(QRectF(10.5, 14, 3, 4));
    painter.drawRect(QRectF(11.25, 18, 1.5, 4));
    if (off) {
        // A black gap along the slash (the app bar is black), then the slash itself.
        painter.setPen(QPen(Qt::black, 4.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(3, 3), QPointF(21, 21));
        painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(3, 3), QPointF(21, 21));
    }
    painter.restore();
}

} // namespace zelk
