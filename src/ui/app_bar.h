#pragma once

#include <QAbstractButton>

#include <functional>

namespace zelk {

// The app bar logo: the wordmark image drawn 330 x 32 with 3 of space above and below.
// A button, so screen readers and UI automation can press it.
class ZelkProgrammerExLogo : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ZelkProgrammerExLogo(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {330, 38}; }

protected:
    void paintEvent(QPaintEvent *) override;
};

// 46 x 40 box with the flag of the current language.
class LanguageButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit LanguageButton(QWidget *parent = nullptr);
    void setJapanese(bool japanese);
    bool isJapanese() const { return _japanese; }
    QSize sizeHint() const override { return {46, 40}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool _japanese = false;
};

// Text button with a white USB icon: plugged while connected, crossed out otherwise.
class ConnectButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ConnectButton(QWidget *parent = nullptr);
    void setState(bool connected, const QString &portName);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool _connected = false;
};

// Draws the flag of Japan or of the United States into rect (our own drawing, so the button shows a
// flag on every platform, with or without an emoji font).
void paintFlag(QPainter &painter, const QRectF &rect, bool japan);
// Draws a USB plug icon, crossed out when off.
void paintUsbIcon(QPainter &painter, const QRectF &rect, bool off, const QColor &color);

} // namespace zelk
