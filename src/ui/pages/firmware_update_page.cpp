#include "pages/firmware_update_page.h"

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

namespace {

constexpr auto kReReadDelay = 100ms;
constexpr int kLabelColumnWidth = 170;
constexpr int kDialogTextWidth = 460;
constexpr QRgb kWarningRed = 0xFFFF5252;
constexpr QRgb kWarningAmber = 0xFFFFC107;
const char kKeepSettingsKey[] = "firmwareUpdate/keepSettings";

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

std::optional<int> integerOf(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    if (!ok || value < 0 || value > 0xFFFF)
        return std::nullopt;
    return int(value);
}

// One row of the "Select Online Firmware" list: a cloud, the entry's version and file, its directory.
class OnlineFirmwareRow : public QAbstractButton
{
public:
    OnlineFirmwareRow(const RemoteFirmwareEntry &entry, QWidget *parent = nullptr)
        : QAbstractButton(parent), _subtitle(entry.directoryName)
    {
        setText(entry.displayVersion());
        setAccessibleName(text());
        setAccessibleDescription(_subtitle);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_Hover);
        setFixedHeight(52);
        setMinimumWidth(kDialogTextWidth);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown())
            p.fillRect(rect(), QColor::fromRgba(ZelkIconButton::kHoverFill));
        paintZelkIcon(p, ZelkIcon::Cloud, QRectF(10, (height() - 22) / 2.0, 22, 22), Qt::white);
        QFont title = font();
        title.setPixelSize(14);
        title.setWeight(QFont::Medium);
        p.setFont(title);
        p.setPen(Qt::white);
        p.drawText(QRectF(44, 6, width() - 52, 22), Qt::AlignLeft | Qt::AlignVCenter, text());
        QFont small = font();
        small.setPixelSize(12);
        p.setFont(small);
        p.setPen(QColor(255, 255, 255, 150));
        p.drawText(QRectF(44, 27, width() - 52, 18), Qt::AlignLeft | Qt::AlignVCenter, _subtitle);
        if (hasFocus())
            ZelkOutline::paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1));
    }

private:
    QString _subtitle;
};

QWidget *thinLine(QWidget *parent = nullptr)
{
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(kZelkOutlineColor));
    line->setPalette(pal);
    return line;
}

} // namespace

// ---------------------------------------------------------------- system defaults

FirmwareUpdateOps FirmwareUpdateOps::withSystemDefaults()
{
    FirmwareUpdateOps ops;
    ops.findForProduct = [](int productCode) { return FirmwareCatalog::findForProduct(productCode); };
    ops.download = [](RemoteFirmwareEntry entry) { return FirmwareCatalog::download(std::move(entry)); };
    ops.chooseHexFile = chooseHexFileWithSystemDialog;
    ops.readHexFile = readHexFileInBackground;
    ops.recallKeepSettings = [] { return QSettings().value(QLatin1String(kKeepSettingsKey), false).toBool(); };
    ops.storeKeepSettings = [](bool on) { QSettings().setValue(QLatin1String(kKeepSettingsKey), on); };
    return ops;
}

QCoro::Task<std::optional<QString>> chooseHexFileWithSystemDialog(QWidget *parent)
{
    // Parented to the window, which outlives the page's wait for the answer.
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("HEX (*.hex)"));
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> urls = dialog->selectedUrls();
    dialog->deleteLater();
    if (result != QDialog::Accepted || urls.size() != 1 || !urls.first().isLocalFile())
        co_return std::nullopt;
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

QCoro::Task<FirmwareImage> readHexFileInBackground(QString path)
{
    // The parse reads and checks every record; on a worker thread the window keeps painting.
    struct Outcome
    {
        std::optional<FirmwareImage> image;
        QString error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, outcome, path] {
        try {
            outcome->image = FirmwareImage::fromHexFile(path);
        } catch (const std::exception &e) {
            outcome->error = errorText(e);
        } catch (...) {
            outcome->error = QStringLiteral("unknown error");
        }
        promise->finish();
    });
    co_await qCoro(done).waitForFinished();
    if (!outcome->image)
        throw std::runtime_error(outcome->error.toStdString());
    co_return std::move(*outcome->image);
}

// ---------------------------------------------------------------- busy guard

// Sets busy for one operation and clears it on every way out (early with release()).
class InfoPage::BusyGuard
{
public:
    explicit BusyGuard(InfoPage *page) : _page(page) { page->_state.busy = true; }
    ~BusyGuard() { release(); }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

    void release()
    {
        if (_released)
            return;
        _released = true;
        if (_page) {
            _page->_state.busy = false;
            _page->_redraw();
        }
    }

private:
    QPointer<InfoPage> _page;
    bool _released = false;
};

// ---------------------------------------------------------------- construction

