#pragma once

#include <QWidget>

#include <functional>

namespace zelk {

// The app bar logo: the wordmark image drawn 330 x 32 with 3 of space above and below.
class ZelkProgrammerExLogo : public QWidget
{
    Q_OBJECT
public:
    explicit ZelkProgrammerExLogo(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {330, 38}; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// 46 x 40 box with the flag of the current language.
class LanguageButton : public QWidget
{
    Q_OBJECT
public:
    explicit LanguageButton(QWidget *parent = nullptr);
    void setJapanese(bool japanese);
    bool isJapanese() const { return _japanese; }
    QSize sizeHint() const override { return {46, 40}; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool _japanese = false;
};

// Text button with a white USB icon: plugged while connected, crossed out otherwise.
class ConnectButton : public QWidget
{
    Q_OBJECT
public:
    explicit ConnectButton(QWidget *parent = nullptr);
    void setState(bool connected, const QString &portName);
    QString text() const { return _text; }
    QSize sizeHint() const override;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    bool _connected = false;
    bool _hovered = false;
    QString _text;
};

// Draws the flag of Japan or of the United States into rect (our own drawing, so the button shows a
// flag on every platform, with or without an emoji font).
void paintFlag(QPainter &painter, const QRectF &rect, bool japan);
// Draws a USB plug icon, crossed out when off.
void paintUsbIcon(QPainter &painter, const QRectF &rect, bool off, const QColor &color);

} // namespace zelk
