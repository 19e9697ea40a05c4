// The BASIC SETTING tab: layout, redraw and the parameter rows. The ID tools and the auto travel
// wizard live in basic_setting_id_tools.cpp and basic_setting_auto_travel.cpp.
#include "pages/basic_setting_page.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"
#include "link/serial_port.h"
#include "log.h"
#include "protocol/address.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_dividerline.h"
#include "widgets/zelk_help.h"
#include "widgets/zelk_textfield.h"
#include "pages/guarded_start.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace zelk {

using namespace std::chrono_literals;

namespace {

// Builds the page's widgets once, keeps what they show in _state and copies it into them with
// _redraw. A button either sends at once through _sendNow or starts a coroutine through _launch,
// which talks to the servo through _ops and stores a value only after the servo confirmed it. Busy
// flags keep two changes of the same value from overlapping, and a QPointer is tested after each
// wait because the page may be destroyed meanwhile. The selected address travels both ways: edits
// leave through _setSelectedServoAddress, and hubViewChanged brings in changes made elsewhere.
constexpr int kLeftColumnWidth = 260;
constexpr int kRowLabelWidth = 100;
constexpr int kIdLabelWidth = 70;
constexpr int kStepButtonWidth = 56;
constexpr int kStepFieldWidth = 90;
constexpr int kSetButtonWidth = 80;
constexpr int kResetButtonWidth = 90;
constexpr int kSpacing = 10;
constexpr int kDefaultStep = 4;
// The pause that _changeNeutral and _changeTravel leave between the servo's answer to the read and
// the SET that follows it.
constexpr auto kBeforeSet = 2ms;
// Written by _resetTravel for either side; the reset value of NEUTRAL is 0 instead.
constexpr int kTravelResetValue = 128;

const QString kLoadTimeout = QStringLiteral("LOAD TIMEOUT");
// Compared as well as shown: _changeTravel recognises an unsupported parameter by this exact text,
// so it has to stay equal to what readParameter returns.
const QString kUnsupported = QStringLiteral("Unsupported");
const QString kNoIdentity = QStringLiteral("---");
// Two dashes stand for a number not yet read; the three dashes of kNoIdentity belong to the
// identity lines.
const QString kNoValue = QStringLiteral("--");

// A label that cuts its text with an ellipsis when the text is wider than the label; text()
// keeps the whole text for assistive technology and tests.
class ElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;

    // A width of 0 keeps a long text from widening the layout: the label takes whatever width is
    // left to it and cuts the text to fit. The height still comes from QLabel, so the line is not
    // squeezed.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

protected:
    // Replaces QLabel's own painting, which would cut the text off without an ellipsis. Since the
    // stored text is not changed, a wider label shows more of it at the next paint.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect box = contentsRect();
        painter.drawText(box, int(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
    }
};

// An empty value reads "--", so a servo that reports 0 can be told from one that has not been
// read.
QString valueText(const std::optional<int> &value)
{
    return value ? QString::number(*value) : kNoValue;
}

// A step field's text as a step size: 4 when it does not parse, its absolute value otherwise,
// never more than the widest value range (a step of many digits must not overflow the sum).
qint64 stepOf(const QString &text)
{
    // 65535 is the distance from -32768 to 32767, so even the largest step can still carry a value
    // from one end of the NEUTRAL range to the other.
    constexpr qint64 kLargestStep = 0xFFFF;
    // Tested before the conversion so that a later failure of toLongLong can only mean too many
    // digits. Without it, a text such as "abc" would fall into that case and give the largest step
    // instead of 4.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[-+]?\\d+")));
    const QString trimmed = text.trimmed();
    if (!digits.match(trimmed).hasMatch())
        return kDefaultStep;
    bool ok = false;
    const qint64 step = trimmed.toLongLong(&ok);
    if (!ok)
        return kLargestStep; // more digits than 64 bits hold
    // Limited before the sign is turned, because the smallest 64-bit number has no positive
    // counterpart. "-12" gives 12, "-99999" is first raised to -65535 and gives 65535, and "0"
    // stays 0.
    return std::min(step < 0 ? -std::max(step, -kLargestStep) : step, kLargestStep);
}

} // namespace

// ---------------------------------------------------------------- state

void BasicSettingPageState::_setCurrentFromAddress(int address)
{
    _currentIdText = QString::number(servoIdOf(address));
    // Bits 6 and 7 hold the Sub ID less one: address 69 is 64 + 5, the shift gives 1, and the
    // field shows Sub ID 2. _servoAddressOf does the reverse.
    _currentSubIdText = QString::number(((address >> 6) & 3) + 1);
}

// Drops what was read from one servo when another address becomes current, so that old values are
// not taken for those of the new one. The step and target fields are the user's own input and
// stay.
void BasicSettingPageState::_clearCurrentParameterDisplay()
{
    _currentNeutral.reset();
    _currentPlusTravel.reset();
    _currentMinusTravel.reset();
    _scannedProductCode.reset();
    _scannedVersion.reset();
    _beepText = QStringLiteral("---");
}

