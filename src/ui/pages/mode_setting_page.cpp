/*
 * Builds the mode blocks from one table, with a text field for orders without fixed choices and a
 * drop-down for those that have them. Each value's text is the shared state: user input, LOAD
 * results and streams set it through _setText, and SET reads it. Text that arrives from LOAD or a
 * stream is converted for display before it is stored; SET converts the stored text back into a
 * number, checks its range and sends it. A block may hold several values, so blocks and values are
 * kept in separate lists.
 */
#include "pages/mode_setting_page.h"

#include "widgets/zelk_button.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace zelk {

namespace {

struct ModeValueDef
{
    int order;
    // Shown before the control; null for blocks with one value.
    const char *rowLabel;
};

struct ModeBlockDef
{
    const char *title;
    QList<ModeValueDef> values;
    const char *helpEnglish;
    const char *helpJapanese;
};

// Three rows of two blocks, in the order they are shown. Drop-downs are the orders with fixed
// choices in the catalogue; saving uses the catalogue's label, and orders without one are sent
// without PARAM_WRITE.
const QList<QList<ModeBlockDef>> &modeRows()
{
    // Built on the first call and shared afterwards, so references to its entries stay valid for
    // later callers.
    static const QList<QList<ModeBlockDef>> rows = {
        {
            {"ALARM", {{order::AlarmLevel, "LEVEL"}, {order::AlarmDelay, "DELAY"}},
             "Sets the alarm threshold and the delay from detection until the alarm is activated.",
             "アラームの判定レベルと、条件成立からアラームを出すまでの遅延を設定します。"},
            {"SLOW START", {{order::SlowStart, nullptr}},
             "Softens servo motion immediately after power-up or startup to avoid an abrupt initial movement.",
             "電源投入・起動直後のサーボ動作を緩やかにする設定です。急激な立ち上がりを避けたい場合に使用します。"},
        },
        {
            {"MOTION ANGLE", {{order::MotionAngle, nullptr}},
             "Selects the servo operating-angle range. Set it to match the linkage geometry and required travel.",
             "サーボの基準動作角レンジを選択します。機体側のリンケージや必要舵角に合わせて設定します。"},
            {"STOP MODE", {{order::StopMode, nullptr}},
             "Selects the output state when stopped. Free releases the output, while Hold keeps the current position.",
             "停止時の出力状態を選択します。Freeでは出力を解放し、Holdでは現在位置を保持する動作を想定します。"},
        },
        {
            {"INTERPOLATE MODE", {{order::InterpolateMode, nullptr}},
             "Selects interpolation between received position commands to smooth motion between command updates.",
             "受信した位置指令間の補間動作を設定します。指令更新間の動きを滑らかにするためのモードです。"},
            {"PWM MODE", {{order::PwmMode, nullptr}},
             "Selects the PWM input operating mode. Choose the setting that matches the receiver and input method.",
             "PWM入力に関する動作モードを設定します。使用する受信機・入力方式に合わせて選択します。"},
        },
    };
    return rows;
}

// The drop-down's hint names why there is no value, when there is a reason.
QString hintFor(const QString &text)
{
    if (text == unsupportedText() || text == loadTimeoutText())
        return text;
    return noValueText();
}

} // namespace

// One servo value and its controls. Once built, exactly one of field and select is set, depending
// on whether choices is empty; the other stays null, so users of either must test it. Two values
// can share a block.
struct OutputSettingPage::Value
{
    int order = 0;
    SettingBlock *block = nullptr;
    // Kept for the page's life: the drop-down keeps the user's choice while it gets the same list.
    QList<ZelkSelectItem> choices;
    QString text = noValueText();
    ZelkTextField *field = nullptr;
    ZelkSelectBox *select = nullptr;
    ZelkOutlineButton *load = nullptr;
    ZelkOutlineButton *set = nullptr;
};

OutputSettingPage::OutputSettingPage(SettingOps ops, const TextStreams &streams, ShowMessage showMessage,
                                     QWidget *parent)
    : TabPage(parent)
    , _ops(std::move(ops))
    , _showMessage(std::move(showMessage))
{
    QList<QList<SettingBlock *>> rows;
    for (const auto &rowDefs : modeRows()) {
        QList<SettingBlock *> row;
        for (const ModeBlockDef &def : rowDefs) {
            auto *block = new SettingBlock(QString::fromUtf8(def.title), QString::fromUtf8(def.helpEnglish),
                                           QString::fromUtf8(def.helpJapanese), QMargins(12, 12, 12, 12));
            auto *content = new QWidget;
            auto *column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(12);
            for (const ModeValueDef &valueDef : def.values) {
                auto value = std::make_unique<Value>();
                const int o = valueDef.order;
                value->order = o;
                value->block = block;
                // This list decides the control below: empty gives a text field, anything else a
                // drop-down.
                value->choices = selectItemsOf(o);
                QWidget *control = nullptr;
                // Named as a user reads it: the block title, then the row label ("ALARM LEVEL").
                const QString name = valueDef.rowLabel
                                         ? QString::fromUtf8(def.title) + u' ' + QString::fromUtf8(valueDef.rowLabel)
                                         : QString::fromUtf8(def.title);
                if (value->choices.isEmpty()) {
                    value->field = new ZelkTextField(value->text, [this, o](const QString &text) { _setText(o, text); }, 140);
                    value->field->setLabel(name);
                    control = value->field;
                } else {
                    // The chosen label, not its number, becomes the value's text;
                    // _rawValueFromText translates it at SET.
                    value->select = new ZelkSelectBox(value->text, [this, o](const QString &label) { _setText(o, label); },
                                                      140, value->choices, hintFor(value->text));
                    value->select->setLabel(name);
                    control = value->select;
                }
                value->load = new ZelkOutlineButton(QStringLiteral("LOAD"), [this, o] { _load(o); }, 90);
                value->set = new ZelkOutlineButton(QStringLiteral("SET"), [this, o] { _setAndSave(o); }, 90);

                QList<RowItem> items;
                if (valueDef.rowLabel)
                    items << RowItem(plainLabel(QString::fromUtf8(valueDef.rowLabel))) << RowItem(8);
                items << RowItem(control) << RowItem(12) << RowItem(value->load) << RowItem(12) << RowItem(value->set);
                column->addWidget(hRow(items), 0, Qt::AlignHCenter);
                // From here the vector owns the Value; the handlers above look it up by order
                // instead of holding a pointer.
                _values.push_back(std::move(value));
            }
            block->setContent(content);
            // Added once per block, so ALARM appears once here although it puts two entries into
            // _values.
            _blocks.push_back(block);
            row.append(block);
        }
        rows.append(row);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildBlockRows(rows, 12));

    for (const auto &[o, stream] : streams) {
        if (!stream || !_valueOf(o))
            continue;
        const int streamOrder = o;
        // Stream text passes through _displayForSelect first, as a LOAD result does, so both
        // sources show a value the same way.
        _subscriptions.push_back(stream->listen(
            [this, streamOrder](const QString &text) { _setText(streamOrder, _displayForSelect(streamOrder, text)); }));
    }
}