InfoPage::InfoPage(FirmwareUpdateOps ops, QWidget *parent) : TabPage(parent), _ops(std::move(ops))
{
    setObjectName(QStringLiteral("firmwareUpdatePage"));
    // Off unless the user left it on; only where the page can keep settings at all.
    _state.keepSettings = _ops.startFirmwareUpdateKeepingSettings && _ops.recallKeepSettings && _ops.recallKeepSettings();
    _build();
}

InfoPage::~InfoPage() = default;

void InfoPage::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    outer->addWidget(scroll);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("firmwareUpdateContent"));
    content->setStyleSheet(QStringLiteral("#firmwareUpdateContent { background: black; }"));
    scroll->setWidget(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(40, 12, 40, 12);
    column->setSpacing(10);

    _heading = makeLabel(20, true, 1.0);
    column->addWidget(_heading);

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
    const auto addRows = [this](QVBoxLayout *into, int from, int to) {
        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(3);
        grid->setColumnMinimumWidth(0, kLabelColumnWidth);
        grid->setColumnStretch(1, 1);
        for (int i = from; i < to; ++i) {
            Row &row = _rows[i];
            row.label = makeLabel(13, false, 0.7);
            row.value = makeLabel(13, false, 1.0);
            row.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            row.value->setObjectName(QString::fromUtf8(row.english));
            row.label->setBuddy(row.value);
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
    _loadButton = new ZelkIconButton(ZelkIcon::Download, QString());
    _loadButton->setObjectName(QStringLiteral("loadIdentityButton"));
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
    _keepSettingsBox->setVisible(static_cast<bool>(_ops.startFirmwareUpdateKeepingSettings));
    connect(_keepSettingsBox, &QCheckBox::toggled, this, [this](bool on) {
        if (on == _state.keepSettings)
            return;
        _state.keepSettings = on;
        if (_ops.storeKeepSettings)
            _ops.storeKeepSettings(on);
    });
    column->addWidget(_keepSettingsBox);

    _progressBar = new QProgressBar;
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
    _statusLabel->setMinimumHeight(2 * _statusLabel->fontMetrics().lineSpacing() + 4);
    column->addWidget(_statusLabel);

    _updateButton = new ZelkIconButton(ZelkIcon::Update, QString(), ZelkIconButton::Style::Filled);
    _updateButton->setObjectName(QStringLiteral("firmwareUpdateButton"));
    _updateButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_updateButton, &QAbstractButton::clicked, this,
            [this] { _launch(_firmwareUpdatePressed(), QStringLiteral("Firmware Update")); });
    column->addWidget(_updateButton);
    column->addStretch(1);
}

// ---------------------------------------------------------------- formats

QString InfoPage::_hex16(qint64 value)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

QString InfoPage::_hex32(quint32 value)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

QString InfoPage::_productLabel(int code)
{
    if (const auto model = servoModelName(code))
        return _hex16(code) + QStringLiteral(" / ") + *model;
    return _hex16(code);
}

// ---------------------------------------------------------------- inputs from the window

void InfoPage::hubViewChanged(const HubView &previous, bool first)
{
    const HubView &view = hubView();
    if (first) {
        _setStatus("Select a HEX file, then LOAD current Product / Version.",
                   "HEXファイルを選択し、現在のProduct / VersionをLOADしてください。");
        // Back on the tab while the connection lasts: the servo is as LOAD last found it.
        if (view.isConnected && _recallIdentity()) {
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
        _state.searching = false;
        _state.remoteFirmware.clear();
        _state.onlineStatus.reset();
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
    if (!_state.busy && _ops.takeKeepSettingsOutcome) {
        // An update with the settings kept ended while this page was not there to follow it: say how
        // it ended, above all where the saved settings are when they could not be written back.
        if (const auto outcome = _ops.takeKeepSettingsOutcome()) {
            _state.status = outcome->message;
            _state.progress = outcome->success ? 1.0 : 0.0;
            _showMessage(outcome->message, outcome->success
                                               ? _help(QStringLiteral("Update Complete"), QStringLiteral("更新完了"))
                                               : _help(QStringLiteral("Update Failed"), QStringLiteral("更新失敗")));
        }
    }
    _retranslate();
    _redraw();
}

// ---------------------------------------------------------------- LOAD

QCoro::Task<> InfoPage::_loadServoIdentityPressed()
{
    if (_state.busy)
        co_return;
    if (!hubView().isConnected) {
        _showMessage(_help(QStringLiteral("ZELK is not connected."), QStringLiteral("ZELKが接続されていません。")));
        co_return;
    }
    QPointer<InfoPage> self(this);
    BusyGuard busy(this);
    ++_searchGeneration; // a search still running belongs to the previous LOAD
    _state.searching = false;
    _clearIdentity();
    _state.remoteFirmware.clear();
    _state.onlineStatus.reset();
    _state.progress = 0;
    _setStatus("Loading current Product / Version...", "現在のProduct / Versionを読み込んでいます...");
    _redraw();

    const int servo = _servoGeneration;
    const bool loaded = co_await _readServoIdentity();
    if (!self)
        co_return;
    if (!loaded && servo == _servoGeneration && !_state.currentProduct && !_state.currentVersion
        && _ops.findWaitingBootLoader) {
        // No application answered at 250 kbps. A servo whose update was cut off waits in its boot
        // loader at 500 kbps: one question there before LOAD gives up.
        bool waiting = false;
        try {
            waiting = co_await _ops.findWaitingBootLoader();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("FW UPDATE boot loader query failed: ") + errorText(e));
        }
        if (!self)
            co_return;
        if (waiting && servo == _servoGeneration) {
            _state.bootLoaderWaiting = true;
            _rememberIdentity();
            _setBootLoaderStatus();
            busy.release();
            co_return;
        }
    }
    busy.release();
    if (!loaded) {
        if (servo != _servoGeneration)
            _setStatus("Load current Product / Version before updating.",
                       "更新前に現在のProduct / VersionをLOADしてください。");
        else
            _setStatus("LOAD TIMEOUT: Version or Product could not be read.",
                       "LOADタイムアウト: VersionまたはProductを読み取れませんでした。");
        _redraw();
        co_return;
    }
    co_await _refreshRemoteFirmwareList(*_state.currentProduct);
}

QCoro::Task<bool> InfoPage::_readServoIdentity()
{
    QPointer<InfoPage> self(this);
    const int servo = _servoGeneration;
    std::optional<QString> versionText;
    std::optional<QString> productText;
    try {
        versionText = co_await _ops.readParameter(order::Version);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("FW UPDATE version read failed: ") + errorText(e));
    }
    if (!self)
        co_return false;
    try {
        productText = co_await _ops.readParameter(order::Product);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("FW UPDATE product read failed: ") + errorText(e));
    }
    if (!self)
        co_return false;
    // Answers from a servo that is no longer the selected one are not this servo's identity.
    if (servo != _servoGeneration)
        co_return false;
    _state.currentVersion = integerOf(versionText);
    _state.currentProduct = integerOf(productText);
    _state.identityLoaded = _state.currentVersion.has_value() && _state.currentProduct.has_value();
    _state.bootLoaderWaiting = false;
    _rememberIdentity();
    _redraw();
    co_return _state.identityLoaded;
}

