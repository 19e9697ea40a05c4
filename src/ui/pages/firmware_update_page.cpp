// FW UPDATE: the page itself (its controls, what it shows, what the window hands it); LOAD, the
// firmware choice and the update run are in the files beside it.
#include "pages/firmware_update_page.h"
#include "pages/firmware_update_page_parts.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"
#include "log.h"
#include "overlay_dialog.h"
#include "widgets/zelk_icon_button.h"
#include "widgets/zelk_icons.h"
#include "widgets/zelk_outline.h"
#include "widgets/zelk_outlined_column.h"
#include "widgets/zelk_label.h"
#include "pages/guarded_start.h"
#include "hub/home_page_state.h"

#include <QCheckBox>
#include <QPalette>
#include <QCoroFuture>
#include <QComboBox>
#include <QCoroSignal>
#include <QFileDialog>
#include <QFuture>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace zelk {

using namespace std::chrono_literals;
using namespace fwpage;

// ---------------------------------------------------------------- construction

InfoPage::InfoPage(FirmwareUpdateOps ops, QWidget *parent) : TabPage(parent), _ops(std::move(ops))
{
    setObjectName(QStringLiteral("firmwareUpdatePage"));
    // Off unless the user left it on; only where the page can keep settings at all.
    _state.keepSettings = _ops.startFirmwareUpdateKeepingSettings && _ops.recallKeepSettings && _ops.recallKeepSettings();
    // The controls are built without their texts. Those arrive with the first hubViewChanged,
    // which ends in _retranslate and _redraw.
    _build();
}

InfoPage::~InfoPage() = default;