// Packs the two fields into one address, with the ID in the lower six bits and the Sub ID less one
// in the two above. "7" and "3" give 7 + 128 = 135. Each number is brought into its range before
// packing, so "80" and "9" count as 50 and 4 and give 242; a text that does not parse counts as 1.
int BasicSettingPageState::_servoAddressOf(const QString &idText, const QString &subIdText)
{
    bool ok = false;
    qint64 id = idText.trimmed().toLongLong(&ok);
    if (!ok)
        id = 1;
    id = std::clamp<qint64>(id, 1, 50);
    qint64 subId = subIdText.trimmed().toLongLong(&ok);
    if (!ok)
        subId = 1;
    subId = std::clamp<qint64>(subId, 1, 4);
    return (int(id) & 0x3F) | (((int(subId) - 1) & 3) << 6);
}

// Pads to at least three hex digits and cuts nothing off: 31 becomes 0x01F and 4660 becomes
// 0x1234. Only the digits are made upper case, so the prefix keeps its small x.
QString BasicSettingPageState::_identityHex(std::optional<int> value)
{
    if (!value)
        return kNoIdentity;
    return QStringLiteral("0x") + QString::number(*value, 16).toUpper().rightJustified(3, u'0');
}

// Tells two cases apart: "---" means that no servo has been scanned, "UNKNOWN" that the scanned
// product code has no name in the catalog.
QString BasicSettingPageState::_modelName(std::optional<int> productCode)
{
    if (!productCode)
        return kNoIdentity;
    return servoModelName(*productCode).value_or(QStringLiteral("UNKNOWN"));
}

// Turns a raw answer into the text of the BEEP box. The marker texts pass through, "0" and "1"
// become the labels used in _beepItems, and any other answer, such as "2", is shown as it came.
// _setBeepSound later accepts only those two labels, so a change of wording has to be made in all
// three places.
QString BasicSettingPageState::_beepDisplayValue(const QString &text)
{
    if (text == kUnsupported || text == kLoadTimeout || text == QStringLiteral("---"))
        return text;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (ok && value == 0)
        return QStringLiteral("DISABLE");
    if (ok && value == 1)
        return QStringLiteral("ENABLE");
    return text;
}

// Keeps "not a number" apart from 0: marker texts, an empty text and numbers beyond the int range
// all give an empty result.
std::optional<int> BasicSettingPageState::_parseInteger(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// ---------------------------------------------------------------- page

BasicSettingPage::BasicSettingPage(BasicSettingOps ops, BroadcastStream<int> *neutralStream, ShowMessage showMessage,
                                   QWidget *parent)
    : TabPage(parent)
    , _ops(std::move(ops))
    , _showMessage(std::move(showMessage))
    , _beepItems{{QStringLiteral("DISABLE"), 0}, {QStringLiteral("ENABLE"), 1}}
{
    setObjectName(QStringLiteral("basicSettingPage"));
    // Must come before the subscription and the first redraw, since _redraw uses the widget
    // pointers that are set here.
    _build();
    // Any neutral reply, whoever asked for it, updates the NEUTRAL display.
    if (neutralStream) {
        // The subscription is held in a member, so it belongs to the page whose pointer the
        // callback captures.
        _neutralSubscription = neutralStream->listen([this](const int &value) {
            _state._currentNeutral = value;
            _redraw();
        });
    }
    _redraw();
}

BasicSettingPage::~BasicSettingPage() = default;

// Takes the hub's address into the ID fields. The first view only fills them, as nothing has been
// read yet; a later one clears the readings only if the address really changed, so that other hub
// updates leave them on screen.
void BasicSettingPage::hubViewChanged(const HubView &previous, bool first)
{
    if (first) {
        _state._setCurrentFromAddress(hubView().selectedServoAddress);
    } else if (hubView().selectedServoAddress != previous.selectedServoAddress) {
        // An edit that comes back from the hub as a new address also gets its text tidied here:
        // "80" was packed as ID 50, and the field then shows 50.
        _state._setCurrentFromAddress(hubView().selectedServoAddress);
        _state._clearCurrentParameterDisplay();
    }
    if (first || hubView().busMessage != previous.busMessage)
        _showSelectionHeld();
    // Needed even when the address is unchanged: the texts in two languages are chosen inside
    // _redraw, so a language switch becomes visible through this call.
    _redraw();
}

void BasicSettingPage::_showSelectionHeld()
{
    // A run keeps the servo it started with: the selection waits until it ends and SET ID refuses; both
    // say why, also to a screen reader.
    const QString why = hubView().busMessage;
    const bool held = hubView().busHolder.has_value();
    // Only the two current fields are locked. The target fields stay open during a run because
    // typing there stores text and sends nothing.
    for (ZelkTextField *field : {_currentIdField, _currentSubIdField}) {
        field->setEnabled(!held);
        field->lineEdit()->setAccessibleDescription(why);
        field->setToolTip(why);
    }
    // The Zelk buttons have no disabled look: SET ID stays as it is and refuses with the message.
    _setIdButton->setAccessibleDescription(why);
    _setIdButton->setToolTip(why);
}

// Hands a coroutine to startGuarded, with what as its name and onFailure as the page's reaction if
// it fails. The error text itself is not passed on to onFailure. The callback may be empty, as it
// is for ID SCAN, IS THIS YOU, AUTO TRAVEL and BEEP LOAD, hence the test before the call.
void BasicSettingPage::_launch(QCoro::Task<> task, const QString &what, std::function<void()> onFailure)
{
    startGuarded(std::move(task), what, [onFailure = std::move(onFailure)](const QString &) {
        if (onFailure)
            onFailure();
    });
}

// Used for writes as well as reads, the caller adding the action to the name, as in "NEUTRAL SET".
// When another run holds the bus its message is shown instead, but not while this page's own auto
// travel is running, since then the holder would not explain the failure.
void BasicSettingPage::_showReadError(const QString &name)
{
    if (!_showMessage)
        return;
    // Refused because a run holds the bus: that run is the reason, not the servo.
    if (hubView().busHolder && !_state._autoTravelRunning)
        _showMessage(hubView().busMessage, 4000);
    else
        _showMessage(QStringLiteral("Failed to read current ") + name + QStringLiteral(" value."), 4000);
}

void BasicSettingPage::_showUnsupported(const QString &name)
{
    if (_showMessage)
        _showMessage(name + QStringLiteral(" is Unsupported by this servo."), 4000);
}

// ---------------------------------------------------------------- layout

ZelkOutlineButton *BasicSettingPage::_button(const QString &objectName, const QString &label, qreal width,
                                             std::function<void()> onPressed)
{
    auto *button = new ZelkOutlineButton(label, std::move(onPressed), width);
    button->setObjectName(objectName);
    return button;
}

// Creates an ID or Sub ID field with the lower limit 1 and the given upper limit. The address does
// not depend on these limits, because _servoAddressOf applies the same ranges to whatever text is
// stored.
ZelkTextField *BasicSettingPage::_idField(const QString &objectName, const QString &value, int maxValue,
                                          std::function<void(const QString &)> onChanged)
{
    ZelkTextFieldOptions options;
    options.minValue = 1;
    options.maxValue = maxValue;
    // The field fills what the label and the gap leave of the column: 260 - 70 - 10 = 180 pixels.
    auto *field = new ZelkTextField(value, std::move(onChanged), kLeftColumnWidth - kIdLabelWidth - kSpacing, options);
    field->setObjectName(objectName);
    return field;
}

ZelkTextField *BasicSettingPage::_stepField(const QString &objectName, const QString &value,
                                            std::function<void(const QString &)> onChanged)
{
    auto *field = new ZelkTextField(value, std::move(onChanged), kStepFieldWidth);
    field->setObjectName(objectName);
    return field;
}

// Builds a heading with its help icon and hands both back through out, because _redraw sets their
// texts later. The help icon starts empty, and a title passed as an empty string is likewise
// filled by the first redraw.
QWidget *BasicSettingPage::_sectionTitle(SectionTitle &out, const QString &title)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(8);
    out.title = new QLabel(title);
    out.title->setObjectName(QStringLiteral("sectionTitle"));
    out.help = new ZelkHelpIcon(QString(), 15);
    layout->addWidget(out.title);
    layout->addWidget(out.help);
    layout->addStretch(1);
    return row;
}

