#pragma once

#include "catalog/parameter_catalog.h"
#include "hub/broadcast_stream.h"
#include "pages/tab_page.h"
#include "widgets/zelk_selectbox.h"

#include <QCoroTask>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace zelk {

class HomePageState;
class ZelkHelpIcon;
class ZelkOutlineButton;

// What the GAIN, MODE and FOC SETTING pages do on the bus: the hub's operations, bound by the
// factories, faked by tests.
struct SettingOps
{
    std::function<QCoro::Task<std::optional<QString>>(int order)> readParameter;
    std::function<void(int order, int value)> sendSetCommand;
    std::function<void(int label)> sendParamWriteLabel;
};

// The hub's operations; while a run holds the bus each says so through showMessage (the hub refuses
// the request itself).
SettingOps settingOpsOf(HomePageState &hub, ShowMessage showMessage = {});

// The value streams a page follows, by order.
using TextStreams = std::map<int, BroadcastStream<QString> *>;

// Texts a value field shows when it holds no value.
inline QString noValueText() { return QStringLiteral("---"); }
inline QString unsupportedText() { return QStringLiteral("Unsupported"); }
inline QString loadTimeoutText() { return QStringLiteral("LOAD TIMEOUT"); }

// Empty (after trimming) or one of the texts above.
bool isPlaceholderText(const QString &text);

// The field's text as a decimal integer; none for placeholders and anything else. A number with
// more digits than 64 bits hold saturates (it is still far out of any range, never wrapped).
std::optional<qint64> parseIntegerText(const QString &text);

// The values a parameter can take on the wire.
struct IntegerRange
{
    qint64 min = 0;
    qint64 max = 0;
    bool contains(qint64 value) const { return value >= min && value <= max; }
    qint64 clamp(qint64 value) const { return std::clamp(value, min, max); }
};
// The range of a GAIN or MODE order from its width and encoding: signed 8-bit orders -128..127,
// 2-byte signed orders -32768..32767, other 1-byte orders 0..255.
IntegerRange integerRangeOf(int order);
// "Enter a value from -128 to 127.", shown for kRangeMessageMs.
QString integerRangeMessage(const IntegerRange &range);
inline constexpr int kRangeMessageMs = 1200;

// A read value as a drop-down shows it: an integer becomes the label of the choice with that wire
// value; "Unsupported", "LOAD TIMEOUT", other texts and integers no choice has stay as they are.
QString displayForChoices(const QString &text, const QList<ZelkSelectItem> &choices);

// The wire value of a drop-down's text: the choice whose label matches regardless of case, else
// the text as an integer (also one that is no choice); none for placeholders.
std::optional<qint64> wireValueOfChoiceText(const QString &text, const QList<ZelkSelectItem> &choices);

// The catalogue's fixed choices of an order, as drop-down items.
QList<ZelkSelectItem> selectItemsOf(int order);

// One block of a settings page: its title with a help icon at the top left (and an optional note
// at the top right), and the controls centred in the remaining space.
class SettingBlock : public QWidget
{
    Q_OBJECT

public:
    SettingBlock(const QString &title, QString helpEnglish, QString helpJapanese, const QMargins &padding,
                 QWidget *parent = nullptr);

    QString title() const { return _title; }
    ZelkHelpIcon *helpIcon() const { return _helpIcon; }
    void setJapanese(bool japanese);

    // Puts a small dimmed note at the top right corner ("For Develop").
    void setCornerNote(const QString &note);
    // The controls, centred in the block; the block takes ownership.
    void setContent(QWidget *content);

    // The block's button with that label (tests press buttons the way a user finds them).
    ZelkOutlineButton *button(const QString &label) const;

private:
    QString _title;
    QString _helpEnglish;
    QString _helpJapanese;
    QGridLayout *_grid;
    ZelkHelpIcon *_helpIcon;
    QLabel *_cornerNote = nullptr;
};

// Lays out rows of blocks: blocks of a row share its width equally, separated by vertical teal
// lines; rows are separated by horizontal dividers. With a fixed row height the rows keep it (the
// caller scrolls them), otherwise they share the height equally.
QWidget *buildBlockRows(const QList<QList<SettingBlock *>> &rows, qreal dividerSpace,
                        std::optional<int> fixedRowHeight = std::nullopt);

// A horizontal row of widgets with fixed gaps between them; ints in items are gaps.
struct RowItem
{
    QWidget *widget = nullptr;
    int gap = 0;
    RowItem(QWidget *w) : widget(w) {}
    RowItem(int g) : gap(g) {}
};
QWidget *hRow(const QList<RowItem> &items);
// A white text label for rows and units.
QLabel *plainLabel(const QString &text);

// SET that also saves: sendSetCommand, then after a short pause PARAM_WRITE with the label (when
// there is one). Stops quietly when the page goes away during the pause; a port failure is logged.
QCoro::Task<> sendAndSave(QPointer<QObject> page, SettingOps ops, int order, int value, std::optional<int> label,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(8));

// readParameter made safe for a button handler: a port failure is logged and counts as no answer.
QCoro::Task<std::optional<QString>> readForPage(SettingOps ops, int order);

} // namespace zelk