// ---------------------------------------------------------------- online search

QCoro::Task<> InfoPage::_refreshRemoteFirmwareList(int product)
{
    QPointer<InfoPage> self(this);
    const int search = ++_searchGeneration;
    _state.searching = true;
    _state.remoteFirmware.clear();
    _state.onlineStatus.reset();
    const QString label = _productLabel(product);
    if (_state.bootLoaderWaiting)
        _state.status = _help(QStringLiteral("Searching the online firmware catalog for %1...").arg(label),
                              QStringLiteral("%1 のオンラインFWを検索しています...").arg(label));
    else
        _state.status = _help(QStringLiteral("Product %1 loaded. Searching the online firmware catalog...").arg(label),
                              QStringLiteral("Product %1 を取得しました。オンラインFWを検索しています...").arg(label));
    _redraw();

    QList<RemoteFirmwareEntry> found;
    std::optional<QString> error;
    try {
        found = co_await _ops.findForProduct(product);
    } catch (const std::exception &e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    // Only the newest search for the servo still shown may answer; a newer one owns `searching`.
    if (!self || search != _searchGeneration)
        co_return;
    _state.searching = false;
    // The answer is for the servo's own product, or for the one the user chose for its boot loader.
    const bool forServo = _state.identityLoaded && _state.currentProduct == product;
    const bool forBootLoader = _state.bootLoaderWaiting && _state.chosenProduct == product;
    if (!forServo && !forBootLoader) {
        _redraw();
        co_return;
    }
    if (forBootLoader && !error && !found.isEmpty()) {
        _state.remoteFirmware = found;
        const QString count = QString::number(found.size());
        _state.status = _help(QStringLiteral("%1 online firmware file(s) found for %2.").arg(count, label),
                              QStringLiteral("%2 のオンラインFWを%1件検出しました。").arg(count, label));
    } else if (forBootLoader && error) {
        _state.onlineStatus = _help(QStringLiteral("Online firmware search failed: %1").arg(*error),
                                    QStringLiteral("オンラインFW検索に失敗しました: %1").arg(*error));
        _state.status = *_state.onlineStatus;
    } else if (error) {
        _state.onlineStatus = _help(QStringLiteral("Online firmware search failed: %1").arg(*error),
                                    QStringLiteral("オンラインFW検索に失敗しました: %1").arg(*error));
        _setStatus("Product / Version loaded, but the online firmware catalog could not be read. Local HEX can still be used.",
                   "Product / Versionは取得しましたが、オンラインFW一覧を取得できませんでした。ローカルHEXは使用できます。");
    } else if (!found.isEmpty()) {
        _state.remoteFirmware = found;
        const QString count = QString::number(found.size());
        _state.status = _help(QStringLiteral("Current Product / Version loaded. %1 online firmware file(s) found.").arg(count),
                              QStringLiteral("現在のProduct / Versionを読み込みました。オンラインFWを%1件検出しました。").arg(count));
    } else {
        const QString model = servoModelName(product).value_or(_hex16(product));
        const QString text = _help(QStringLiteral("No HEX files were found in the %1 firmware directory.").arg(model),
                                   QStringLiteral("%1 のFWディレクトリにHEXファイルがありません。").arg(model));
        _state.onlineStatus = text;
        _state.status = text;
    }
    _redraw();
}

// ---------------------------------------------------------------- Local FW

QCoro::Task<> InfoPage::_selectHex()
{
    if (_state.busy || _state.searching)
        co_return;
    QPointer<InfoPage> self(this);
    std::optional<QString> path;
    try {
        path = co_await _ops.chooseHexFile(this);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("FW UPDATE file dialog failed: ") + errorText(e));
    }
    if (!self || !path || path->isEmpty())
        co_return;

    const int pick = ++_imageGeneration;
    _setStatus("Reading local HEX...", "ローカルHEXファイルを読み込んでいます...");
    _state.image.reset();
    _state.progress = 0;
    _redraw();

    std::optional<FirmwareImage> image;
    QString error;
    try {
        image = co_await _ops.readHexFile(*path);
    } catch (const std::exception &e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    // A later choice (local or online) replaces this one.
    if (!self || pick != _imageGeneration)
        co_return;
    if (image) {
        _state.image = std::move(image);
        if (_state.identityLoaded || _state.bootLoaderWaiting)
            _setStatus("Local HEX loaded. Ready to update.", "ローカルHEXを読み込みました。更新可能です。");
        else
            _setStatus("Local HEX loaded. Press LOAD Version / Product.",
                       "ローカルHEXを読み込みました。Version / ProductをLOADしてください。");
    } else {
        _state.status = _help(QStringLiteral("HEX ERROR: %1").arg(error), QStringLiteral("HEXエラー: %1").arg(error));
    }
    _redraw();
}

// ---------------------------------------------------------------- Online FW

QCoro::Task<> InfoPage::_selectOnlineFirmware()
{
    if (_state.busy || _state.searching)
        co_return;
    QPointer<InfoPage> self(this);
    if (_state.remoteFirmware.isEmpty()) {
        // A boot loader does not report its product: the user names it, then its files are listed.
        if (!_state.bootLoaderWaiting)
            co_return;
        const std::optional<int> product = co_await _chooseProduct();
        if (!self || !product || _state.busy || _state.searching || !_state.bootLoaderWaiting)
            co_return;
        _state.chosenProduct = product;
        co_await _refreshRemoteFirmwareList(*product);
        if (!self || _state.remoteFirmware.isEmpty())
            co_return;
    }
    // The dialog shows this list; a servo change while it is open does not take the choice away.
    const QList<RemoteFirmwareEntry> entries = _state.remoteFirmware;

    QPointer<OverlayDialog> dialog =
        new OverlayDialog(window(), _help(QStringLiteral("Select Online Firmware"), QStringLiteral("オンラインFWを選択")));
    auto *list = new QWidget;
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0)
            rows->addWidget(thinLine());
        auto *row = new OnlineFirmwareRow(entries[i]);
        connect(row, &QAbstractButton::clicked, dialog, [d = dialog.data(), i] { d->done(int(i)); });
        rows->addWidget(row);
    }
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("onlineFirmwareList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    // The card's own colour shows through the list.
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    scroll->setFixedHeight(std::min(360, int(entries.size()) * 53 + 2));
    scroll->setMinimumWidth(kDialogTextWidth + 20);
    dialog->setContent(scroll);
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("キャンセル")), -1);
    const int chosen = co_await OverlayDialog::execAsync(dialog);
    if (!self || chosen < 0 || chosen >= entries.size())
        co_return;
    if (_state.busy)
        co_return;

    const RemoteFirmwareEntry entry = entries[chosen];
    const int pick = ++_imageGeneration;
    BusyGuard busy(this);
    _state.image.reset();
    _state.progress = 0;
    _state.status = _help(QStringLiteral("Downloading %1...").arg(entry.fileName),
                          QStringLiteral("%1 をダウンロードしています...").arg(entry.fileName));
    _redraw();

    std::optional<FirmwareImage> image;
    QString error;
    try {
        image = co_await _ops.download(entry);
    } catch (const std::exception &e) {
        error = errorText(e);
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (!self)
        co_return;
    if (pick != _imageGeneration)
        co_return; // the guard clears busy; a later choice owns the image and the status
    if (image) {
        const bool mismatch = _state.currentProduct && *_state.currentProduct != image->productCode();
        _state.image = std::move(image);
        if (mismatch)
            _setStatus("Downloaded HEX Product does not match the connected servo.",
                       "ダウンロードしたHEXのProductが接続サーボと一致しません。");
        else
            _setStatus("Online Firmware downloaded and verified. Ready to update.",
                       "オンラインファームウェアをダウンロードして検証しました。更新可能です。");
    } else {
        _state.status = _help(QStringLiteral("ONLINE Firmware ERROR: %1").arg(error),
                              QStringLiteral("オンラインファームウェアエラー: %1").arg(error));
    }
    busy.release();
}