QWidget *BasicSettingPage::_row(const QString &label, QWidget *field)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    auto *text = new QLabel(label);
    text->setFixedWidth(kIdLabelWidth);
    layout->addWidget(text);
    layout->addWidget(field);
    layout->addStretch(1);
    return row;
}

// Builds the row for one side and stores in out the widgets that _redraw has to reach. The button
// handlers capture side by value and go through the accessors below, so one set of coroutines
// serves both rows.
QWidget *BasicSettingPage::_travelRow(TravelSide side, TravelRowWidgets &out)
{
    const bool plus = side == TravelSide::Plus;
    const QString prefix = plus ? QStringLiteral("plusTravel") : QStringLiteral("minusTravel");
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    out.label = new QLabel(plus ? QStringLiteral("+ TRAVEL") : QStringLiteral("- TRAVEL"));
    out.label->setFixedWidth(kRowLabelWidth);
    layout->addWidget(out.label);
    // The button belongs to the page, so its handler can use this directly. The failure callback
    // may run after the page is gone and therefore carries a QPointer that it tests first.
    layout->addWidget(_button(prefix + QStringLiteral("Decrease"), QStringLiteral("-"), kStepButtonWidth, [this, side] {
        _launch(_changeTravel(side, false), _travelName(side), [p = QPointer(this), side] {
            if (p)
                p->_showReadError(_travelName(side));
        });
    }));
    // Stores the text as typed and sends nothing; stepOf interprets it when - or + is pressed, so
    // a half-typed number does no harm in between.
    out.step = _stepField(prefix + QStringLiteral("Step"), _travelStepText(side), [this, side](const QString &text) {
        (side == TravelSide::Plus ? _state._plusTravelStepText : _state._minusTravelStepText) = text;
    });
    out.step->setLabel((plus ? QStringLiteral("+ TRAVEL") : QStringLiteral("- TRAVEL")) + QStringLiteral(" step"));
    layout->addWidget(out.step);
    layout->addWidget(_button(prefix + QStringLiteral("Increase"), QStringLiteral("+"), kStepButtonWidth, [this, side] {
        _launch(_changeTravel(side, true), _travelName(side), [p = QPointer(this), side] {
            if (p)
                p->_showReadError(_travelName(side));
        });
    }));
    out.current = new QLabel;
    out.current->setObjectName(prefix + QStringLiteral("Current"));
    out.current->setMinimumWidth(130);
    layout->addWidget(out.current);
    // SET sends only this label and no value: the value already went to the servo with the presses
    // of - and +. The + row uses 6 and the - row 7, next to 4 for REVERSE, 5 for NEUTRAL and 8 for
    // BEEP.
    const int label = plus ? 6 : 7;
    layout->addWidget(_button(prefix + QStringLiteral("Set"), QStringLiteral("SET"), kSetButtonWidth,
                              [this, label] { _sendNow([this, label] { _ops.sendParamWriteLabel(label); }); }));
    layout->addWidget(_button(prefix + QStringLiteral("Reset"), QStringLiteral("RESET"), kResetButtonWidth, [this, side] {
        _launch(_resetTravel(side), _travelName(side) + QStringLiteral(" RESET"), [p = QPointer(this), side] {
            if (p)
                p->_showReadError(_travelName(side) + QStringLiteral(" RESET"));
        });
    }));
    layout->addStretch(1);
    return row;
}

