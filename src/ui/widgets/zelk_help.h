#pragma once

#include "widgets/painted_text.h"

#include <QWidget>

namespace zelk {

class ZelkTooltip;

// The small "?" circle beside a block title; resting the pointer on it, or moving the keyboard
// focus to it, explains the block.
class ZelkHelpIcon : public QWidget, public PaintedText
{
    Q_OBJECT

public:
    static constexpr int kDiameter = 20;

    // size: pixel size of the "?" (every page uses 15).
    explicit ZelkHelpIcon(const QString &message, int size = 15, QWidget *parent = nullptr);

    QString message() const { return _message; }
    void setMessage(const QString &message);
    int markSize() const { return _size; }
    ZelkTooltip *tooltip() const { return _tooltip; }
    QStringList paintedTexts() const override { return {QStringLiteral("?")}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString _message;
    int _size;
    ZelkTooltip *_tooltip;
};

} // namespace zelk