// ---------------------------------------------------------------- Firmware Update

QCoro::Task<> InfoPage::_firmwareUpdatePressed()
{
    if (_state.busy || _state.searching)
        co_return;
    if (!hubView().isConnected) {
        _showMessage(_help(QStringLiteral("ZELK is not connected."), QStringLiteral("ZELKが接続されていません。")));
        co_return;
    }
    if (!_state.image) {
        _showMessage(_help(QStringLiteral("Select a firmware HEX file first."),
                           QStringLiteral("先にファームウェアHEXファイルを選択してください。")));
        co_return;
    }
    const bool bootLoader = _state.bootLoaderWaiting;
    if (!bootLoader && (!_state.identityLoaded || !_state.currentProduct || !_state.currentVersion)) {
        _showMessage(_help(QStringLiteral("Press LOAD first and read the current Product / Version."),
                           QStringLiteral("先にLOADを押して現在のProduct / Versionを読み込んでください。")));
        co_return;
    }
    QPointer<InfoPage> self(this);
    BusyGuard busy(this);
    _setStatus("Checking firmware information...", "ファームウェア情報を確認しています...");
    _state.progress = 0;
    _redraw();

    const FirmwareImage image = *_state.image;
    // A boot loader does not say which product it belongs to; it refuses another product's image itself.
    const bool productsMatch = bootLoader || *_state.currentProduct == image.productCode();
    // With the settings kept, a servo waiting in its boot loader is restored and then given the
    // settings the interrupted update kept for it.
    const bool keepSettings = _state.keepSettings && _ops.startFirmwareUpdateKeepingSettings;
    // The updated servo restarts at ID 1 / Sub ID 1: a servo already there is asked about before
    // anything else, so that the confirmation can say so.
    std::optional<bool> clash = false;
    if (_ops.otherServoAtFactoryAddress && !bootLoader) {
        try {
            clash = co_await _ops.otherServoAtFactoryAddress();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("FW UPDATE ID 1 / Sub ID 1 check failed: ") + errorText(e));
            clash.reset();
        }
        if (!self)
            co_return;
    }
    if (!clash) {
        // Not asked is not "nobody there": nothing starts without the answer.
        const QString refusal = hubView().busHolder ? hubView().busMessage
                                                    : HomePageState::factoryAddressUnknownMessage(hubView().isJapanese);
        _state.status = refusal;
        busy.release();
        _showMessage(refusal, _help(QStringLiteral("Update Refused"), QStringLiteral("更新できません")));
        co_return;
    }
    if (*clash && keepSettings) {
        // Writing the settings back would reach both servos: nothing is sent.
        const QString refusal = HomePageState::factoryAddressClashMessage(hubView().isJapanese);
        _state.status = refusal;
        busy.release();
        _showMessage(refusal, _help(QStringLiteral("Update Refused"), QStringLiteral("更新できません")));
        co_return;
    }
    const int confirmedAddress = hubView().selectedServoAddress;
    const bool start = co_await _confirmUpdate(image, productsMatch, *clash, keepSettings);
    if (!self)
        co_return;
    if (start && hubView().selectedServoAddress != confirmedAddress) {
        // The servo the dialog named is the one the update is for.
        _setStatus("Another servo was chosen meanwhile: the update was not started.",
                   "その間に別のサーボが選択されたため、更新を開始しませんでした。");
        co_return;
    }
    // Another product's firmware is never written, whatever the dialog answered.
    if (!start || !productsMatch) {
        if (productsMatch)
            _setStatus("Firmware update cancelled.", "ファームウェア更新をキャンセルしました。");
        else
            _setStatus("Product mismatch.", "Productが一致しません。");
        co_return;
    }

    _setStatus("Starting firmware update...", "ファームウェア更新を開始しています...");
    _state.progress = 0;
    _redraw();
    // A named callback: g++ 12 destroys a lambda converted in a co_await expression twice.
    const std::function<void(const FirmwareUpdateProgress &)> onProgress = [self](const FirmwareUpdateProgress &p) {
        if (!self)
            return;
        self->_state.progress = std::isfinite(p.fraction) ? std::clamp(p.fraction, 0.0, 1.0) : 0.0;
        self->_state.status = p.message;
        self->_redraw();
    };
    FirmwareUpdateResult result;
    try {
        if (keepSettings)
            result = co_await _ops.startFirmwareUpdateKeepingSettings(image, onProgress);
        else
            result = co_await _ops.startFirmwareUpdate(image, onProgress, bootLoader);
    } catch (const std::exception &e) {
        result = FirmwareUpdateResult{false, QStringLiteral("Firmware update error: %1").arg(errorText(e))};
    }
    if (!self)
        co_return;
    // This page shows the outcome itself.
    if (keepSettings && _ops.takeKeepSettingsOutcome)
        _ops.takeKeepSettingsOutcome();
    _state.status = result.message;
    if (result.success) {
        _state.progress = 1.0;
        _clearIdentity();
        _rememberIdentity();
    }
    // Otherwise the page keeps what it knew: a servo left in its boot loader (refused file, cut-off
    // transfer) is updated again straight away, the run finds it there.
    busy.release();

    if (result.success) {
        // The servo restarted as ID 1 Sub ID 1 with the new firmware (or was set back to its own
        // address with its settings): show what it now reports.
        co_await sleepFor(kReReadDelay);
        if (!self)
            co_return;
        co_await _readServoIdentity();
        if (!self)
            co_return;
    }
    _showMessage(result.message, result.success ? _help(QStringLiteral("Update Complete"), QStringLiteral("更新完了"))
                                                : _help(QStringLiteral("Update Failed"), QStringLiteral("更新失敗")));
}