void BasicSettingPage::_build()
{
    // Makes Qt paint the palette's Window colour behind the page; without it the black set below
    // would not be filled in and the parent's background could show through.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    // The rules select labels by object name, so renaming sectionTitle, productLine, versionLine
    // or modelLine elsewhere silently loses their style.
    setStyleSheet(QStringLiteral("QLabel { color: white; background: transparent; }"
                                 "QLabel#sectionTitle { font-weight: 700; }"
                                 "QLabel#productLine, QLabel#versionLine { color: rgba(255,255,255,200); }"
                                 "QLabel#modelLine { color: white; font-weight: 600; }"));

    auto *columns = new QHBoxLayout(this);
    columns->setContentsMargins(24, 8, 24, 8);
    columns->setSpacing(0);
    QWidget *left = _buildLeftColumn();
    left->setFixedWidth(kLeftColumnWidth);
    columns->addWidget(left, 0, Qt::AlignTop);
    columns->addWidget(new ZelkDivider(Qt::Vertical, 16));
    columns->addWidget(_buildRightColumn(), 1, Qt::AlignTop);
}

QWidget *BasicSettingPage::_buildLeftColumn()
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    // Current Servo ID: ID SCAN with the identity of the servo it found.
    layout->addWidget(new ZelkDivider);
    layout->addWidget(_sectionTitle(_currentIdTitle, QString()));
    {
        auto *row = new QWidget;
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(kSpacing);
        // A failed scan shows its message itself; the follow-up reads show none.
        _idScanButton = _button(QStringLiteral("idScanButton"), QStringLiteral("ID SCAN"), 110,
                                [this] { _launch(_scanId(), QStringLiteral("ID SCAN")); });
        rowLayout->addWidget(_idScanButton, 0, Qt::AlignTop);
        auto *identity = new QWidget;
        auto *lines = new QVBoxLayout(identity);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(0);
        QFont small = font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        _productLine = new QLabel;
        _productLine->setObjectName(QStringLiteral("productLine"));
        // The button and the gap leave this block about 260 - 110 - 10 = 140 pixels, which a long
        // model name can exceed, so this line is the one that shortens its text.
        _modelLine = new ElidedLabel;
        _modelLine->setObjectName(QStringLiteral("modelLine"));
        _versionLine = new QLabel;
        _versionLine->setObjectName(QStringLiteral("versionLine"));
        for (QLabel *line : {_productLine, _modelLine, _versionLine}) {
            line->setFont(small);
            lines->addWidget(line);
        }
        rowLayout->addWidget(identity, 1);
        layout->addWidget(row);
    }
    // Passes the new text together with the stored Sub ID, and the Sub ID field does the same the
    // other way round, so an edit of either field yields a complete address.
    _currentIdField = _idField(QStringLiteral("currentIdField"), _state._currentIdText, 50, [this](const QString &text) {
        _onCurrentIdEdited(text, _state._currentSubIdText);
    });
    _currentIdField->setLabel(QStringLiteral("Current ID"));
    layout->addWidget(_row(QStringLiteral("ID"), _currentIdField));
    _currentSubIdField = _idField(QStringLiteral("currentSubIdField"), _state._currentSubIdText, 4,
                                  [this](const QString &text) { _onCurrentIdEdited(_state._currentIdText, text); });
    _currentSubIdField->setLabel(QStringLiteral("Current Sub ID"));
    layout->addWidget(_row(QStringLiteral("Sub ID"), _currentSubIdField));

    // Target Servo ID: SET ID and IS THIS YOU.
    layout->addWidget(new ZelkDivider);
    layout->addWidget(_sectionTitle(_targetIdTitle, QString()));
    {
        auto *row = new QWidget;
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(kSpacing);
        // Called directly and not through _launch, because SET ID is a plain function that handles
        // a failing port itself.
        _setIdButton = _button(QStringLiteral("setIdButton"), QStringLiteral("SET ID"), 110, [this] { _sendServoIdSet(); });
        rowLayout->addWidget(_setIdButton);
        rowLayout->addWidget(_button(QStringLiteral("isThisYouButton"), QStringLiteral("IS THIS YOU"),
                                     kLeftColumnWidth - 110 - kSpacing, [this] {
                                         _launch(_sendIsThisYou(), QStringLiteral("IS THIS YOU"));
                                     }));
        layout->addWidget(row);
    }
    // Only stored: the target is read when SET ID or IS THIS YOU runs.
    _targetIdField = _idField(QStringLiteral("targetIdField"), _state._targetIdText, 50,
                              [this](const QString &text) { _state._targetIdText = text; });
    _targetIdField->setLabel(QStringLiteral("Target ID"));
    layout->addWidget(_row(QStringLiteral("ID"), _targetIdField));
    _targetSubIdField = _idField(QStringLiteral("targetSubIdField"), _state._targetSubIdText, 4,
                                 [this](const QString &text) { _state._targetSubIdText = text; });
    _targetSubIdField->setLabel(QStringLiteral("Target Sub ID"));
    layout->addWidget(_row(QStringLiteral("Sub ID"), _targetSubIdField));
    return column;
}

