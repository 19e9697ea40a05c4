/*
 * Lays out a fixed table of current, speed, torque and estimator settings as blocks with a value
 * control, LOAD and SET. The constructor turns each table entry into a Parameter, and later calls
 * find it by its order. A Parameter's text is the value a SET works from; edits and LOAD results
 * pass through _setText, which keeps text and control in step. LOAD reads the servo and shows the
 * answer. SET encodes the text, refuses what is out of range, then sends and saves it, or for
 * estimator settings sends it and reads it back.
 */
#include "pages/foc_setting_page.h"

#include "async/clock.h"
#include "log.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <exception>

namespace zelk {

namespace {

// Decides both which control a block gets and which handler its SET button runs.
enum class Kind {
    // A select box; the value of the chosen entry is sent without scaling.
    Switch,
    // A text field; the number is sent in thousandths and then saved.
    Numeric,
    // Estimator settings: not saved, read back after a SET instead.
    Development,
};

// One entry of the table below. The limits are in the unit shown on the page, not in thousandths.
// Switches do not use them, as their range comes from integerRangeOf.
struct FocDef
{
    const char *title;
    int order;
    Kind kind;
    // An empty string means that no unit label is placed beside the field.
    const char *unit;
    double minValue;
    double maxValue;
    const char *helpEnglish;
    const char *helpJapanese;
};

constexpr double kMinDefault = 0.0;
// The largest unsigned 16-bit number, 65535, read as thousandths.
constexpr double kMaxDefault = 65.535;
constexpr int kRowHeight = 170;
const auto kDevelopmentReadBack = std::chrono::milliseconds(12);

// Five rows of three blocks, in the order they are shown.
const FocDef kFocRows[5][3] = {
    {
        {"FOC ENABLE", order::FocEnable, Kind::Switch, "", kMinDefault, kMaxDefault,
         "Enables or disables torque/current control. When disabled, the servo uses the legacy duty-control path.",
         "FOC制御の有効・無効を切り替えます。"},
        {"CURRENT KP", order::CurrentKp, Kind::Numeric, "", kMinDefault, kMaxDefault,
         "Proportional gain of the current PI controller. Higher values improve current response, but excessive gain "
         "can cause vibration or hunting.",
         "電流PI制御の比例ゲインです。大きくすると電流追従が速くなりますが、大きすぎると振動やハンチングの原因になります。"},
        {"CURRENT KI", order::CurrentKi, Kind::Numeric, "", kMinDefault, kMaxDefault,
         "Integral gain of the current PI controller. It corrects steady-state current error.",
         "電流PI制御の積分ゲインです。定常的な電流偏差を補正します。"},
    },
    {
        {"NOMINAL CURRENT", order::NominalCurrent, Kind::Numeric, "A", kMinDefault, kMaxDefault,
         "Reference current used when converting the control request into a current target. It strongly affects the "
         "normal torque feel of the servo.",
         "制御要求を電流目標へ変換するときの基準電流です。サーボの通常トルク感に大きく影響します。"},
        {"CURRENT LIMIT", order::CurrentLimit, Kind::Numeric, "A", kMinDefault, kMaxDefault,
         "Maximum current target allowed by torque control. Use this as the current limit for protecting the motor, "
         "driver, and power supply.",
         "トルク制御が要求できる電流目標の上限です。モータ、ドライバ、電源を保護するための最大電流設定として使います。"},
        {"HALL ADVANCE", order::HallAdvance, Kind::Numeric, "deg", -30.0, 30.0,
         "Sets the advance angle for auxiliary Hall commutation.",
         "補助用Hallコミュテーションの進角を設定します。"},
    },
    {
        {"SPEED CONTROL", order::SpeedControl, Kind::Switch, "", kMinDefault, kMaxDefault,
         "Enables output-shaft speed PI control between the position controller and current controller.",
         "位置制御器と電流制御器の間に出力軸速度PI制御を入れます。"},
        {"SPEED KP", order::SpeedKp, Kind::Numeric, "", kMinDefault, kMaxDefault,
         "Proportional gain of the output-shaft speed PI controller.",
         "出力軸速度PI制御の比例ゲインです。"},
        {"SPEED KI", order::SpeedKi, Kind::Numeric, "", kMinDefault, kMaxDefault,
         "Integral gain of the output-shaft speed PI controller.",
         "出力軸速度PI制御の積分ゲインです。"},
    },
    {
        {"OUTPUT TORQUE CONTROL", order::OutputTorqueControl, Kind::Switch, "", kMinDefault, kMaxDefault,
         "Enables torque control using output-shaft torque estimation.",
         "出力軸トルク推定を利用したトルク制御を有効にします。"},
        {"OUTPUT TORQUE LIMIT", order::OutputTorqueLimit, Kind::Numeric, "N·m", 0.0, 65.535,
         "Sets the maximum output-shaft torque during position and speed control.",
         "位置・速度制御中の最大出力軸トルク[N·m]です。"},
        {"VOLTAGE LIMIT", order::VoltageLimit, Kind::Numeric, "V", 0.0, 32.0,
         "Limits the voltage applied to the motor.",
         "モータに印加する電圧を制限します。"},
    },
    {
        {"INJECTION FREQUENCY", order::InjectionFrequency, Kind::Development, "kHz", kMinDefault, kMaxDefault,
         "Injection frequency reserved for high-frequency position estimation.",
         "高周波Injectionによる位置推定で使用する注入周波数です。"},
        {"INJECTION AMPLITUDE", order::InjectionAmplitude, Kind::Development, "", kMinDefault, kMaxDefault,
         "Amplitude of the injection signal used for position estimation.",
         "位置推定用Injection信号の振幅設定です。"},
        {"POSITION EST. GAIN", order::PositionEstGain, Kind::Development, "", kMinDefault, kMaxDefault,
         "Gain of the rotor-position estimator.",
         "位置推定器のゲインです。"},
    },
};

// What the estimator fields hold before anything was read.
QString startTextOf(int order)
{
    // The estimator fields start with usable numbers, so a SET pressed before any LOAD sends them:
    // "20.000" goes out as 20000.
    switch (order) {
    case order::InjectionFrequency: return QStringLiteral("20.000");
    case order::InjectionAmplitude: return QStringLiteral("0.500");
    case order::PositionEstGain: return QStringLiteral("1.000");
    default: return noValueText();
    }
}

// Turns the text of a field into the integer sent to the servo, in thousandths: "1.234" becomes
// 1234. Gives none for text that is not a number and for a value outside min to max.
std::optional<int> encodeX1000(const QString &text, double min, double max, int wireMin, int wireMax)
{
    const std::optional<double> value = FocSettingPage::_parseEditableValue(text);
    // The limits are compared with the value as typed, before rounding, and both ends are allowed:
    // with a maximum of 65.535, "65.535" passes and "65.5351" is refused.
    if (!value || *value < min || *value > max)
        return std::nullopt;
    // The nudge below takes the sign of the value, so halves round away from zero on both sides:
    // 2.0005 gives 2001 and -2.0005 gives -2001. At a millionth of a step it is too small to move
    // other typed values noticeably.
    const double thousandths = *value * 1000.0;
    // A decimal half such as 2.0005 lands a hair below .5 in binary; count it as the half it is.
    const double rounded = std::round(thousandths + std::copysign(1e-6, thousandths));
    // Keeps the cast inside the wire range even if a caller passes wider limits. With this page's
    // limits it changes nothing: -30 to 30 gives -30000 to 30000, which fits 16 signed bits.
    return static_cast<int>(std::clamp(rounded, double(wireMin), double(wireMax)));
}

} // namespace

// The live side of one table entry. Exactly one of field and select is set, depending on the kind,
// so code that handles both has to test them. The widgets are plain pointers and are not deleted
// through this struct.
struct FocSettingPage::Parameter
{
    // Points into kFocRows, which lasts as long as the program.
    const FocDef *def = nullptr;
    // What the control shows, and what SET encodes; it can also hold a text that is no number,
    // such as the timeout text after a failed LOAD.
    QString text;
    SettingBlock *block = nullptr;
    // Filled for switches and left empty for the other kinds.
    QList<ZelkSelectItem> choices;
    ZelkTextField *field = nullptr;
    ZelkSelectBox *select = nullptr;
};

FocSettingPage::FocSettingPage(SettingOps ops, ShowMessage showMessage, QWidget *parent)
    : TabPage(parent)
    , _ops(std::move(ops))
    , _showMessage(std::move(showMessage))
{
    QList<QList<SettingBlock *>> rows;
    for (const auto &rowDefs : kFocRows) {
        QList<SettingBlock *> row;
        for (const FocDef &def : rowDefs) {
            auto parameter = std::make_unique<Parameter>();
            // Copied by value into the callbacks below, which are called long after this pass of
            // the loop has ended.
            const int o = def.order;
            parameter->def = &def;
            parameter->text = startTextOf(o);
            parameter->block = new SettingBlock(QString::fromUtf8(def.title), QString::fromUtf8(def.helpEnglish),
                                                QString::fromUtf8(def.helpJapanese), QMargins(8, 6, 8, 6));

            QWidget *valueRow = nullptr;
            // Filled in by the branch for the kind, then handed to the two buttons that are built
            // the same way for each block.
            std::function<void()> load;
            std::function<void()> set;
            if (def.kind == Kind::Switch) {
                parameter->choices = selectItemsOf(o);
                parameter->select = new ZelkSelectBox(parameter->text, [this, o](const QString &label) { _setText(o, label); },
                                                      112, parameter->choices, noValueText());
                parameter->select->setLabel(QString::fromUtf8(def.title));
                valueRow = parameter->select;
                load = [this, o] { _loadSelect(o); };
                set = [this, o] { _setSelectAndSave(o); };
            } else {
                ZelkTextFieldOptions options;
                options.allowDecimal = true;
                // A minus sign is accepted only where the lower limit is negative, which in the
                // table is HALL ADVANCE with -30. Three decimals match the thousandths sent to the
                // servo.
                options.allowSigned = def.minValue < 0;
                options.fractionDigits = 3;
                parameter->field = new ZelkTextField(parameter->text, [this, o](const QString &text) { _setText(o, text); },
                                                     112, options);
                parameter->field->setLabel(QString::fromUtf8(def.title));
                QList<RowItem> items{RowItem(parameter->field)};
                if (*def.unit)
                    items << RowItem(8) << RowItem(plainLabel(QString::fromUtf8(def.unit)));
                valueRow = hRow(items);
                load = [this, o] { _loadNumeric(o); };
                if (def.kind == Kind::Development) {
                    parameter->block->setCornerNote(QStringLiteral("For Develop"));
                    // Estimator settings get a SET that reads the value back instead of saving it.
                    set = [this, o] { _setFixedNumericAndReload(o); };
                } else {
                    set = [this, o] { _setNumericAndSave(o); };
                }
            }
            QWidget *buttons = hRow({RowItem(new ZelkOutlineButton(QStringLiteral("LOAD"), load, 72)), RowItem(8),
                                     RowItem(new ZelkOutlineButton(QStringLiteral("SET"), set, 72))});

            auto *content = new QWidget;
            auto *column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(6);
            column->addWidget(valueRow, 0, Qt::AlignHCenter);
            column->addWidget(buttons, 0, Qt::AlignHCenter);
            parameter->block->setContent(content);

            // Must come before the move on the next line, which leaves the local pointer empty.
            row.append(parameter->block);
            _parameters.push_back(std::move(parameter));
        }
        rows.append(row);
    }

    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content is resized to the width of the view, so scrolling is left to the vertical
    // direction.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(buildBlockRows(rows, 4, kRowHeight));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}

// Defined here because the page owns its Parameter objects through unique_ptr, and destroying them
// needs the full type, which this file defines.
FocSettingPage::~FocSettingPage() = default;

// ---------------------------------------------------------------- value rules

std::optional<double> FocSettingPage::_parseEditableValue(const QString &text)
{
    // Placeholder texts are shown in the same controls as values and must not be taken for one.
    if (isPlaceholderText(text))
        return std::nullopt;
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> FocSettingPage::_encodeX1000(const QString &text, double min, double max)
{
    // The unsigned 16-bit range.
    return encodeX1000(text, min, max, 0, 65535);
}

std::optional<int> FocSettingPage::_encodeSignedX1000(const QString &text, double min, double max)
{
    // The signed 16-bit range, needed for an angle that may be negative.
    return encodeX1000(text, min, max, -32768, 32767);
}

// The Hall angle is shown with the opposite sign to the one sent: "5.000" from the servo appears
// as "-5.000". A text that is not a number, such as a timeout message, comes back unchanged.
QString FocSettingPage::_hallTimingUiFromWire(const QString &text)
{
    const std::optional<double> value = _parseEditableValue(text);
    if (!value)
        return text;
    const double negated = -*value;
    // Printed to three places, anything smaller than half a thousandth is zero, and zero has no sign.
    if (std::abs(negated) < 0.0005)
        return QStringLiteral("0.000");
    return QString::number(negated, 'f', 3);
}

QString FocSettingPage::_hallTimingWireFromUi(const QString &text)
{
    // Changing the sign is its own inverse, so one function serves both directions.
    return _hallTimingUiFromWire(text);
}

QString FocSettingPage::_rangeMessage(double min, double max)
{
    return QStringLiteral("Enter a value from %1 to %2.").arg(QString::number(min, 'f', 3), QString::number(max, 'f', 3));
}

// ---------------------------------------------------------------- page

QString FocSettingPage::valueText(int order) const
{
    const Parameter *parameter = _parameterOf(order);
    return parameter ? parameter->text : QString();
}

SettingBlock *FocSettingPage::block(int order) const
{
    const Parameter *parameter = _parameterOf(order);
    return parameter ? parameter->block : nullptr;
}

ZelkTextField *FocSettingPage::valueField(int order) const
{
    const Parameter *parameter = _parameterOf(order);
    return parameter ? parameter->field : nullptr;
}

ZelkSelectBox *FocSettingPage::selectBox(int order) const
{
    const Parameter *parameter = _parameterOf(order);
    return parameter ? parameter->select : nullptr;
}

void FocSettingPage::hubViewChanged(const HubView &previous, bool first)
{
    // The blocks take their language once at the start and again when it changes; other changes of
    // the hub's view leave them alone.
    if (first || previous.isJapanese != hubView().isJapanese) {
        for (const auto &parameter : _parameters)
            parameter->block->setJapanese(hubView().isJapanese);
    }
}

FocSettingPage::Parameter *FocSettingPage::_parameterOf(int order) const
{
    // A plain search through the few entries. The first match wins, so an order may appear just
    // once in the table; an unknown order gives null.
    for (const auto &parameter : _parameters) {
        if (parameter->def->order == order)
            return parameter.get();
    }
    return nullptr;
}

void FocSettingPage::_setText(int order, const QString &text)
{
    Parameter *parameter = _parameterOf(order);
    if (!parameter)
        return;
    // The text is stored as well as shown because the SET handlers read it from here and not from
    // the control.
    parameter->text = text;
    if (parameter->field)
        parameter->field->update(text);
    if (parameter->select)
        parameter->select->update(text, parameter->choices, noValueText());
}

// Reads one number and shows it, or the timeout text when no answer came. The page may be
// destroyed during the read, so self is tested before the result is stored.
QCoro::Task<> FocSettingPage::_loadNumeric(int order)
{
    QPointer<FocSettingPage> self(this);
    const std::optional<QString> result = co_await readForPage(_ops, order);
    if (!self)
        co_return;
    const QString text = result.value_or(loadTimeoutText());
    _setText(order, order == order::HallAdvance ? _hallTimingUiFromWire(text) : text);
}

QCoro::Task<> FocSettingPage::_loadSelect(int order)
{
    QPointer<FocSettingPage> self(this);
    const std::optional<QString> result = co_await readForPage(_ops, order);
    if (!self)
        co_return;
    // The servo's answer is turned into the label of the matching choice, since _setSelectAndSave
    // later looks the value up by that text.
    const Parameter *parameter = _parameterOf(order);
    _setText(order, displayForChoices(result.value_or(loadTimeoutText()), parameter->choices));
}

QCoro::Task<> FocSettingPage::_setNumericAndSave(int order)
{
    const Parameter *parameter = _parameterOf(order);
    if (!parameter)
        co_return;
    const FocDef &def = *parameter->def;
    // A Hall angle changes sign before it is encoded: 5 typed becomes "-5.000" and goes out as
    // -5000. The limits can be checked after that because -30 to 30 is symmetrical.
    const std::optional<int> wire = order == order::HallAdvance
                                        ? _encodeSignedX1000(_hallTimingWireFromUi(parameter->text), def.minValue, def.maxValue)
                                        : _encodeX1000(parameter->text, def.minValue, def.maxValue);
    // Nothing is sent for a value that cannot be encoded; the user is told the permitted range if
    // a message callback was given.
    if (!wire) {
        if (_showMessage)
            _showMessage(_rangeMessage(def.minValue, def.maxValue), kRangeMessageMs);
        co_return;
    }
    co_await sendAndSave(this, _ops, order, *wire, saveLabelOf(order));
}

QCoro::Task<> FocSettingPage::_setSelectAndSave(int order)
{
    const Parameter *parameter = _parameterOf(order);
    // None stands for an unknown order as well as for a text that matches no choice, for instance
    // before the first LOAD; both end quietly without a message.
    const std::optional<qint64> wire = parameter ? wireValueOfChoiceText(parameter->text, parameter->choices) : std::nullopt;
    if (!wire)
        co_return;
    // A one-byte switch: anything else would go out wrapped.
    const IntegerRange range = integerRangeOf(order);
    if (!range.contains(*wire)) {
        if (_showMessage)
            _showMessage(integerRangeMessage(range), kRangeMessageMs);
        co_return;
    }
    co_await sendAndSave(this, _ops, order, static_cast<int>(*wire), saveLabelOf(order));
}

// Sends an estimator value, pauses, then reads the same order, so the field ends up with what the
// servo reports rather than what was typed.
QCoro::Task<> FocSettingPage::_setFixedNumericAndReload(int order)
{
    const Parameter *parameter = _parameterOf(order);
    if (!parameter)
        co_return;
    const std::optional<int> wire = _encodeX1000(parameter->text, kMinDefault, kMaxDefault);
    if (!wire) {
        if (_showMessage)
            _showMessage(_rangeMessage(kMinDefault, kMaxDefault), kRangeMessageMs);
        co_return;
    }
    QPointer<FocSettingPage> self(this);
    // The copy lives in the coroutine and so remains valid for the read even if the page is
    // destroyed meanwhile.
    const SettingOps ops = _ops;
    try {
        ops.sendSetCommand(order, *wire);
    } catch (const std::exception &error) {
        // A failed send ends here without a read, and the typed text stays in the field.
        logLine(QStringLiteral("SET failed: ") + QString::fromLocal8Bit(error.what()));
        co_return;
    }
    co_await sleepFor(kDevelopmentReadBack);
    if (!self)
        co_return;
    const std::optional<QString> result = co_await readForPage(ops, order);
    if (!self)
        co_return;
    // Without an answer the timeout text replaces the typed number.
    _setText(order, result.value_or(loadTimeoutText()));
}

} // namespace zelk
