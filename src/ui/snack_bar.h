#pragma once

#include <QLabel>
#include <QTimer>

namespace zelk {

// A short message at the bottom of the window for a few seconds; a new message replaces the one
// shown, so there is never more than one.
class SnackBar : public QLabel
{
    Q_OBJECT
public:
    explicit SnackBar(QWidget *window);

    void showMessage(const QString &message, int durationMs = 4000);
    QString currentMessage() const { return isVisible() ? text() : QString(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void place();
    QTimer _hideTimer;
};

} // namespace zelk