QWidget *BasicSettingPage::_buildRightColumn()
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    // Returns the row widget and hands its layout out through the reference, so the caller can add
    // the row first and fill it afterwards. The row has no parent until the caller's addWidget
    // takes it.
    auto newRow = [](QHBoxLayout *&rowLayout) {
        auto *row = new QWidget;
        rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(kSpacing);
        return row;
    };
    // Makes the handler for a SET button. The handler keeps its own copies of this and label,
    // because paramWrite is a local that no longer exists when a button is pressed.
    auto paramWrite = [this](int label) {
        return [this, label] { _sendNow([this, label] { _ops.sendParamWriteLabel(label); }); };
    };

    // REVERSE: the direction is sent at once and not read back.
    layout->addWidget(new ZelkDivider);
    layout->addWidget(_sectionTitle(_reverseTitle, QStringLiteral("REVERSE")));
    {
        QHBoxLayout *row = nullptr;
        layout->addWidget(newRow(row));
        // NORMAL sends 0 and REVERSE sends 1. Neither stores anything in _state, so the page does
        // not show which direction is in force.
        row->addWidget(_button(QStringLiteral("normalButton"), QStringLiteral("NORMAL"), 110, [this] {
            _sendNow([this] { _ops.sendSetCommand(order::Reverse, 0); });
        }));
        row->addWidget(_button(QStringLiteral("reverseButton"), QStringLiteral("REVERSE"), 110, [this] {
            _sendNow([this] { _ops.sendSetCommand(order::Reverse, 1); });
        }));
        row->addWidget(_button(QStringLiteral("reverseSetButton"), QStringLiteral("SET"), kSetButtonWidth, paramWrite(4)));
        row->addStretch(1);
    }

    // NEUTRAL, with the current value and AUTO TRAVEL in its title row.
    layout->addWidget(new ZelkDivider);
    {
        QWidget *title = _sectionTitle(_neutralTitle, QStringLiteral("NEUTRAL"));
        // The cast relies on _sectionTitle building its row with a QHBoxLayout; changing the
        // layout type there would break this line without a compiler error.
        auto *titleLayout = static_cast<QHBoxLayout *>(title->layout());
        _neutralCurrent = new QLabel;
        _neutralCurrent->setObjectName(QStringLiteral("neutralCurrent"));
        // The title row holds the title at 0, the help icon at 1 and a stretch at 2. Inserting the
        // gap at 2 and the value at 3 moves the stretch to 4, so the value stays beside the icon
        // and AUTO TRAVEL, added last, lands at the right edge. Another widget in _sectionTitle
        // would shift these positions.
        titleLayout->insertSpacing(2, 16);
        titleLayout->insertWidget(3, _neutralCurrent);
        _autoTravelButton = _button(QStringLiteral("autoTravelButton"), QStringLiteral("AUTO TRAVEL"), 140, [this] {
            _launch(_startAutoTravelWizard(), QStringLiteral("AUTO TRAVEL"));
        });
        titleLayout->addWidget(_autoTravelButton);
        layout->addWidget(title);
    }
    {
        QHBoxLayout *row = nullptr;
        layout->addWidget(newRow(row));
        // 100 + 10 pixels stand in for the label and gap that the travel rows begin with, so that
        // the step buttons of all three rows line up.
        row->addSpacing(kRowLabelWidth + kSpacing);
        // Shared by the - and + buttons, each of which keeps its own copy.
        auto neutralFailure = [p = QPointer(this)] {
            if (p)
                p->_showReadError(QStringLiteral("NEUTRAL"));
        };
        row->addWidget(_button(QStringLiteral("neutralDecrease"), QStringLiteral("-"), kStepButtonWidth,
                               [this, neutralFailure] { _launch(_changeNeutral(false), QStringLiteral("NEUTRAL"), neutralFailure); }));
        _neutralStepField = _stepField(QStringLiteral("neutralStep"), _state._neutralStepText,
                                       [this](const QString &text) { _state._neutralStepText = text; });
        _neutralStepField->setLabel(QStringLiteral("NEUTRAL step"));
        row->addWidget(_neutralStepField);
        row->addWidget(_button(QStringLiteral("neutralIncrease"), QStringLiteral("+"), kStepButtonWidth,
                               [this, neutralFailure] { _launch(_changeNeutral(true), QStringLiteral("NEUTRAL"), neutralFailure); }));
        row->addWidget(_button(QStringLiteral("neutralSet"), QStringLiteral("SET"), kSetButtonWidth, paramWrite(5)));
        row->addWidget(_button(QStringLiteral("neutralReset"), QStringLiteral("RESET"), kResetButtonWidth, [this] {
            _launch(_resetNeutral(), QStringLiteral("NEUTRAL RESET"), [p = QPointer(this)] {
                if (p)
                    p->_showReadError(QStringLiteral("NEUTRAL RESET"));
            });
        }));
        row->addStretch(1);
    }

    // TRAVEL ADJUST: one row per side.
    layout->addWidget(new ZelkDivider);
    layout->addWidget(_sectionTitle(_travelTitle, QStringLiteral("TRAVEL ADJUST")));
    layout->addWidget(_travelRow(TravelSide::Plus, _plusTravelRow));
    layout->addWidget(_travelRow(TravelSide::Minus, _minusTravelRow));

    // BEEP SOUND.
    layout->addWidget(new ZelkDivider);
    layout->addWidget(_sectionTitle(_beepTitle, QStringLiteral("BEEP SOUND")));
    {
        QHBoxLayout *row = nullptr;
        layout->addWidget(newRow(row));
        auto *label = new QLabel(QStringLiteral("BEEP"));
        label->setFixedWidth(kRowLabelWidth);
        row->addWidget(label);
        // Choosing an entry changes only the stored text; the servo learns of it when SET is
        // pressed.
        _beepBox = new ZelkSelectBox(_state._beepText, [this](const QString &chosen) {
            _state._beepText = chosen;
            _redraw();
        }, 180, _beepItems, QStringLiteral("---"));
        _beepBox->setObjectName(QStringLiteral("beepBox"));
        _beepBox->setLabel(QStringLiteral("BEEP"));
        row->addWidget(_beepBox);
        // No failure callback is given: a read without an answer shows as LOAD TIMEOUT in the box
        // itself.
        row->addWidget(_button(QStringLiteral("beepLoad"), QStringLiteral("LOAD"), kSetButtonWidth, [this] {
            _launch(_loadBeepSound(), QStringLiteral("BEEP LOAD"));
        }));
        row->addWidget(_button(QStringLiteral("beepSet"), QStringLiteral("SET"), kSetButtonWidth, [this] {
            _launch(_setBeepSound(), QStringLiteral("BEEP SOUND SET"), [p = QPointer(this)] {
                if (p)
                    p->_showReadError(QStringLiteral("BEEP SOUND SET"));
            });
        }));
        row->addStretch(1);
    }
    layout->addStretch(1);
    return column;
}