// Builds the controls once, from top to bottom: heading, target servo panel, firmware file panel,
// keep-settings box, progress bar, status text and update button. _retranslate and _redraw use
// these pointers without null checks, so each control has to be created here even if it stays
// hidden.
void InfoPage::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport. As the horizontal bar is off, text that can
    // grow long has to wrap, as the two status labels do.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    outer->addWidget(scroll);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("firmwareUpdateContent"));
    // The selector names this one widget, so the black background does not become a style rule for
    // the controls inside it.
    content->setStyleSheet(QStringLiteral("#firmwareUpdateContent { background: black; }"));
    scroll->setWidget(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(40, 12, 40, 12);
    column->setSpacing(10);

    _heading = makeLabel(20, true, 1.0);
    column->addWidget(_heading);

    // The order decides the panel: entries 0 to 3 go to the target servo, 4 and up to the firmware
    // file. The English text is also the key for _row() and the object name of the value label, so
    // renaming an entry means changing the lookups in _redraw as well.
    _rows = {
        {"Servo ID", "サーボID"},
        {"Sub ID", "Sub ID"},
        {"Current Product", "現在のProduct"},
        {"Current Version", "現在のVersion"},
        {"File", "ファイル"},
        {"New Product", "更新後Product"},
        {"New Version", "更新後Version"},
        {"Image Size", "イメージサイズ"},
        {"CRC32", "CRC32"},
        {"Binary Blocks", "バイナリブロック数"},
    };
    // Adds the rows from up to but not including to as a grid of label and value. The widgets are
    // stored in _rows, where _retranslate and _redraw find them again.
    const auto addRows = [this](QVBoxLayout *into, int from, int to) {
        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(3);
        // Each panel has its own grid; the same minimum width for the label column keeps the
        // values of both panels in line.
        grid->setColumnMinimumWidth(0, kLabelColumnWidth);
        grid->setColumnStretch(1, 1);
        for (int i = from; i < to; ++i) {
            Row &row = _rows[i];
            row.label = makeLabel(13, false, 0.7);
            row.value = makeLabel(13, false, 1.0);
            row.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            row.value->setObjectName(QString::fromUtf8(row.english));
            row.label->setBuddy(row.value);
            // The grid starts at row 0 in each panel, hence i - from: File has index 4 in _rows
            // and lands in row 4 - 4 = 0 of the second grid.
            grid->addWidget(row.label, i - from, 0);
            grid->addWidget(row.value, i - from, 1);
        }
        into->addLayout(grid);
    };

    // Target servo.
    auto *target = new ZelkOutlinedColumn(QMargins(18, 12, 18, 12), 6);
    _targetTitle = makeLabel(15, true, 1.0);
    target->column()->addWidget(_targetTitle);
    addRows(target->column(), 0, 4);
    // The label is empty for now. _retranslate fills the buttons whose text depends on the
    // language alone, _redraw the online and update buttons, whose text also follows the state.
    _loadButton = new ZelkIconButton(ZelkIcon::Download, QString());
    _loadButton->setObjectName(QStringLiteral("loadIdentityButton"));
    // With this as the context object, the connection ends with the page, so the lambda cannot run
    // on a destroyed one.
    connect(_loadButton, &QAbstractButton::clicked, this,
            [this] { _launch(_loadServoIdentityPressed(), QStringLiteral("LOAD Version / Product")); });
    target->column()->addWidget(_loadButton, 0, Qt::AlignRight);
    column->addWidget(target);

    // Firmware file.
    auto *file = new ZelkOutlinedColumn(QMargins(18, 12, 18, 12), 6);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    _fileTitle = makeLabel(15, true, 1.0);
    titleRow->addWidget(_fileTitle);
    titleRow->addStretch(1);
    _onlineButton = new ZelkIconButton(ZelkIcon::Cloud, QString());
    _onlineButton->setObjectName(QStringLiteral("onlineFirmwareButton"));
    connect(_onlineButton, &QAbstractButton::clicked, this,
            [this] { _launch(_selectOnlineFirmware(), QStringLiteral("Online FW")); });
    titleRow->addWidget(_onlineButton);
    _localButton = new ZelkIconButton(ZelkIcon::Folder, QString());
    _localButton->setObjectName(QStringLiteral("localFirmwareButton"));
    connect(_localButton, &QAbstractButton::clicked, this, [this] { _launch(_selectHex(), QStringLiteral("Local FW")); });
    titleRow->addWidget(_localButton);
    file->column()->addLayout(titleRow);
    _onlineStatusLabel = makeLabel(12, false, 0.75);
    _onlineStatusLabel->setWordWrap(true);
    _onlineStatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    file->column()->addWidget(_onlineStatusLabel);
    // The upper end is the size of the list, so an entry appended to _rows shows up in this panel
    // without a change here.
    addRows(file->column(), 4, int(_rows.size()));
    column->addWidget(file);

    _keepSettingsBox = new QCheckBox;
    _keepSettingsBox->setObjectName(QStringLiteral("keepSettingsBox"));
    _keepSettingsBox->setStyleSheet(QStringLiteral("QCheckBox { color: white; font-size: 13px; }"
                                                   "QCheckBox:disabled { color: rgba(255, 255, 255, 110); }"));
    {
        // The style draws the box's edge a shade darker than the window, which on black leaves an
        // unticked box all but invisible: its edge follows the outline colour instead.
        QPalette pal = _keepSettingsBox->palette();
        pal.setColor(QPalette::Window, pal.color(QPalette::Mid).lighter(140));
        _keepSettingsBox->setPalette(pal);
    }
    // Without the function for an update that keeps settings, the box is hidden but still exists,
    // because _retranslate and _redraw write to it in any case.
    _keepSettingsBox->setVisible(static_cast<bool>(_ops.startFirmwareUpdateKeepingSettings));
    // A change that only repeats the state is ignored, so the choice is stored when the user
    // alters it and not when the box is brought in line with the state.
    connect(_keepSettingsBox, &QCheckBox::toggled, this, [this](bool on) {
        if (on == _state.keepSettings)
            return;
        _state.keepSettings = on;
        if (_ops.storeKeepSettings)
            _ops.storeKeepSettings(on);
    });
    column->addWidget(_keepSettingsBox);

    _progressBar = new QProgressBar;
    // The progress runs from 0 to 1 in the state and is shown in thousandths, so the bar can move
    // in steps of 0.1 percent.
    _progressBar->setRange(0, 1000);
    _progressBar->setTextVisible(false);
    _progressBar->setFixedHeight(6);
    _progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #2e3a2e; border: none; border-radius: 3px; }"
        "QProgressBar::chunk { background: #a6d3a0; border-radius: 3px; }"));
    column->addSpacing(4);
    column->addWidget(_progressBar);

    _statusLabel = makeLabel(13, false, 0.9);
    _statusLabel->setObjectName(QStringLiteral("firmwareStatus"));
    _statusLabel->setWordWrap(true);
    _statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Room for two lines is reserved, so the button below does not jump when a status wraps from
    // one line to two. With a line spacing of 16 pixels this gives 2 * 16 + 4 = 36.
    _statusLabel->setMinimumHeight(2 * _statusLabel->fontMetrics().lineSpacing() + 4);
    column->addWidget(_statusLabel);

    _updateButton = new ZelkIconButton(ZelkIcon::Update, QString(), ZelkIconButton::Style::Filled);
    _updateButton->setObjectName(QStringLiteral("firmwareUpdateButton"));
    _updateButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_updateButton, &QAbstractButton::clicked, this,
            [this] { _launch(_firmwareUpdatePressed(), QStringLiteral("Firmware Update")); });
    column->addWidget(_updateButton);
    // The stretch takes the spare height, which keeps the controls together at the top of a tall
    // window.
    column->addStretch(1);
}

