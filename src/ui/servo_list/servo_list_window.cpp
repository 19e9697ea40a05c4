#include "servo_list/servo_list_window.h"

#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"
#include "link/network_serial_port.h"
#include "log.h"
#include "pages/guarded_start.h"
#include "protocol/address.h"
#include "widgets/zelk_button.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScopeGuard>
#include <QTableWidget>
#include <QVBoxLayout>

#include <chrono>
#include <exception>

namespace zelk {

namespace {

// Every address the full-bus scan probes: ID 1..50 times Sub ID 1..4.
constexpr int kAddressCount = 50 * 4;
// A network port adds the network's and the server's round trip to every reply (as zelk-cli scan).
constexpr std::chrono::microseconds kNetworkScanWait{20000};

QString hex16(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }
QString hex8(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(2, u'0'); }

} // namespace

ServoListWindow::ServoListWindow(HomePageState &hub, QWidget *parent)
    : QWidget(parent, Qt::Window), _hub(hub), _japanese(hub.isJapanese())
{
    setObjectName(QStringLiteral("servoList"));
    setAttribute(Qt::WA_DeleteOnClose, false); // closing hides it; the list stays for the next look
    resize(720, 420);
    setMinimumSize(520, 280);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setStyleSheet(QStringLiteral(
        "QTableWidget { background: black; color: white; border: 1.5px solid #0a6063; border-radius: 6px;"
        "  selection-background-color: rgba(40, 180, 185, 106); selection-color: white; }"
        "QTableWidget:focus { border-color: #ffd54f; }"
        "QHeaderView::section { background: black; color: rgba(255,255,255,180); border: none;"
        "  border-bottom: 1.5px solid #0a6063; padding: 2px 8px; }"
        "QProgressBar { border: 1.5px solid #0a6063; border-radius: 4px; background: black; color: white;"
        "  text-align: center; }"
        "QProgressBar::chunk { background: rgba(40, 180, 185, 160); }"
        "QLabel { color: white; }"));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(16, 12, 16, 10);
    root->setSpacing(10);

    auto *bar = new QHBoxLayout;
    bar->setSpacing(12);
    _scan = new ZelkOutlineButton(QString(), [this] {
        startGuarded(scanBus(), QStringLiteral("Servo list scan"));
    }, 130, this);
    _progress = new QProgressBar(this);
    _progress->setRange(0, kAddressCount);
    _progress->setValue(0);
    bar->addWidget(_scan);
    bar->addWidget(_progress, 1);
    root->addLayout(bar);

    _table = new QTableWidget(0, ColumnCount, this);
    _table->setShowGrid(false);
    _table->setWordWrap(false);
    _table->setCornerButtonEnabled(false);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setTabKeyNavigation(false);
    _table->verticalHeader()->hide();
    _table->horizontalHeader()->setStretchLastSection(true);
    _table->horizontalHeader()->setHighlightSections(false);
    root->addWidget(_table, 1);

    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("servoListMessage"));
    _message->setWordWrap(true);
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(_message);

    setTabOrder(_scan, _table);

    // Moving through the rows with the keyboard chooses as a click does.
    connect(_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
        if (!_filling && row >= 0 && row != previousRow)
            chooseRow(row);
    });
    // A click or Enter on the row already marked chooses it again (the pages may have moved on).
    connect(_table, &QTableWidget::cellClicked, this, [this](int row, int) { chooseRow(row); });
    connect(_table, &QTableWidget::cellActivated, this, [this](int row, int) { chooseRow(row); });
    connect(&_hub, &HomePageState::changed, this, [this] {
        if (_hub.isJapanese() != _japanese) {
            _japanese = _hub.isJapanese();
            retranslate();
        } else {
            markSelectedServo();
        }
    });
    retranslate();
}

ServoListWindow::~ServoListWindow() = default;

QString ServoListWindow::help(const char *english, const char *japanese) const
{
    return QString::fromUtf8(_japanese ? japanese : english);
}

void ServoListWindow::retranslate()
{
    setWindowTitle(help("ZELK Servos", "ZELK サーボ一覧"));
    _scan->setLabel(_scanning ? help("Scanning...", "スキャン中...") : help("Scan bus", "バスをスキャン"));
    _progress->setAccessibleName(help("Scan progress", "スキャンの進み具合"));
    _table->setAccessibleName(help("Servos on the bus", "バス上のサーボ"));
    _table->setHorizontalHeaderLabels({help("ID", "ID"), help("Sub ID", "サブID"), help("Address", "アドレス"),
                                       help("Product", "製品コード"), help("Model", "モデル"),
                                       help("Version", "バージョン"), help("FOC", "FOC")});
    _message->clear();
    fillTable();
}

void ServoListWindow::fillTable()
{
    _filling = true;
    const auto done = qScopeGuard([this] { _filling = false; });
    _table->clearContents();
    _table->setRowCount(int(_found.size()));
    for (int row = 0; row < _found.size(); ++row) {
        const ServoScanResult &servo = _found[row].servo;
        const std::optional<bool> foc = _found[row].hasFoc;
        const QString cells[ColumnCount] = {
            QString::number(servoIdOf(servo.address)),
            QString::number(subIdOf(servo.address)),
            hex8(servo.address),
            hex16(servo.productCode),
            servoModelName(servo.productCode).value_or(help("UNKNOWN", "不明")),
            hex16(servo.version),
            !foc ? help("unknown", "不明") : *foc ? help("Yes", "あり") : help("No", "なし"),
        };
        for (int column = 0; column < ColumnCount; ++column) {
            auto *item = new QTableWidgetItem(cells[column]);
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            _table->setItem(row, column, item);
        }
    }
    _table->resizeColumnsToContents();
    // Room between the columns, so that neighbouring values do not read as one.
    for (int column = 0; column + 1 < ColumnCount; ++column)
        _table->setColumnWidth(column, _table->columnWidth(column) + 16);
    markSelectedServo();
}