// Copies the state into the widgets without tracking what changed, so it can be called after any
// change and in any order. A widget added to the page needs its line here as well, or it keeps the
// text it was built with.
void BasicSettingPage::_redraw()
{
    const BasicSettingPageState &s = _state;
    auto section = [](SectionTitle &t, const QString &title, const QString &help) {
        t.title->setText(title);
        t.help->setMessage(help);
    };
    section(_currentIdTitle, _help(QStringLiteral("Current Servo ID"), QStringLiteral("現在のサーボID")),
            _help(QStringLiteral("ID/Sub ID of the servo currently selected for communication. Use ID SCAN to search for "
                                 "the connected servo."),
                  QStringLiteral("現在通信対象になっているサーボのID/Sub IDです。ID SCANで接続中のサーボを検索します。")));
    section(_targetIdTitle, _help(QStringLiteral("Target Servo ID"), QStringLiteral("変更先ID")),
            _help(QStringLiteral("Target ID/Sub ID for SET ID. IS THIS YOU assigns multiple servos on one control surface "
                                 "sequentially from Sub ID 1."),
                  QStringLiteral("SET IDで使用する変更先ID/Sub IDです。IS THIS YOUでは同一翼面の複数サーボをSub ID "
                                 "1から順番に一括割り当てします。")));
    section(_reverseTitle, QStringLiteral("REVERSE"),
            _help(QStringLiteral("Reverses the servo operating direction."), QStringLiteral("サーボの動作方向を反転します。")));
    section(_neutralTitle, QStringLiteral("NEUTRAL"),
            _help(QStringLiteral("Adjusts the servo center position."), QStringLiteral("サーボのセンター位置を調整します。")));
    section(_travelTitle, QStringLiteral("TRAVEL ADJUST"),
            _help(QStringLiteral("Adjusts the maximum travel independently in the positive and negative directions from "
                                 "center."),
                  QStringLiteral("センターから正方向/負方向それぞれの最大舵角を調整します。")));
    section(_beepTitle, QStringLiteral("BEEP SOUND"),
            _help(QStringLiteral("Enables or disables the servo motor beep sound."),
                  QStringLiteral("サーボモータから鳴るビープ音の有効・無効を切り替えます。")));

    _idScanButton->setLabel(s._scanning ? QStringLiteral("SCANNING...") : QStringLiteral("ID SCAN"));
    _productLine->setText(QStringLiteral("Product ") + BasicSettingPageState::_identityHex(s._scannedProductCode));
    _modelLine->setText(QStringLiteral("Model ") + BasicSettingPageState::_modelName(s._scannedProductCode));
    // The model line may be cut to fit, so the tooltip carries the whole text.
    _modelLine->setToolTip(_modelLine->text());
    _versionLine->setText(QStringLiteral("Version ") + BasicSettingPageState::_identityHex(s._scannedVersion));
    _currentIdField->update(s._currentIdText);
    _currentSubIdField->update(s._currentSubIdText);
    _targetIdField->update(s._targetIdText);
    _targetSubIdField->update(s._targetSubIdText);

    const QString current = _help(QStringLiteral("Current : "), QStringLiteral("現在値 : "));
    _neutralCurrent->setText(current + valueText(s._currentNeutral));
    _autoTravelButton->setLabel(_help(QStringLiteral("AUTO TRAVEL"), QStringLiteral("自動設定")));
    _neutralStepField->update(s._neutralStepText);
    _plusTravelRow.step->update(s._plusTravelStepText);
    _plusTravelRow.current->setText(current + valueText(s._currentPlusTravel));
    _minusTravelRow.step->update(s._minusTravelStepText);
    _minusTravelRow.current->setText(current + valueText(s._currentMinusTravel));
    // The text may be a marker such as LOAD TIMEOUT that is not among the items; it is handed over
    // as it stands.
    _beepBox->update(s._beepText, _beepItems, QStringLiteral("---"));
}

