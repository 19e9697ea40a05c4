/*
 * Shows four gains as blocks of a numeric field, step buttons, LOAD and SET, all built from one
 * table. A block's text is the shared state: typing, steps, a finished LOAD and the gain streams
 * write it through _setText, and steps and SET parse it back into a number. Steps force the result
 * into the range and send it without a save label, whereas SET refuses a number outside the range
 * and passes the label on. The order number ties it together: it finds the block and is what the
 * read and send helpers take.
 */
#include "pages/gain_setting_page.h"

#include "widgets/zelk_button.h"
#include "widgets/zelk_textfield.h"

#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace zelk {

namespace {

// One gain. Its order is the key for lookups, reads and sends, and minValue..maxValue is the range
// that both steps and SET apply. The strings are UTF-8, so they go through QString::fromUtf8.
struct GainDef
{
    const char *title;
    int order;
    int minValue;
    int maxValue;
    const char *helpEnglish;
    const char *helpJapanese;
};

// Two rows of two blocks, in the order they are shown.
const GainDef kGainRows[2][2] = {
    {
        {"HOLDING GAIN", order::HoldingGain, -128, 127,
         "Sets how strongly the servo returns to the commanded position. Higher values increase holding force, "
         "but excessive gain can cause hunting.",
         "指示に対してどれだけ強く目標位置へ戻そうとするかを決めるゲインです。大きいほど保持力が強くなりますが、"
         "大きすぎるとハンチングしやすくなります。"},
        {"DAMPING GAIN", order::DampingGain, -128, 127,
         "Adjusts damping against output-shaft motion. Higher values suppress oscillation more strongly, but too "
         "much damping makes response sluggish.",
         "出力軸の動きに対する減衰を調整します。大きいほど振動を抑えやすくなりますが、上げすぎると応答が鈍くなります。"},
    },
    {
        {"INTEGER GAIN", order::IntegerGain, -128, 127,
         "Integral gain for correcting residual position error under load. Excessive gain can cause overshoot or "
         "oscillation.",
         "位置誤差を補正する積分系のゲインです。負荷がかかった状態で残る位置ずれを詰めますが、大きすぎるとオーバーシュートや"
         "振動の原因になります。"},
        {"BOOST", order::BoostGain, -32768, 32767,
         "Adds extra initial output for large position changes. Higher values strengthen the initial response, but "
         "excessive values increase shock and vibration.",
         "大きな位置変化に対する立ち上がり出力を補助する設定です。大きくすると初動が強くなりますが、過大設定では衝撃や振動が"
         "増えます。"},
    },
};

// Linear search of the table; null for an order that has no block here, in which case
// _steppedValue falls back to integerRangeOf.
const GainDef *defOf(int order)
{
    for (const auto &row : kGainRows) {
        for (const GainDef &def : row) {
            if (def.order == order)
                return &def;
        }
    }
    return nullptr;
}

struct StepButton
{
    const char16_t *label;
    int step;
};
const StepButton kDownSteps[] = {{u"↓↓", -10}, {u"↓", -1}};
const StepButton kUpSteps[] = {{u"↑", 1}, {u"↑↑", 10}};

} // namespace

// State of one gain. Steps and SET read text, not the field, so a change must reach both, which
// _setText does. The widgets are held by plain pointers, and this struct deletes none of them.
struct InputSettingPage::Block
{
    const GainDef *def;
    QString text = noValueText();
    SettingBlock *widget = nullptr;
    ZelkTextField *field = nullptr;
};

InputSettingPage::InputSettingPage(SettingOps ops, const TextStreams &streams, ShowMessage showMessage,
                                   QWidget *parent)
    : TabPage(parent)
    , _ops(std::move(ops))
    , _showMessage(std::move(showMessage))
{
    QList<QList<SettingBlock *>> rows;
    for (const auto &rowDefs : kGainRows) {
        QList<SettingBlock *> row;
        for (const GainDef &def : rowDefs) {
            auto block = std::make_unique<Block>();
            block->def = &def;
            const int o = def.order;
            block->widget = new SettingBlock(QString::fromUtf8(def.title), QString::fromUtf8(def.helpEnglish),
                                             QString::fromUtf8(def.helpJapanese), QMargins(12, 12, 12, 12));
            // Typed text comes back through _setText, so SET and the steps see it without asking
            // the field.
            block->field = new ZelkTextField(block->text, [this, o](const QString &text) { _setText(o, text); }, 140);
            block->field->setLabel(QString::fromUtf8(def.title));

            QList<RowItem> stepRow;
            for (const StepButton &b : kDownSteps) {
                const int step = b.step;
                stepRow << RowItem(new ZelkOutlineButton(QString::fromUtf16(b.label), [this, o, step] { _stepAndSet(o, step); }, 56));
                // The gaps mirror around the field: ↓↓ 8 ↓ 10 field 10 ↑ 8 ↑↑.
                stepRow << RowItem(step == -10 ? 8 : 10);
            }
            stepRow << RowItem(block->field);
            for (const StepButton &b : kUpSteps) {
                const int step = b.step;
                stepRow << RowItem(step == 1 ? 10 : 8);
                stepRow << RowItem(new ZelkOutlineButton(QString::fromUtf16(b.label), [this, o, step] { _stepAndSet(o, step); }, 56));
            }

            // LOAD and SET spread evenly under the step row.
            auto *buttons = new QWidget;
            auto *buttonRow = new QHBoxLayout(buttons);
            buttonRow->setContentsMargins(0, 0, 0, 0);
            buttonRow->setSpacing(0);
            buttonRow->addStretch(1);
            buttonRow->addWidget(new ZelkOutlineButton(QStringLiteral("LOAD"), [this, o] { _load(o); }, 90));
            buttonRow->addStretch(1);
            buttonRow->addWidget(new ZelkOutlineButton(QStringLiteral("SET"), [this, o] { _saveCurrentValue(o); }, 90));
            buttonRow->addStretch(1);

            auto *content = new QWidget;
            auto *column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(12);
            column->addWidget(hRow(stepRow));
            column->addWidget(buttons);
            block->widget->setContent(content);

            row.append(block->widget);
            // Moving the pointer into the vector leaves the Block itself where it is, so Block
            // pointers stay valid when the vector grows.
            _blocks.push_back(std::move(block));
        }
        rows.append(row);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildBlockRows(rows, 12));

    for (const auto &[o, stream] : streams) {
        // A null stream or an order without a block is skipped, so a caller may pass fewer or
        // other streams.
        if (!stream || !_blockOf(o))
            continue;
        // o refers to the map entry; the listener can run after this loop, so it keeps its own
        // copy of the number.
        const int streamOrder = o;
        _subscriptions.push_back(stream->listen([this, streamOrder](const QString &text) { _setText(streamOrder, text); }));
    }
}