QCoro::Task<std::optional<int>> InfoPage::_chooseProduct()
{
    QPointer<OverlayDialog> dialog =
        new OverlayDialog(window(), _help(QStringLiteral("Servo Product"), QStringLiteral("サーボのProduct")));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *text = makeLabel(13, false, 1.0);
    text->setWordWrap(true);
    text->setFixedWidth(kDialogTextWidth);
    text->setText(_help(QStringLiteral("The boot loader does not report its product. Choose the servo's product to "
                                       "search its online firmware."),
                        QStringLiteral("ブートローダはProductを報告しません。オンラインFWを検索するサーボのProductを"
                                       "選択してください。")));
    column->addWidget(text);
    auto *combo = new QComboBox;
    combo->setObjectName(QStringLiteral("productSelect"));
    const QList<int> codes = servoProductCodes();
    for (const int code : codes)
        combo->addItem(_productLabel(code), code);
    if (_state.chosenProduct)
        combo->setCurrentIndex(std::max(0, combo->findData(*_state.chosenProduct)));
    combo->setAccessibleName(_help(QStringLiteral("Servo Product"), QStringLiteral("サーボのProduct")));
    text->setBuddy(combo);
    column->addWidget(combo);
    dialog->setContent(content);
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("キャンセル")), -1);
    dialog->addButton(_help(QStringLiteral("Search"), QStringLiteral("検索")), 1);
    QPointer<QComboBox> choice(combo);
    const int answer = co_await OverlayDialog::execAsync(dialog);
    if (answer != 1 || !choice)
        co_return std::nullopt;
    co_return choice->currentData().toInt();
}