// ---------------------------------------------------------------- parameter rows

void BasicSettingPage::_sendNow(const std::function<void()> &send)
{
    // These sends are not awaited; a port the driver refuses is logged, the page shows nothing.
    try {
        // Runs straight from a button press, and Qt's event loop does not support exceptions
        // passing through it, so a throwing send has to be caught here.
        send();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("SET failed: ") + QString::fromLocal8Bit(e.what()));
    }
}

// Keeps the text exactly as typed, so the user can empty the field and type a new number. The
// address is worked out at once all the same: with the ID field empty and Sub ID 2, the ID counts
// as 1 and the hub gets 1 + 64 = 65.
void BasicSettingPage::_onCurrentIdEdited(const QString &idText, const QString &subIdText)
{
    _state._currentIdText = idText;
    _state._currentSubIdText = subIdText;
    _state._clearCurrentParameterDisplay();
    _redraw();
    // Comes last, so that whatever the hub does in response finds the new texts in place and the
    // old readings gone.
    _notifyCurrentServoAddressChanged();
}

void BasicSettingPage::_notifyCurrentServoAddressChanged()
{
    if (_ops._setSelectedServoAddress)
        _ops._setSelectedServoAddress(_state._currentServoAddress());
}

// Reads the servo's value, adds or subtracts the step, writes the result and shows it only once
// the servo has confirmed it. If any of these fails, the sequence stops with a message and the
// later steps are not carried out.
QCoro::Task<> BasicSettingPage::_changeNeutral(bool increase)
{
    // A press during a running change is dropped, not queued; otherwise two changes could start
    // from the same reading and one step would be lost.
    if (_state._neutralBusy)
        co_return;
    QPointer<BasicSettingPage> self(this);
    FlagGuard busy(this, &BasicSettingPageState::_neutralBusy);
    const std::optional<int> read = co_await _ops.readNeutral();
    if (!self)
        co_return;
    if (!read) {
        _showReadError(QStringLiteral("NEUTRAL"));
        co_return;
    }
    // The step applies to the servo's value, not to the one shown.
    const qint64 step = stepOf(_state._neutralStepText);
    // Worked out in 64 bits and then limited to the signed 16-bit range: 100 with step 4 goes to
    // 96 or 104, while 32766 plus 4 stops at 32767.
    const int value = int(std::clamp<qint64>(*read + (increase ? step : -step), -32768, 32767));
    co_await sleepFor(kBeforeSet);
    if (!self)
        co_return;
    // Without a confirmation, the calculated value is not stored, since the servo may still hold
    // the old one.
    const bool confirmed = co_await _ops.sendSetCommandAndWait(order::Neutral, value);
    if (!self)
        co_return;
    if (!confirmed) {
        _showReadError(QStringLiteral("NEUTRAL SET"));
        co_return;
    }
    _state._currentNeutral = value;
    _redraw();
    // Sent only after a confirmed value, here as in the other NEUTRAL and travel coroutines.
    _ops.sendA4Once();
}

// Writes 0 without reading first, because the result does not depend on the present value. It
// shares _neutralBusy with _changeNeutral, so a reset cannot slip in between that method's read
// and its write and then be overwritten.
QCoro::Task<> BasicSettingPage::_resetNeutral()
{
    if (_state._neutralBusy)
        co_return;
    QPointer<BasicSettingPage> self(this);
    FlagGuard busy(this, &BasicSettingPageState::_neutralBusy);
    const bool confirmed = co_await _ops.sendSetCommandAndWait(order::Neutral, 0);
    if (!self)
        co_return;
    if (!confirmed) {
        _showReadError(QStringLiteral("NEUTRAL RESET"));
        co_return;
    }
    _state._currentNeutral = 0;
    _redraw();
    _ops.sendA4Once();
}

// Each side has its own flag, so a change of + TRAVEL does not block one of - TRAVEL. The
// coroutines must hold the same flag through their guard that they test here.
bool &BasicSettingPage::_travelBusy(TravelSide side)
{
    return side == TravelSide::Plus ? _state._plusTravelBusy : _state._minusTravelBusy;
}

// Returns a reference into _state, so that callers can clear or set the shown value through it;
// the display follows with the next _redraw.
std::optional<int> &BasicSettingPage::_travelCurrent(TravelSide side)
{
    return side == TravelSide::Plus ? _state._currentPlusTravel : _state._currentMinusTravel;
}

