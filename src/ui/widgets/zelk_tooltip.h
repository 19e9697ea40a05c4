#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QWidget;

namespace zelk {

class ZelkTooltipBubble;

// Hover tooltip in the app's own look (dark bubble, teal border), drawn inside the target's
// window: shown after a short wait while the pointer rests on the target, above it when there is
// room (below otherwise), and hidden when the pointer leaves, on a click, or after 12 s.
//
//     ZelkTooltip::attach(logo, [this] { return _help(u"Software Information"_s, u"ソフトウェア情報"_s); });
class ZelkTooltip : public QObject
{
    Q_OBJECT

public:
    static constexpr int kWaitMs = 250;
    static constexpr int kShowMs = 12000;

    // The text is asked for each time the tooltip opens, so it follows the language.
    // The helper is owned by the target.
    static ZelkTooltip *attach(QWidget *target, std::function<QString()> text, int waitMs = kWaitMs);
    // The helper attached to target, if any.
    static ZelkTooltip *of(const QWidget *target);

    ~ZelkTooltip() override;

    void setText(std::function<QString()> text);
    bool isShowing() const;
    QString shownText() const;
    // The bubble while it exists (geometry in the target window's coordinates).
    QWidget *bubble() const;

    void show();
    void hide();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ZelkTooltip(QWidget *target, std::function<QString()> text, int waitMs);

    QWidget *_target;
    std::function<QString()> _text;
    QTimer _waitTimer;
    QTimer _showTimer;
    QPointer<ZelkTooltipBubble> _bubble;
};

} // namespace zelk