QCoro::Task<bool> InfoPage::_confirmUpdate(const FirmwareImage &image, bool productsMatch, bool clash, bool keepSettings)
{
    const int address = hubView().selectedServoAddress;
    QPointer<OverlayDialog> dialog = new OverlayDialog(
        window(), _help(QStringLiteral("Start Firmware Update?"), QStringLiteral("ファームウェア更新を開始しますか？")), false);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const auto line = [column](const QString &text) {
        auto *label = makeLabel(13, false, 1.0);
        label->setText(text);
        label->setWordWrap(true);
        label->setFixedWidth(kDialogTextWidth);
        column->addWidget(label);
        return label;
    };
    const QString id = QString::number(_mainId(address));
    const QString sub = QString::number(_subIdDisplay(address));
    line(_help(QStringLiteral("Servo ID : %1   Sub ID : %2"), QStringLiteral("サーボID : %1   Sub ID : %2")).arg(id, sub));
    const bool bootLoader = _state.bootLoaderWaiting;
    line(_help(QStringLiteral("Current Product : %1"), QStringLiteral("現在のProduct : %1"))
             .arg(bootLoader ? _bootLoaderProductText() : _hex16(*_state.currentProduct)));
    line(_help(QStringLiteral("Current Version : %1"), QStringLiteral("現在のVersion : %1"))
             .arg(bootLoader ? _bootLoaderVersionText() : _hex16(*_state.currentVersion)));
    column->addSpacing(6);
    column->addWidget(thinLine());
    column->addSpacing(6);
    line(_help(QStringLiteral("New Product : %1"), QStringLiteral("更新後Product : %1")).arg(_hex16(image.productCode())));
    line(_help(QStringLiteral("New Version : %1"), QStringLiteral("更新後Version : %1")).arg(_hex16(image.version())));
    line(_help(QStringLiteral("Image Size : %1 bytes"), QStringLiteral("イメージサイズ : %1 bytes")).arg(image.size()));
    line(QStringLiteral("Image CRC32 : %1").arg(_hex32(image.crc32())));
    if (!productsMatch) {
        column->addSpacing(6);
        QLabel *warning =
            line(_help(QStringLiteral("Product mismatch. This firmware cannot be written to the connected servo."),
                       QStringLiteral("Productが一致しません。このファームウェアは接続中のサーボへ書き込めません。")));
        warning->setObjectName(QStringLiteral("productMismatchWarning"));
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
        // Its own style sheet: the dialog card's one paints every label white.
        warning->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QColor::fromRgba(kWarningRed).name()));
    }
    if (bootLoader) {
        column->addSpacing(6);
        QLabel *note = line(_help(QStringLiteral("The servo is waiting in its boot loader: the update starts by erasing "
                                                 "its application. A file for another product will be refused by the "
                                                 "servo."),
                                  QStringLiteral("サーボはブートローダで待機しています。更新はアプリケーションの消去から"
                                                 "始まります。別のProduct用のファイルはサーボが受け付けません。")));
        note->setObjectName(QStringLiteral("bootLoaderNote"));
        QFont bold = note->font();
        bold.setBold(true);
        note->setFont(bold);
    }
    if (clash) {
        column->addSpacing(6);
        QLabel *warning = line(_help(QStringLiteral("Another servo already answers at ID 1 / Sub ID 1. The updated servo "
                                                    "restarts there too, and both would answer at that address. Connect "
                                                    "only the servo to update."),
                                     QStringLiteral("ID 1 / Sub ID 1 ですでに別のサーボが応答しています。更新したサーボも"
                                                    "そこで再起動し、両方が同じアドレスで応答します。更新するサーボだけを"
                                                    "接続してください。")));
        warning->setObjectName(QStringLiteral("factoryAddressClashWarning"));
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
        warning->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(QColor::fromRgba(kWarningAmber).name()));
    }
    column->addSpacing(6);
    QLabel *closing = keepSettings && bootLoader
        ? line(_help(QStringLiteral("Do not disconnect power or ZELK while the update is running. The settings that "
                                    "the interrupted update kept for this servo, including ID/Sub ID, are written back "
                                    "after the restore."),
                     QStringLiteral("更新中は電源やZELKを切断しないでください。中断された更新がこのサーボについて保持した"
                                    "設定 (ID/Sub IDを含む) は、復旧後に書き戻されます。")))
        : keepSettings
        ? line(_help(QStringLiteral("Do not disconnect power or ZELK while the update is running. Servo parameters, "
                                    "including ID/Sub ID, are saved before the update and written back after it."),
                     QStringLiteral("更新中は電源やZELKを切断しないでください。ID/Sub IDを含むサーボパラメータは更新前に"
                                    "保存され、更新後に書き戻されます。")))
        : line(_help(QStringLiteral("Do not disconnect power or ZELK while the update is running. Servo parameters, "
                                    "including ID/Sub ID, are reset after a successful update."),
                     QStringLiteral("更新中は電源やZELKを切断しないでください。更新成功後、ID/Sub IDを含むサーボパラメータは"
                                    "初期値にリセットされます。")));
    closing->setObjectName(QStringLiteral("parametersNote"));
    dialog->setContent(content);
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("キャンセル")), 0);
    QPushButton *start = dialog->addButton(_help(QStringLiteral("Start Update"), QStringLiteral("更新開始")), 1);
    start->setEnabled(productsMatch);
    const int answer = co_await OverlayDialog::execAsync(dialog);
    co_return answer == 1;
}