const QString &BasicSettingPage::_travelStepText(TravelSide side) const
{
    return side == TravelSide::Plus ? _state._plusTravelStepText : _state._minusTravelStepText;
}

int BasicSettingPage::_travelOrder(TravelSide side)
{
    return side == TravelSide::Plus ? order::TravelPlus : order::TravelMinus;
}

// The names used in messages; they differ from the row labels, so a failure in the + TRAVEL row
// speaks of H-TRAVEL and one in the - TRAVEL row of L-TRAVEL.
QString BasicSettingPage::_travelName(TravelSide side)
{
    return side == TravelSide::Plus ? QStringLiteral("H-TRAVEL") : QStringLiteral("L-TRAVEL");
}

// Follows the same path as _changeNeutral, but the read returns text, which adds two outcomes
// before a value can be worked out: the servo may not support the parameter, or the answer may not
// be a number.
QCoro::Task<> BasicSettingPage::_changeTravel(TravelSide side, bool increase)
{
    if (_travelBusy(side))
        co_return;
    QPointer<BasicSettingPage> self(this);
    FlagGuard busy(this, side == TravelSide::Plus ? &BasicSettingPageState::_plusTravelBusy
                                                  : &BasicSettingPageState::_minusTravelBusy);
    const QString name = _travelName(side);
    const std::optional<QString> read = co_await _ops.readParameter(_travelOrder(side));
    if (!self)
        co_return;
    if (!read) {
        _showReadError(name);
        co_return;
    }
    // An unsupported parameter clears the shown value to "--" and is reported as such, not as a
    // failed read; nothing is written.
    if (*read == kUnsupported) {
        _travelCurrent(side).reset();
        _redraw();
        _showUnsupported(name);
        co_return;
    }
    const std::optional<int> current = BasicSettingPageState::_parseInteger(*read);
    // Without a number there is nothing to apply the step to, so the method ends before any write.
    if (!current)
        co_return;
    const qint64 step = stepOf(_travelStepText(side));
    // Travel has no negative values: 128 with step 4 goes to 124 or 132, 2 minus 4 stops at 0, and
    // the upper end is 65535.
    const int value = int(std::clamp<qint64>(*current + (increase ? step : -step), 0, 0xFFFF));
    co_await sleepFor(kBeforeSet);
    if (!self)
        co_return;
    const bool confirmed = co_await _ops.sendSetCommandAndWait(_travelOrder(side), value);
    if (!self)
        co_return;
    if (!confirmed) {
        _showReadError(name + QStringLiteral(" SET"));
        co_return;
    }
    _travelCurrent(side) = value;
    _redraw();
    _ops.sendA4Once();
}

// Sends the fixed value 128 without reading first. It tests and holds the same flag as
// _changeTravel for that side, so a step and a reset of one side cannot interleave.
QCoro::Task<> BasicSettingPage::_resetTravel(TravelSide side)
{
    if (_travelBusy(side))
        co_return;
    QPointer<BasicSettingPage> self(this);
    FlagGuard busy(this, side == TravelSide::Plus ? &BasicSettingPageState::_plusTravelBusy
                                                  : &BasicSettingPageState::_minusTravelBusy);
    const bool confirmed = co_await _ops.sendSetCommandAndWait(_travelOrder(side), kTravelResetValue);
    if (!self)
        co_return;
    if (!confirmed) {
        _showReadError(_travelName(side) + QStringLiteral(" RESET"));
        co_return;
    }
    _travelCurrent(side) = kTravelResetValue;
    _redraw();
    _ops.sendA4Once();
}

QCoro::Task<> BasicSettingPage::_loadBeepSound()
{
    // Keeps a load from starting while a SET is still waiting for its confirmation.
    if (_state._beepBusy)
        co_return;
    QPointer<BasicSettingPage> self(this);
    const std::optional<QString> read = co_await _ops.readParameter(order::BeepSound);
    if (!self)
        co_return;
    // A missing answer becomes a text in the box, so no message is needed. SET then does nothing
    // until ENABLE or DISABLE is chosen or loaded.
    _state._beepText = BasicSettingPageState::_beepDisplayValue(read.value_or(kLoadTimeout));
    _redraw();
}

QCoro::Task<> BasicSettingPage::_setBeepSound()
{
    if (_state._beepBusy)
        co_return;
    int value = 0;
    // Compares with the exact labels from _beepItems. LOAD TIMEOUT, Unsupported and "---" match
    // neither, so a marker is never sent as if it were a setting.
    if (_state._beepText == QStringLiteral("ENABLE"))
        value = 1;
    else if (_state._beepText != QStringLiteral("DISABLE"))
        co_return; // nothing chosen: no frame, no message
    QPointer<BasicSettingPage> self(this);
    FlagGuard busy(this, &BasicSettingPageState::_beepBusy);
    const bool confirmed = co_await _ops.sendSetCommandAndWait(order::BeepSound, value);
    if (!self)
        co_return;
    if (!confirmed) {
        _showReadError(QStringLiteral("BEEP SOUND SET"));
        co_return;
    }
    // Unlike the other rows, this SET sends the value and the write label in one go; the label
    // follows only when the value was confirmed.
    _ops.sendParamWriteLabel(8);
}

} // namespace zelk