// ---------------------------------------------------------------- formats

QString InfoPage::_hex16(qint64 value)
{
    // Only the low 16 bits are shown, padded to four digits: 0x1A2 gives 0x01A2 and 0x12345 gives
    // 0x2345. The mask also keeps a negative value from printing a minus sign: -1 gives 0xFFFF.
    // toUpper applies to the digits alone, so the x of the prefix stays small.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

QString InfoPage::_hex32(quint32 value)
{
    // Always eight digits, so leading zeros of a checksum are kept: 0xBEEF gives 0x0000BEEF.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

QString InfoPage::_productLabel(int code)
{
    // A code without a model name in the catalog is shown as the bare number, so an unknown
    // product still has a label.
    if (const auto model = servoModelName(code))
        return _hex16(code) + QStringLiteral(" / ") + *model;
    return _hex16(code);
}

// ---------------------------------------------------------------- inputs from the window

void InfoPage::hubViewChanged(const HubView &previous, bool first)
{
    // One of three cases applies: first view, other servo or connection, other language. They are
    // tested in that order, so a servo change that comes together with a language change is
    // handled as a servo change. The kept-settings outcome and the repaint follow in each case.
    const HubView &view = hubView();
    if (first) {
        _setStatus("Select a HEX file, then LOAD current Product / Version.",
                   "HEXファイルを選択し、現在のProduct / VersionをLOADしてください。");
        // Back on the tab while the connection lasts: the servo is as LOAD last found it.
        if (view.isConnected && _recallIdentity()) {
            // A recalled record with only one of the two values takes neither branch: the value is
            // shown, but the first prompt stays and no search starts. With both, the firmware list
            // is fetched again, because the record does not hold it.
            if (_state.bootLoaderWaiting)
                _setBootLoaderStatus();
            else if (_state.identityLoaded)
                _launch(_refreshRemoteFirmwareList(*_state.currentProduct), QStringLiteral("Online FW search"));
        }
    } else if (previous.selectedServoAddress != view.selectedServoAddress || previous.isConnected != view.isConnected) {
        // Another servo, or none: what was read belongs to the old one. The chosen image stays.
        ++_servoGeneration;
        ++_searchGeneration;
        _clearIdentity();
        // Cleared here rather than left to the outdated search, since _redraw keeps the buttons
        // disabled as long as this is set.
        _state.searching = false;
        _state.remoteFirmware.clear();
        _state.onlineStatus.reset();
        // While an operation is running, the status line belongs to it and is not overwritten with
        // the prompt.
        if (!_state.busy)
            _setStatus("Load current Product / Version before updating.",
                       "更新前に現在のProduct / VersionをLOADしてください。");
    } else if (previous.isJapanese != view.isJapanese && !_state.busy) {
        // The stored texts are in the old language; idle, the page starts over with its first prompt,
        // or says again that the servo waits in its boot loader.
        if (_state.bootLoaderWaiting)
            _setBootLoaderStatus();
        else
            _setStatus("Select a HEX file, then LOAD current Product / Version.",
                       "HEXファイルを選択し、現在のProduct / VersionをLOADしてください。");
    }
    // This comes after the cases above, so the outcome replaces the prompt they have just set.
    // While the page is busy the outcome is not taken, and a later view change asks for it again.
    if (!_state.busy && _ops.takeKeepSettingsOutcome) {
        // An update with the settings kept ended while this page was not there to follow it: say how
        // it ended, above all where the saved settings are when they could not be written back.
        if (const auto outcome = _ops.takeKeepSettingsOutcome()) {
            // The message goes both to the status line and to a message box, so it can still be
            // read and copied after the box is closed.
            _state.status = outcome->message;
            _state.progress = outcome->success ? 1.0 : 0.0;
            _showMessage(outcome->message, outcome->success
                                               ? _help(QStringLiteral("Update Complete"), QStringLiteral("更新完了"))
                                               : _help(QStringLiteral("Update Failed"), QStringLiteral("更新失敗")));
        }
    }
    // Both run last, when the state is settled: _retranslate for the fixed texts, _redraw for the
    // ones that depend on the state.
    _retranslate();
    _redraw();
}

// ---------------------------------------------------------------- small pieces

void InfoPage::_launch(QCoro::Task<> task, const QString &what)
{
    // A QCoro task can be moved but not copied, so it is handed on with std::move; the caller does
    // not wait for it.
    startGuarded(std::move(task), what);
}

// The language is chosen now and only the resulting text is kept. That is why a language change
// has to set a new status, and why a caller needs _redraw before the label shows it.
void InfoPage::_setStatus(const char *english, const char *japanese)
{
    _state.status = _help(QString::fromUtf8(english), QString::fromUtf8(japanese));
}

// Finds a row by its English text, whatever language is on show, and returns null for an unknown
// one. The pointer leads into _rows and is good only as long as that list is not resized.
InfoPage::Row *InfoPage::_row(const QString &english)
{
    for (Row &row : _rows)
        if (QString::fromUtf8(row.english) == english)
            return &row;
    return nullptr;
}

const InfoPage::Row *InfoPage::_row(const QString &english) const
{
    // The other overload only reads _rows, so casting the const away changes nothing, and the
    // result is const again for the caller.
    return const_cast<InfoPage *>(this)->_row(english);
}

// Returns the text as displayed, not the value in the state: --- for a value not known, and an
// empty string for a label that does not exist.
QString InfoPage::rowValue(const QString &englishLabel) const
{
    const Row *row = _row(englishLabel);
    return row && row->value ? row->value->text() : QString();
}

void InfoPage::_retranslate()
{
    const QString heading = _help(QStringLiteral("Firmware Update"), QStringLiteral("ファームウェア更新"));
    _heading->setText(heading);
    _targetTitle->setText(_help(QStringLiteral("Target Servo"), QStringLiteral("対象サーボ")));
    _fileTitle->setText(_help(QStringLiteral("Firmware File"), QStringLiteral("ファームウェアファイル")));
    for (Row &row : _rows) {
        // Only the visible label is translated. row.english stays as it is, because it is the
        // lookup key.
        const QString label = _help(QString::fromUtf8(row.english), QString::fromUtf8(row.japanese));
        row.label->setText(label);
        describeValueByRow(row.value, label);
    }
    _loadButton->setLabel(_help(QStringLiteral("LOAD Version / Product"), QStringLiteral("Version / ProductをLOAD")));
    _localButton->setLabel(_help(QStringLiteral("Local FW"), QStringLiteral("ローカルFW")));
    const QString keep = _help(QStringLiteral("Keep the servo's settings (ID/Sub ID included)"),
                               QStringLiteral("サーボの設定を保持する (ID/Sub IDを含む)"));
    _keepSettingsBox->setText(keep);
    _keepSettingsBox->setAccessibleName(keep);
    _keepSettingsBox->setToolTip(_help(QStringLiteral("The settings are saved to a file before the update and written "
                                                      "back after it."),
                                       QStringLiteral("設定は更新前にファイルへ保存され、更新後に書き戻されます。")));
    _progressBar->setAccessibleName(heading);
}

// Copies the state to the controls and changes nothing in it, so it can be called after any change
// and more than once. A new state field that should be visible has to be written here.
void InfoPage::_redraw()
{
    const QString none = QStringLiteral("---");
    const int address = hubView().selectedServoAddress;
    _row(QStringLiteral("Servo ID"))->value->setText(QString::number(_mainId(address)));
    _row(QStringLiteral("Sub ID"))->value->setText(QString::number(_subIdDisplay(address)));
    // A waiting boot loader goes before the codes: after LOAD finds one, both codes are empty and
    // would only show ---.
    if (_state.bootLoaderWaiting) {
        _row(QStringLiteral("Current Product"))->value->setText(_bootLoaderProductText());
        _row(QStringLiteral("Current Version"))->value->setText(_bootLoaderVersionText());
    } else {
        _row(QStringLiteral("Current Product"))->value->setText(_state.currentProduct ? _hex16(*_state.currentProduct) : none);
        _row(QStringLiteral("Current Version"))->value->setText(_state.currentVersion ? _hex16(*_state.currentVersion) : none);
    }

    // The six file rows depend on the image alone, so they stay filled when the servo changes or a
    // new LOAD clears the identity.
    const std::optional<FirmwareImage> &image = _state.image;
    _row(QStringLiteral("File"))->value->setText(image ? image->fileName() : none);
    _row(QStringLiteral("New Product"))->value->setText(image ? _hex16(image->productCode()) : none);
    _row(QStringLiteral("New Version"))->value->setText(image ? _hex16(image->version()) : none);
    _row(QStringLiteral("Image Size"))->value->setText(image ? QStringLiteral("%1 bytes").arg(image->size()) : none);
    _row(QStringLiteral("CRC32"))->value->setText(image ? _hex32(image->crc32()) : none);
    _row(QStringLiteral("Binary Blocks"))->value->setText(image ? QString::number(image->blockCount()) : none);

    // LOAD, the file buttons, the update and the keep-settings box are all locked during an
    // operation or a search, so none of them can be started on top of it.
    const bool idle = !_state.busy && !_state.searching;
    _loadButton->setEnabled(idle);
    _localButton->setEnabled(idle);
    _onlineButton->setSpinning(_state.searching);
    _onlineButton->setLabel(_state.searching
                                ? _help(QStringLiteral("Searching..."), QStringLiteral("検索中..."))
                                : _help(QStringLiteral("Online FW (%1)"), QStringLiteral("オンラインFW (%1)"))
                                      .arg(_state.remoteFirmware.size()));
    // An empty list normally disables the button. With a boot loader waiting it stays usable,
    // because LOAD returns in that case before it asks for the list.
    _onlineButton->setEnabled(idle && (!_state.remoteFirmware.isEmpty() || _state.bootLoaderWaiting));

    // Without a search message the label is hidden and takes no room in the panel.
    _onlineStatusLabel->setVisible(_state.onlineStatus.has_value());
    _onlineStatusLabel->setText(_state.onlineStatus.value_or(QString()));

    // NaN, infinite and negative values become 0, and values above 1 become 1, so the bar stays
    // within its range. For example 0.4567 gives 457, and 1.7 gives 1000.
    const double progress = std::isfinite(_state.progress) && _state.progress > 0 ? std::min(_state.progress, 1.0) : 0.0;
    _progressBar->setValue(int(std::lround(progress * 1000)));
    _statusLabel->setText(_state.status);

    _updateButton->setLabel(_state.busy ? _help(QStringLiteral("UPDATING..."), QStringLiteral("更新中..."))
                                        : _help(QStringLiteral("Firmware Update"), QStringLiteral("ファームウェア更新")));
    // An update needs an image and a servo that is either fully identified or waiting in its boot
    // loader. A servo with only its version read leaves the button disabled.
    _updateButton->setEnabled(idle && (_state.identityLoaded || _state.bootLoaderWaiting) && _state.image.has_value());
    {
        // setChecked emits toggled when the tick changes. Blocking the signal keeps a repaint from
        // looking like a click by the user.
        const QSignalBlocker quiet(_keepSettingsBox);
        _keepSettingsBox->setChecked(_state.keepSettings);
    }
    // A boot loader cannot tell the settings: there is nothing to keep.
    _keepSettingsBox->setEnabled(idle);
}

} // namespace zelk