void InfoPage::_showMessage(const QString &text, const QString &title)
{
    auto *dialog = new OverlayDialog(
        window(), title.isEmpty() ? _help(QStringLiteral("Firmware Update"), QStringLiteral("ファームウェア更新")) : title);
    dialog->setMessage(text);
    if (QLabel *label = dialog->messageLabel()) {
        label->setWordWrap(true);
        // A kept settings file's path and its restore command are copied from here.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Long results read as a paragraph rather than a narrow column.
        label->setFixedWidth(std::min(kDialogTextWidth, label->fontMetrics().horizontalAdvance(text) + 8));
    }
    dialog->addButton(QStringLiteral("OK"), 0);
    dialog->open();
}

// ---------------------------------------------------------------- small pieces

void InfoPage::_launch(QCoro::Task<> task, const QString &what)
{
    startGuarded(std::move(task), what);
}

void InfoPage::_clearIdentity()
{
    _state.currentProduct.reset();
    _state.currentVersion.reset();
    _state.identityLoaded = false;
    _state.bootLoaderWaiting = false;
    _state.chosenProduct.reset();
}

void InfoPage::_rememberIdentity()
{
    if (!_ops.rememberServo)
        return;
    if (!_state.currentProduct && !_state.currentVersion && !_state.bootLoaderWaiting) {
        _ops.rememberServo(std::nullopt);
        return;
    }
    _ops.rememberServo(KnownServo{hubView().selectedServoAddress, _state.currentProduct, _state.currentVersion,
                                  _state.bootLoaderWaiting});
}

