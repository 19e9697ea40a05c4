/*
 * Converts settings between the numbers sent over the bus and the text shown in fields, and builds
 * the blocks and rows that hold those fields. Text from a field goes through the parsing functions
 * to become a number, or nothing when it holds no value; the choice functions map between numbers
 * and labels. The two coroutines at the end take a SettingOps, whose hub-backed form is made here,
 * and turn exceptions into log lines. Widgets are built without a parent and get one when a layout
 * takes them in.
 */
#include "pages/setting_block.h"

#include "async/clock.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_dividerline.h"
#include "widgets/zelk_help.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <QRegularExpression>

#include <exception>
#include <limits>

namespace zelk {

// The callables keep a reference to the hub, so they must not be called after it is gone. The
// message function is copied and may be empty.
SettingOps settingOpsOf(HomePageState &hub, ShowMessage showMessage)
{
    // A request that would go between a run's frames is refused by the hub; the message bar says
    // which run holds the bus (the field shows what a refused read shows).
    const auto sayWhyRefused = [&hub, showMessage] {
        // This only informs: the request goes on to the hub either way, and the hub decides
        // whether to refuse it.
        if (const auto why = hub.busRefusal(BusUse::PageRequest); why && showMessage)
            showMessage(*why, 4000);
    };
    return SettingOps{
        [&hub, sayWhyRefused](int order) {
            sayWhyRefused();
            return hub.readParameter(order);
        },
        [&hub, sayWhyRefused](int order, int value) {
            sayWhyRefused();
            hub.sendSetCommand(order, value);
        },
        [&hub, sayWhyRefused](int label) {
            sayWhyRefused();
            hub.sendParamWriteLabel(label);
        },
    };
}

// Surrounding spaces are ignored, so a field holding only blanks counts as having no value.
bool isPlaceholderText(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() || trimmed == noValueText() || trimmed == unsupportedText()
           || trimmed == loadTimeoutText();
}

// "12" gives 12, while "12a" and placeholder texts give nullopt. A number beyond 64 bits gives the
// nearest limit, so "-99999999999999999999" becomes the smallest qint64.
std::optional<qint64> parseIntegerText(const QString &text)
{
    if (isPlaceholderText(text))
        return std::nullopt;
    const QString trimmed = text.trimmed();
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    if (ok)
        return value;
    // Too many digits for 64 bits: saturate rather than refuse, so the range check speaks.
    static const QRegularExpression longInteger(QRegularExpression::anchoredPattern(QStringLiteral("[-+]?\\d+")));
    // toLongLong fails the same way for overflow and for non-numbers; the pattern tells the two
    // apart.
    if (!longInteger.match(trimmed).hasMatch())
        return std::nullopt;
    return trimmed.startsWith(u'-') ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

// Both ends are inclusive. An order not listed gets the unsigned byte range, so a new signed or
// wider parameter needs its own case here.
IntegerRange integerRangeOf(int order)
{
    switch (order) {
    case order::HoldingGain:
    case order::IntegerGain:
    case order::DampingGain:
    case order::AlarmLevel:
        return {-128, 127};
    case order::BoostGain:
    case order::AlarmDelay:
        return {-32768, 32767};
    default:
        return {0, 255};
    }
}

QString integerRangeMessage(const IntegerRange &range)
{
    return QStringLiteral("Enter a value from %1 to %2.").arg(range.min).arg(range.max);
}

// With a choice of value 2 labelled "High", "2" shows as "High". A number without a choice, or
// text that is no number, comes back unchanged.
QString displayForChoices(const QString &text, const QList<ZelkSelectItem> &choices)
{
    if (text == unsupportedText() || text == loadTimeoutText())
        return text;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return text;
    for (const ZelkSelectItem &choice : choices) {
        if (choice.value == value)
            return choice.label;
    }
    return text;
}

std::optional<qint64> wireValueOfChoiceText(const QString &text, const QList<ZelkSelectItem> &choices)
{
    if (isPlaceholderText(text))
        return std::nullopt;
    const QString trimmed = text.trimmed();
    // Labels are tried before numbers: if the label "10" stands for value 3, typing 10 gives 3. A
    // number matching no label is parsed as it is and not checked against the choices.
    for (const ZelkSelectItem &choice : choices) {
        if (choice.label.compare(trimmed, Qt::CaseInsensitive) == 0)
            return choice.value;
    }
    return parseIntegerText(trimmed);
}

QList<ZelkSelectItem> selectItemsOf(int order)
{
    QList<ZelkSelectItem> items;
    for (const SelectChoice &choice : selectChoicesOf(order))
        items.append(ZelkSelectItem{choice.label, choice.value});
    return items;
}

// ---------------------------------------------------------------- SettingBlock

SettingBlock::SettingBlock(const QString &title, QString helpEnglish, QString helpJapanese, const QMargins &padding,
                           QWidget *parent)
    : QWidget(parent)
    , _title(title)
    , _helpEnglish(std::move(helpEnglish))
    , _helpJapanese(std::move(helpJapanese))
    , _grid(new QGridLayout(this))
    , _helpIcon(new ZelkHelpIcon(_helpEnglish, 15))
{
    _grid->setContentsMargins(padding);
    _grid->setSpacing(0);

    auto *header = new QWidget;
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(7);
    auto *titleLabel = plainLabel(title);
    QFont titleFont = titleLabel->font();
    titleFont.setWeight(QFont::DemiBold);
    titleLabel->setFont(titleFont);
    headerRow->addWidget(titleLabel);
    headerRow->addWidget(_helpIcon);
    // The header and the centred controls share the block's area, as layers.
    _grid->addWidget(header, 0, 0, Qt::AlignTop | Qt::AlignLeft);
}

// The block starts with the English help, until this is called.
void SettingBlock::setJapanese(bool japanese)
{
    _helpIcon->setMessage(japanese ? _helpJapanese : _helpEnglish);
}

// The label is created on the first call; later calls only replace its text.
void SettingBlock::setCornerNote(const QString &note)
{
    if (!_cornerNote) {
        _cornerNote = new QLabel;
        QFont small = _cornerNote->font();
        small.setPixelSize(10);
        _cornerNote->setFont(small);
        QPalette palette = _cornerNote->palette();
        // White at 54 percent opacity: 255 * 0.54 = 137.7, rounded to an alpha of 138.
        palette.setColor(QPalette::WindowText, QColor(255, 255, 255, qRound(255 * 0.54)));
        _cornerNote->setPalette(palette);
        _grid->addWidget(_cornerNote, 0, 0, Qt::AlignTop | Qt::AlignRight);
    }
    _cornerNote->setText(note);
}

// Shares the grid cell with the header and the corner note. Earlier content is not removed, so a
// second call would lay one widget over the other.
void SettingBlock::setContent(QWidget *content)
{
    _grid->addWidget(content, 0, 0, Qt::AlignCenter);
}

// Searches nested children too, and compares the label exactly, including case. Null when none
// matches.
ZelkOutlineButton *SettingBlock::button(const QString &label) const
{
    for (ZelkOutlineButton *candidate : findChildren<ZelkOutlineButton *>()) {
        if (candidate->label() == label)
            return candidate;
    }
    return nullptr;
}

// ---------------------------------------------------------------- layout helpers

QWidget *buildBlockRows(const QList<QList<SettingBlock *>> &rows, qreal dividerSpace, std::optional<int> fixedRowHeight)
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (qsizetype r = 0; r < rows.size(); ++r) {
        if (r > 0)
            column->addWidget(new ZelkDivider(Qt::Horizontal, dividerSpace));
        auto *rowWidget = new QWidget;
        auto *row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        for (qsizetype b = 0; b < rows[r].size(); ++b) {
            if (b > 0)
                row->addWidget(new ZelkDivider(Qt::Vertical, 0));
            // Ignored drops the width hints, so the equal stretch factors give blocks in a row the
            // same width whatever they contain.
            rows[r][b]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            row->addWidget(rows[r][b], 1);
        }
        if (fixedRowHeight) {
            rowWidget->setFixedHeight(*fixedRowHeight);
            column->addWidget(rowWidget);
        } else {
            column->addWidget(rowWidget, 1);
        }
    }
    // Takes up the spare height, so fixed rows stay together at the top.
    if (fixedRowHeight)
        column->addStretch(1);
    return page;
}

QWidget *hRow(const QList<RowItem> &items)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // An item without a widget is a gap; the gap of an item with a widget is not used.
    for (const RowItem &item : items) {
        if (item.widget)
            layout->addWidget(item.widget, 0, Qt::AlignVCenter);
        else
            layout->addSpacing(item.gap);
    }
    return row;
}

QLabel *plainLabel(const QString &text)
{
    auto *label = new QLabel(text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

// ---------------------------------------------------------------- bus actions

QCoro::Task<> sendAndSave(QPointer<QObject> page, SettingOps ops, int order, int value, std::optional<int> label,
                          std::chrono::milliseconds pause)
{
    try {
        ops.sendSetCommand(order, value);
        // Without a label the value is sent but no write follows.
        if (!label)
            co_return;
        co_await sleepFor(pause);
        // The page may be destroyed during the pause. The value has then been sent, but the label
        // write is skipped.
        if (!page)
            co_return;
        ops.sendParamWriteLabel(*label);
    } catch (const std::exception &error) {
        logLine(QStringLiteral("SET failed: ") + QString::fromLocal8Bit(error.what()));
    }
}

QCoro::Task<std::optional<QString>> readForPage(SettingOps ops, int order)
{
    // Awaiting inside the try also catches a failure that comes after the read has been suspended;
    // the caller then gets nullopt.
    try {
        co_return co_await ops.readParameter(order);
    } catch (const std::exception &error) {
        logLine(QStringLiteral("GET failed: ") + QString::fromLocal8Bit(error.what()));
    }
    co_return std::nullopt;
}

} // namespace zelk