void ServoListWindow::markSelectedServo()
{
    // The row of the servo the pages show is marked; none when it is not in the list.
    int selectedRow = -1;
    for (int row = 0; row < _found.size(); ++row)
        if (_found[row].servo.address == _hub.selectedServoAddress())
            selectedRow = row;
    if (selectedRow == _table->currentRow())
        return;
    _filling = true;
    const auto done = qScopeGuard([this] { _filling = false; });
    if (selectedRow >= 0) {
        _table->setCurrentCell(selectedRow, 0);
    } else {
        _table->setCurrentCell(-1, -1);
        _table->clearSelection();
    }
}

void ServoListWindow::showMessage(const QString &text)
{
    _message->setText(text);
    _message->setAccessibleName(text);
}

QString ServoListWindow::refusal(bool forScan) const
{
    // The texts the pages give when these runs hold the bus.
    if (_hub.firmwareUpdateBusy())
        return help("A firmware update is already running.", "ファームウェア更新はすでに実行中です。");
    if (_hub.synchroBusy())
        return help("Synchro learning is currently using the ZELK.", "シンクロ学習中はスキャンできません。");
    if (_hub.isThisYouBusy())
        return help("IS THIS YOU is currently using the ZELK.", "IS THIS YOU設定中はスキャンできません。");
    if (forScan && !_hub.isConnected())
        return help("ZELK is not connected.", "ZELKが接続されていません。");
    // ID SCAN and this scan share the hub's scan flag: the one that started first has the bus.
    if (forScan && _hub.scanInProgress())
        return help("ID SCAN is currently using the ZELK.", "ID SCAN中はスキャンできません。");
    return {};
}

QCoro::Task<> ServoListWindow::scanBus()
{
    if (_scanning)
        co_return;
    if (const QString why = refusal(true); !why.isEmpty()) {
        showMessage(why);
        co_return;
    }
    QPointer<ServoListWindow> self(this);
    _scanning = true;
    const auto idle = qScopeGuard([this, self] {
        if (!self)
            return;
        _scanning = false;
        _scan->setLabel(help("Scan bus", "バスをスキャン"));
        _scan->setEnabled(true);
    });
    _scan->setLabel(help("Scanning...", "スキャン中..."));
    _scan->setEnabled(false);
    _progress->setValue(0);
    showMessage(help("Scanning the bus...", "バスをスキャンしています..."));

    const std::chrono::microseconds wait = isNetworkPortName(_hub.connectedPortName().value_or(QString()))
                                               ? kNetworkScanWait
                                               : HomePageState::kDefaultBusScanWait;
    QPointer<HomePageState> hub(&_hub);
    auto progress = [self](int address) {
        if (self)
            self->_progress->setValue((servoIdOf(address) - 1) * 4 + subIdOf(address));
    };
    QList<ServoScanResult> servos;
    try {
        servos = co_await _hub.scanAllServos(wait, progress);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Servo list scan failed: ") + QString::fromLocal8Bit(e.what()));
        if (self)
            showMessage(help("The scan failed: ", "スキャンに失敗しました: ") + QString::fromLocal8Bit(e.what()));
        co_return;
    }
    if (!self || !hub)
        co_return;
    _progress->setValue(kAddressCount);

    // FOC servos answer FOC_LEARNING; the others say it is unsupported (as the synchro wizard tells).
    QList<Found> found;
    for (const ServoScanResult &servo : std::as_const(servos)) {
        const std::optional<QString> answer = co_await _hub.readParameterAtAddress(servo.address, order::FocLearning);
        if (!self || !hub)
            co_return;
        std::optional<bool> foc;
        if (answer)
            foc = answer->trimmed() != QStringLiteral("Unsupported");
        found.append(Found{servo, foc});
    }
    _found = found;
    fillTable();
    if (!_hub.isConnected())
        showMessage(help("ZELK is not connected.", "ZELKが接続されていません。"));
    else if (_found.isEmpty())
        showMessage(help("No servo answered.", "応答したサーボはありません。"));
    else if (_found.size() == 1)
        showMessage(help("1 servo found.", "サーボが 1 台見つかりました。"));
    else
        showMessage(help("%1 servos found.", "サーボが %1 台見つかりました。").arg(_found.size()));
}

void ServoListWindow::chooseRow(int row)
{
    if (row < 0 || row >= _found.size())
        return;
    if (const QString why = refusal(false); !why.isEmpty()) {
        showMessage(why);
        return;
    }
    const int address = _found[row].servo.address;
    // The same as typing the ID and Sub ID on a page: the hub's selection, which every page shows.
    _hub._setSelectedServoAddress(address);
    showMessage(help("ID %1 / Sub ID %2 is the current servo.", "ID %1 / サブID %2 を選択しました。")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
}

} // namespace zelk