// Defined here because destroying the unique_ptr elements needs the complete Value, which is
// defined in this source file.
OutputSettingPage::~OutputSettingPage() = default;

// Orders without choices go through here too, with an empty list, so callers need not ask which
// control they feed.
QString OutputSettingPage::_displayForSelect(int order, const QString &text)
{
    return displayForChoices(text, selectItemsOf(order));
}

// Gives the wire number for the shown text, or none if the text stands for no value; _setAndSave
// then sends nothing.
std::optional<qint64> OutputSettingPage::_rawValueFromText(int order, const QString &text)
{
    // With no choices this is the plain integer rule.
    return wireValueOfChoiceText(text, selectItemsOf(order));
}

QString OutputSettingPage::valueText(int order) const
{
    const Value *value = _valueOf(order);
    return value ? value->text : QString();
}

SettingBlock *OutputSettingPage::block(int order) const
{
    const Value *value = _valueOf(order);
    return value ? value->block : nullptr;
}

ZelkTextField *OutputSettingPage::valueField(int order) const
{
    const Value *value = _valueOf(order);
    return value ? value->field : nullptr;
}

ZelkSelectBox *OutputSettingPage::selectBox(int order) const
{
    const Value *value = _valueOf(order);
    return value ? value->select : nullptr;
}

// Null for an order not on the page and for a label other than exactly LOAD or SET.
ZelkOutlineButton *OutputSettingPage::button(int order, const QString &label) const
{
    const Value *value = _valueOf(order);
    if (!value)
        return nullptr;
    return label == u"LOAD" ? value->load : label == u"SET" ? value->set : nullptr;
}

void OutputSettingPage::hubViewChanged(const HubView &previous, bool first)
{
    // The first view sets the language even when the flags compare equal.
    if (first || previous.isJapanese != hubView().isJapanese) {
        for (SettingBlock *block : _blocks)
            block->setJapanese(hubView().isJapanese);
    }
}

// Linear search over the page's seven values; null for other orders, which each caller handles.
OutputSettingPage::Value *OutputSettingPage::_valueOf(int order) const
{
    for (const auto &value : _values) {
        if (value->order == order)
            return value.get();
    }
    return nullptr;
}

// Changes to a value's text after construction come through here, so the stored text and the
// visible control stay in step. An order not on the page is ignored.
void OutputSettingPage::_setText(int order, const QString &text)
{
    Value *value = _valueOf(order);
    if (!value)
        return;
    value->text = text;
    if (value->field)
        value->field->update(text);
    if (value->select)
        value->select->update(text, value->choices, hintFor(text));
}

QCoro::Task<> OutputSettingPage::_load(int order)
{
    // Deleting the page during the read leaves this dangling; self is null then, and the coroutine
    // must end before it touches a member. order is a parameter, so its copy lives in the
    // coroutine frame.
    QPointer<OutputSettingPage> self(this);
    const std::optional<QString> result = co_await readForPage(_ops, order);
    if (!self)
        co_return;
    _setText(order, _displayForSelect(order, result.value_or(loadTimeoutText())));
}

QCoro::Task<> OutputSettingPage::_setAndSave(int order)
{
    const Value *value = _valueOf(order);
    // A drop-down label becomes its wire number here; text with no value ends the task before
    // anything is sent.
    const std::optional<qint64> raw = value ? _rawValueFromText(order, value->text) : std::nullopt;
    if (!raw)
        co_return;
    // A value the servo cannot hold would go out wrapped (and most are saved): refuse it.
    const IntegerRange range = integerRangeOf(order);
    // The range is tested on the qint64, before the cast to int, so a number too long for an int
    // is refused rather than cut.
    if (!range.contains(*raw)) {
        if (_showMessage)
            _showMessage(integerRangeMessage(range), kRangeMessageMs);
        co_return;
    }
    // This coroutine does not touch the page after the await, so unlike _load it keeps no QPointer
    // of its own.
    co_await sendAndSave(this, _ops, order, static_cast<int>(*raw), saveLabelOf(order));
}

} // namespace zelk