InputSettingPage::~InputSettingPage() = default;

std::optional<qint64> InputSettingPage::_tryParseEditableValue(const QString &text)
{
    return parseIntegerText(text);
}

int InputSettingPage::_steppedValue(int order, qint64 value, int step)
{
    const GainDef *def = defOf(order);
    const IntegerRange range = def ? IntegerRange{def->minValue, def->maxValue} : integerRangeOf(order);
    // The step is added first and the sum then brought into the range: "↓" on 40000 gives the top of
    // the range, not one below it. The sum saturates, so a number of many digits cannot overflow.
    qint64 sum = 0;
    // Room is tested before adding, since signed overflow is undefined. The subtractions cannot
    // overflow themselves, because step has the matching sign in each branch.
    if (step > 0 && value > std::numeric_limits<qint64>::max() - step)
        sum = std::numeric_limits<qint64>::max();
    else if (step < 0 && value < std::numeric_limits<qint64>::min() - step)
        sum = std::numeric_limits<qint64>::min();
    else
        sum = value + step;
    // The table's ranges fit an int, so narrowing after the clamp loses nothing. HOLDING GAIN at
    // 120 with a step of 10 gives 130, which becomes 127.
    return static_cast<int>(range.clamp(sum));
}

QString InputSettingPage::valueText(int order) const
{
    const Block *block = _blockOf(order);
    return block ? block->text : QString();
}

SettingBlock *InputSettingPage::block(int order) const
{
    const Block *block = _blockOf(order);
    return block ? block->widget : nullptr;
}

ZelkTextField *InputSettingPage::valueField(int order) const
{
    const Block *block = _blockOf(order);
    return block ? block->field : nullptr;
}

void InputSettingPage::hubViewChanged(const HubView &previous, bool first)
{
    // The first view sets the language even when the two flags compare equal.
    if (first || previous.isJapanese != hubView().isJapanese) {
        for (const auto &block : _blocks)
            block->widget->setJapanese(hubView().isJapanese);
    }
}

InputSettingPage::Block *InputSettingPage::_blockOf(int order) const
{
    for (const auto &block : _blocks) {
        if (block->def->order == order)
            return block.get();
    }
    return nullptr;
}

void InputSettingPage::_setText(int order, const QString &text)
{
    Block *block = _blockOf(order);
    if (!block)
        return;
    block->text = text;
    block->field->update(text);
}

void InputSettingPage::_stepAndSet(int order, int step)
{
    const Block *block = _blockOf(order);
    // Steps start from the stored text, so with a placeholder or a non-number the button does
    // nothing.
    const std::optional<qint64> value = block ? _tryParseEditableValue(block->text) : std::nullopt;
    if (!value)
        return;
    const int stepped = _steppedValue(order, *value, step);
    // Stored before sending, so a second click steps on from the new number without waiting for
    // the servo: 5 becomes 6, then 7.
    _setText(order, QString::number(stepped));
    // A step is tried out on the servo, not saved.
    sendAndSave(this, _ops, order, stepped, std::nullopt);
}

QCoro::Task<> InputSettingPage::_saveCurrentValue(int order)
{
    const Block *block = _blockOf(order);
    // A value implies a block, so block is not null past the check below.
    const std::optional<qint64> value = block ? _tryParseEditableValue(block->text) : std::nullopt;
    if (!value)
        co_return;
    // A value the servo cannot hold would go out wrapped and be saved: refuse it.
    const IntegerRange range{block->def->minValue, block->def->maxValue};
    // Typing 200 as HOLDING GAIN sends nothing and reports the range, where a ↑ step on the same
    // text would send 127.
    if (!range.contains(*value)) {
        if (_showMessage)
            _showMessage(integerRangeMessage(range), kRangeMessageMs);
        co_return;
    }
    co_await sendAndSave(this, _ops, order, static_cast<int>(*value), saveLabelOf(order));
}

QCoro::Task<> InputSettingPage::_load(int order)
{
    // The page can be deleted while the read is awaited; the guarded pointer is null then, and
    // _setText must not run.
    QPointer<InputSettingPage> self(this);
    const std::optional<QString> result = co_await readForPage(_ops, order);
    if (!self)
        co_return;
    _setText(order, result.value_or(loadTimeoutText()));
}

} // namespace zelk