bool InfoPage::_recallIdentity()
{
    if (!_ops.recallServo)
        return false;
    const std::optional<KnownServo> known = _ops.recallServo();
    if (!known || known->address != hubView().selectedServoAddress)
        return false;
    _state.currentProduct = known->productCode;
    _state.currentVersion = known->version;
    _state.bootLoaderWaiting = known->bootLoaderWaiting;
    _state.identityLoaded = !known->bootLoaderWaiting && known->productCode && known->version;
    return true;
}

void InfoPage::_setBootLoaderStatus()
{
    _setStatus("The servo is waiting in its boot loader. Choose its firmware to restore it.",
               "サーボはブートローダで待機しています。復旧するファームウェアを選択してください。");
}

QString InfoPage::_bootLoaderProductText() const
{
    return _help(QStringLiteral("Boot loader (product unknown)"), QStringLiteral("ブートローダ (Product不明)"));
}

QString InfoPage::_bootLoaderVersionText() const
{
    return _help(QStringLiteral("Boot loader"), QStringLiteral("ブートローダ"));
}

void InfoPage::_setStatus(const char *english, const char *japanese)
{
    _state.status = _help(QString::fromUtf8(english), QString::fromUtf8(japanese));
}

InfoPage::Row *InfoPage::_row(const QString &english)
{
    for (Row &row : _rows)
        if (QString::fromUtf8(row.english) == english)
            return &row;
    return nullptr;
}

const InfoPage::Row *InfoPage::_row(const QString &english) const
{
    return const_cast<InfoPage *>(this)->_row(english);
}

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

void InfoPage::_redraw()
{
    const QString none = QStringLiteral("---");
    const int address = hubView().selectedServoAddress;
    _row(QStringLiteral("Servo ID"))->value->setText(QString::number(_mainId(address)));
    _row(QStringLiteral("Sub ID"))->value->setText(QString::number(_subIdDisplay(address)));
    if (_state.bootLoaderWaiting) {
        _row(QStringLiteral("Current Product"))->value->setText(_bootLoaderProductText());
        _row(QStringLiteral("Current Version"))->value->setText(_bootLoaderVersionText());
    } else {
        _row(QStringLiteral("Current Product"))->value->setText(_state.currentProduct ? _hex16(*_state.currentProduct) : none);
        _row(QStringLiteral("Current Version"))->value->setText(_state.currentVersion ? _hex16(*_state.currentVersion) : none);
    }

    const std::optional<FirmwareImage> &image = _state.image;
    _row(QStringLiteral("File"))->value->setText(image ? image->fileName() : none);
    _row(QStringLiteral("New Product"))->value->setText(image ? _hex16(image->productCode()) : none);
    _row(QStringLiteral("New Version"))->value->setText(image ? _hex16(image->version()) : none);
    _row(QStringLiteral("Image Size"))->value->setText(image ? QStringLiteral("%1 bytes").arg(image->size()) : none);
    _row(QStringLiteral("CRC32"))->value->setText(image ? _hex32(image->crc32()) : none);
    _row(QStringLiteral("Binary Blocks"))->value->setText(image ? QString::number(image->blockCount()) : none);

    const bool idle = !_state.busy && !_state.searching;
    _loadButton->setEnabled(idle);
    _localButton->setEnabled(idle);
    _onlineButton->setSpinning(_state.searching);
    _onlineButton->setLabel(_state.searching
                                ? _help(QStringLiteral("Searching..."), QStringLiteral("検索中..."))
                                : _help(QStringLiteral("Online FW (%1)"), QStringLiteral("オンラインFW (%1)"))
                                      .arg(_state.remoteFirmware.size()));
    _onlineButton->setEnabled(idle && (!_state.remoteFirmware.isEmpty() || _state.bootLoaderWaiting));

    _onlineStatusLabel->setVisible(_state.onlineStatus.has_value());
    _onlineStatusLabel->setText(_state.onlineStatus.value_or(QString()));

    const double progress = std::isfinite(_state.progress) && _state.progress > 0 ? std::min(_state.progress, 1.0) : 0.0;
    _progressBar->setValue(int(std::lround(progress * 1000)));
    _statusLabel->setText(_state.status);

    _updateButton->setLabel(_state.busy ? _help(QStringLiteral("UPDATING..."), QStringLiteral("更新中..."))
                                        : _help(QStringLiteral("Firmware Update"), QStringLiteral("ファームウェア更新")));
    _updateButton->setEnabled(idle && (_state.identityLoaded || _state.bootLoaderWaiting) && _state.image.has_value());
    {
        const QSignalBlocker quiet(_keepSettingsBox);
        _keepSettingsBox->setChecked(_state.keepSettings);
    }
    // A boot loader cannot tell the settings: there is nothing to keep.
    _keepSettingsBox->setEnabled(idle);
}

} // namespace zelk
