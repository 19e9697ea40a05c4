#include "servo_list/servo_list_window.h"

#include "catalog/parameter_catalog.h"
#include "catalog/servo_product_catalog.h"
#include "link/network_serial_port.h"
#include "log.h"
#include "overlay_dialog.h"
#include "hub/profile_job.h"
#include "pages/guarded_start.h"
#include "protocol/address.h"
#include "widgets/zelk_button.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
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

constexpr int kOtherProductCancel = 0;
constexpr int kOtherProductWrite = 1;

QString profileFilter() { return QStringLiteral("ZELK servo profile (*.json);;All files (*)"); }

// The style's tick box is drawn in the window's own colours, which leave an unticked box invisible on
// black: a box in the outline colour, filled and ticked when checked.
class TickBoxDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!(index.flags() & Qt::ItemIsUserCheckable))
            return;
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget *widget = opt.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        const QRect area = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        const QColor outline(0x28, 0xb4, 0xb9);
        painter->save();
        painter->fillRect(area, Qt::black);
        if (opt.state & QStyle::State_Selected)
            painter->fillRect(area, opt.palette.highlight());
        painter->setRenderHint(QPainter::Antialiasing);
        const qreal side = std::min(area.width(), area.height()) - 2;
        const QRectF box(area.center().x() - side / 2 + 0.5, area.center().y() - side / 2 + 0.5, side, side);
        painter->setPen(QPen(outline, 1.5));
        painter->setBrush(checked ? QBrush(outline) : QBrush(Qt::NoBrush));
        painter->drawRoundedRect(box, 3, 3);
        if (checked) {
            QPainterPath tick;
            tick.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
            tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
            tick.lineTo(box.left() + side * 0.78, box.top() + side * 0.30);
            painter->setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        }
        painter->restore();
    }
};

} // namespace

ServoListWindow::ServoListWindow(HomePageState &hub, QWidget *parent)
    : QWidget(parent, Qt::Window), _hub(hub), _chooseFile(chooseFileWithSystemDialog), _japanese(hub.isJapanese())
{
    setObjectName(QStringLiteral("servoList"));
    setAttribute(Qt::WA_DeleteOnClose, false); // closing hides it; the list stays for the next look
    resize(760, 640);
    setMinimumSize(600, 440);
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
        "QLabel { color: white; }"
        "QScrollArea, QScrollArea > QWidget > QWidget { background: black; }"));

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
    // The percentage it shows is read out with it.
    connect(_progress, &QProgressBar::valueChanged, this, [this] { _progress->setAccessibleDescription(_progress->text()); });
    _progress->setAccessibleDescription(_progress->text());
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
    root->addWidget(_table, 2);

    // The selected servo's settings as a profile file.
    auto *profileBar = new QHBoxLayout;
    profileBar->setSpacing(12);
    _save = new ZelkOutlineButton(QString(), [this] {
        startGuarded(saveSettings(), QStringLiteral("Servo list save settings"));
    }, 170, this);
    _compare = new ZelkOutlineButton(QString(), [this] {
        startGuarded(compareWithFile(), QStringLiteral("Servo list compare"));
    }, 170, this);
    _write = new ZelkOutlineButton(QString(), [this] {
        startGuarded(writeFileToServo(), QStringLiteral("Servo list write file"));
    }, 220, this);
    profileBar->addWidget(_save);
    profileBar->addWidget(_compare);
    profileBar->addWidget(_write);
    profileBar->addStretch(1);
    root->addLayout(profileBar);

    _comparisonLabel = new QLabel(this);
    _comparisonLabel->setObjectName(QStringLiteral("servoListComparison"));
    _comparisonLabel->setWordWrap(true);
    _comparisonLabel->setTextFormat(Qt::PlainText);
    root->addWidget(_comparisonLabel);

    _differences = new QTableWidget(0, DifferenceColumnCount, this);
    _differences->setObjectName(QStringLiteral("servoListDifferences"));
    _differences->setShowGrid(false);
    _differences->setWordWrap(false);
    _differences->setCornerButtonEnabled(false);
    _differences->setSelectionBehavior(QAbstractItemView::SelectRows);
    _differences->setSelectionMode(QAbstractItemView::SingleSelection);
    // Space on a row ticks or unticks it; nothing is edited in place.
    _differences->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _differences->setTabKeyNavigation(false);
    _differences->verticalHeader()->hide();
    _differences->horizontalHeader()->setStretchLastSection(true);
    _differences->horizontalHeader()->setHighlightSections(false);
    _differences->setItemDelegateForColumn(NameColumn, new TickBoxDelegate(_differences));
    root->addWidget(_differences, 3);

    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("servoListMessage"));
    _message->setWordWrap(true);
    _message->setTextFormat(Qt::PlainText);
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A long list of failures scrolls instead of squeezing the tables.
    auto *messageArea = new QScrollArea(this);
    messageArea->setObjectName(QStringLiteral("servoListMessageArea"));
    messageArea->setWidgetResizable(true);
    messageArea->setFrameShape(QFrame::NoFrame);
    messageArea->setFocusPolicy(Qt::NoFocus);
    messageArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    messageArea->setMaximumHeight(130);
    messageArea->viewport()->setAutoFillBackground(false);
    messageArea->setWidget(_message);
    root->addWidget(messageArea);

    setTabOrder(_scan, _table);
    setTabOrder(_table, _save);
    setTabOrder(_save, _compare);
    setTabOrder(_compare, _write);
    setTabOrder(_write, _differences);

    // Moving through the rows with the keyboard chooses as a click does.
    connect(_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
        if (!_filling && row >= 0 && row != previousRow)
            chooseRow(row);
    });
    // A click or Enter on the row already marked chooses it again (the pages may have moved on).
    connect(_table, &QTableWidget::cellClicked, this, [this](int row, int) { chooseRow(row); });
    connect(_table, &QTableWidget::cellActivated, this, [this](int row, int) { chooseRow(row); });
    connect(_differences, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (_filling || item->column() != NameColumn || !(item->flags() & Qt::ItemIsUserCheckable))
            return;
        const int o = item->data(Qt::UserRole).toInt();
        if (item->checkState() == Qt::Checked)
            _leave.remove(o);
        else
            _leave.insert(o);
    });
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

QString ServoListWindow::sentenceGap() const
{
    // Japanese sentences follow each other without a blank.
    return _japanese ? QString() : QStringLiteral(" ");
}

void ServoListWindow::retranslate()
{
    setWindowTitle(help("ZELK Servos", "ZELK サーボ一覧"));
    _scan->setLabel(isScanning() ? help("Scanning...", "スキャン中...") : help("Scan bus", "バスをスキャン"));
    _save->setLabel(help("Save settings...", "設定を保存..."));
    _compare->setLabel(help("Compare with file...", "ファイルと比較..."));
    _write->setLabel(help("Write file to servo...", "ファイルをサーボに書き込む..."));
    _progress->setAccessibleName(_run == Run::None || isScanning() ? help("Scan progress", "スキャンの進み具合")
                                                                   : help("Progress", "進み具合"));
    _table->setAccessibleName(help("Servos on the bus", "バス上のサーボ"));
    _table->setHorizontalHeaderLabels({help("ID", "ID"), help("Sub ID", "サブID"), help("Address", "アドレス"),
                                       help("Product", "製品コード"), help("Model", "モデル"),
                                       help("Version", "バージョン"), help("FOC", "FOC")});
    _differences->setAccessibleName(help("Values that differ from the file", "ファイルと異なる値"));
    _differences->setHorizontalHeaderLabels({help("Parameter", "パラメーター"), help("Servo", "サーボの値"),
                                             help("File", "ファイルの値")});
    _message->clear();
    _message->setAccessibleName(QString());
    fillTable();
    fillDifferences();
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

void ServoListWindow::fillDifferences()
{
    _filling = true;
    const auto done = qScopeGuard([this] { _filling = false; });
    _differences->clearContents();
    if (!_comparison) {
        _differences->setRowCount(0);
        _comparisonLabel->setText(help("\"Compare with file...\" lists here every value of the selected servo that "
                                       "differs from a settings file.",
                                       "「ファイルと比較...」で、選択中のサーボと設定ファイルで異なる値をここに一覧します。"));
        _comparisonLabel->setAccessibleName(_comparisonLabel->text());
        return;
    }
    const Comparison &c = *_comparison;
    _differences->setRowCount(int(c.differences.size()));
    for (int row = 0; row < c.differences.size(); ++row) {
        const ProfileDifference &d = c.differences[row];
        // The product is no setting; a value the file lacks has nothing to write, and one the servo
        // lacks (it answered "Unsupported") cannot take it.
        const bool writable = d.order != order::Product && c.file.entry(d.order) && c.servo.entry(d.order);
        auto *name = new QTableWidgetItem(d.order == order::Product ? help("Product", "製品コード") : d.name);
        name->setData(Qt::UserRole, d.order);
        if (writable) {
            name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            name->setCheckState(_leave.contains(d.order) ? Qt::Unchecked : Qt::Checked);
        } else {
            name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        }
        _differences->setItem(row, NameColumn, name);
        for (const auto &[column, text] : {std::pair{int(ServoValueColumn), d.servoValue},
                                           std::pair{int(FileValueColumn), d.profileValue}}) {
            auto *item = new QTableWidgetItem(text);
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            _differences->setItem(row, column, item);
        }
    }
    _differences->resizeColumnsToContents();
    for (int column = 0; column + 1 < DifferenceColumnCount; ++column)
        _differences->setColumnWidth(column, _differences->columnWidth(column) + 24);

    const QString file = QFileInfo(c.path).fileName();
    const int id = servoIdOf(c.address);
    const int sub = subIdOf(c.address);
    QString text;
    if (c.differences.isEmpty())
        text = help("ID %1 / Sub ID %2 holds every value of %3.", "ID %1 / サブID %2 の値は %3 とすべて同じです。");
    else if (c.differences.size() == 1)
        text = help("ID %1 / Sub ID %2 compared with %3: 1 value differs. Ticked values are written by "
                    "\"Write file to servo...\".",
                    "ID %1 / サブID %2 と %3 の比較: 1 件の値が異なります。チェックした値を「ファイルをサーボに書き込む...」"
                    "で書き込みます。");
    else
        text = help("ID %1 / Sub ID %2 compared with %3: %4 values differ. Ticked values are written by "
                    "\"Write file to servo...\".",
                    "ID %1 / サブID %2 と %3 の比較: %4 件の値が異なります。チェックした値を「ファイルをサーボに書き込む...」"
                    "で書き込みます。");
    // In one pass: a file name may hold "%4" itself.
    if (c.differences.size() > 1)
        text = text.arg(QString::number(id), QString::number(sub), file, QString::number(c.differences.size()));
    else
        text = text.arg(QString::number(id), QString::number(sub), file);
    _comparisonLabel->setText(text);
    _comparisonLabel->setAccessibleName(text);
}

void ServoListWindow::markSelectedServo()
{
    // A comparison belongs to its servo: another selected servo has not been compared.
    if (_comparison && _run == Run::None && _comparison->address != _hub.selectedServoAddress()) {
        _comparison.reset();
        _leave.clear();
        fillDifferences();
    }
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

void ServoListWindow::setRun(Run run)
{
    _run = run;
    const bool idle = run == Run::None;
    for (ZelkOutlineButton *button : {_scan, _save, _compare, _write})
        button->setEnabled(idle);
    _scan->setLabel(run == Run::Scan ? help("Scanning...", "スキャン中...") : help("Scan bus", "バスをスキャン"));
    _progress->setAccessibleName(idle || run == Run::Scan ? help("Scan progress", "スキャンの進み具合")
                                                          : help("Progress", "進み具合"));
    if (idle)
        markSelectedServo();
}

ProfileProgress ServoListWindow::progressSink()
{
    return [self = QPointer<ServoListWindow>(this)](int done, int total) {
        if (self)
            self->progressTo(done, total);
    };
}

void ServoListWindow::progressTo(int done, int total)
{
    _progress->setRange(0, std::max(total, 1));
    _progress->setValue(std::clamp(done, 0, std::max(total, 1)));
}

QString ServoListWindow::refusal(Purpose purpose) const
{
    // The bus's owner says who holds it; choosing a servo needs no port.
    const BusUse use = purpose == Purpose::Choose ? BusUse::SelectionChange
                       : purpose == Purpose::Scan ? BusUse::BusScan
                                                  : BusUse::ProfileSave;
    if (const auto why = _hub.busRefusal(use))
        return *why;
    if (purpose != Purpose::Choose && !_hub.isConnected())
        return help("ZELK is not connected.", "ZELKが接続されていません。");
    return {};
}

bool ServoListWindow::refused(Purpose purpose)
{
    const QString why = refusal(purpose);
    if (!why.isEmpty())
        showMessage(why);
    return !why.isEmpty();
}

auto ServoListWindow::runScope(Run run)
{
    setRun(run);
    return qScopeGuard([self = QPointer<ServoListWindow>(this)] {
        if (self)
            self->setRun(Run::None);
    });
}

QCoro::Task<> ServoListWindow::scanBus()
{
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Scan))
        co_return;
    QPointer<ServoListWindow> self(this);
    const auto idle = runScope(Run::Scan);
    _progress->setRange(0, kAddressCount);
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
    // The FOC questions after the scan are part of it: the bus is held across both.
    QString why;
    auto hold = _hub.takeBus(BusUse::BusScan, {}, 0, &why);
    if (!hold) {
        showMessage(why);
        co_return;
    }
    QList<ServoScanResult> servos;
    try {
        servos = co_await _hub.scanAllServos(wait, progress, hold->ticket());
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
        const std::optional<QString> answer =
            co_await _hub.readParameterAtAddress(servo.address, order::FocLearning, hold->ticket());
        if (!self || !hub)
            co_return;
        std::optional<bool> foc;
        if (answer)
            foc = answer->trimmed() != QStringLiteral("Unsupported");
        found.append(Found{servo, foc});
    }
    hold->release();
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
    if (refused(Purpose::Choose))
        return;
    // A read or write of a servo's settings goes on with the servo it started with.
    if (_run == Run::Save || _run == Run::Compare || _run == Run::Write) {
        showMessage(help("Wait until the servo's settings are read or written.",
                         "サーボの設定の読み書きが終わるまでお待ちください。"));
        return;
    }
    const int address = _found[row].servo.address;
    // The same as typing the ID and Sub ID on a page: the hub's selection, which every page shows.
    if (!_hub._setSelectedServoAddress(address)) {
        showMessage(_hub.busRefusal(BusUse::SelectionChange).value_or(QString()));
        markSelectedServo();
        return;
    }
    showMessage(help("ID %1 / Sub ID %2 is the current servo.", "ID %1 / サブID %2 を選択しました。")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
}

// ---------------------------------------------------------------- profiles

QCoro::Task<> ServoListWindow::saveSettings()
{
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Profile))
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    const auto idle = runScope(Run::Save);
    const int address = _hub.selectedServoAddress();
    FileChoice choice;
    choice.mode = FileChoice::Mode::Save;
    choice.title = help("Save settings", "設定を保存");
    choice.nameFilter = profileFilter();
    choice.suggestedName = QStringLiteral("servo-ID%1-Sub%2.json").arg(servoIdOf(address)).arg(subIdOf(address));
    choice.defaultSuffix = QStringLiteral("json");
    const std::optional<QString> path = co_await _chooseFile(this, choice);
    if (!self || !hub)
        co_return;
    if (!path) {
        showMessage(help("Nothing was saved.", "保存しませんでした。"));
        co_return;
    }
    // The dialog was open a while: another run may hold the bus now.
    if (refused(Purpose::Profile))
        co_return;
    QString why;
    auto job = ProfileJob::start(&_hub, ProfileJob::Kind::Save, address, &why);
    if (!job) {
        showMessage(why);
        co_return;
    }
    showMessage(help("Reading the settings of ID %1 / Sub ID %2...", "ID %1 / サブID %2 の設定を読んでいます...")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
    progressTo(0, 1);
    // Named, not a temporary: a temporary std::function in a co_await expression is destroyed twice by
    // this compiler's coroutines.
    const ProfileProgress progress = progressSink();
    const ProfileReadResult read = co_await job->read(progress);
    job.reset();
    if (!self || !hub)
        co_return;
    if (!read.profile) {
        showMessage(help("The settings could not be read; no file was written.\n",
                         "設定を読めなかったため、ファイルは書いていません。\n") + read.error);
        co_return;
    }
    try {
        // Written whole or not at all: an older file of that name stays as it was on a failure.
        saveProfileFile(*read.profile, *path);
    } catch (const ProfileError &e) {
        showMessage(help("The file was not written.\n", "ファイルを書けませんでした。\n") + e.message());
        co_return;
    }
    const QString code = QStringLiteral("0x") + QString::number(read.profile->productCode, 16).toUpper();
    const QString product = read.profile->model.isEmpty() ? code : read.profile->model + QStringLiteral(", ") + code;
    showMessage(help("Saved %1 settings of ID %2 / Sub ID %3 (%4) to %5.",
                     "ID %2 / サブID %3 (%4) の設定 %1 件を %5 に保存しました。")
                    .arg(read.profile->parameters.size())
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address))
                    .arg(product, QDir::toNativeSeparators(*path)));
}

QCoro::Task<> ServoListWindow::compareWithFile()
{
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Profile))
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    const auto idle = runScope(Run::Compare);
    FileChoice choice;
    choice.mode = FileChoice::Mode::Open;
    choice.title = help("Compare with file", "ファイルと比較");
    choice.nameFilter = profileFilter();
    const std::optional<QString> path = co_await _chooseFile(this, choice);
    if (!self || !hub)
        co_return;
    if (!path) {
        showMessage(help("Nothing was compared.", "比較しませんでした。"));
        co_return;
    }
    // The whole file is checked before anything goes to the servo.
    ServoProfile file;
    try {
        file = loadProfileFile(*path);
    } catch (const ProfileError &e) {
        showMessage(help("This file cannot be used; nothing was sent to the servo.\n",
                         "このファイルは使えません。サーボには何も送っていません。\n") + e.message());
        co_return;
    }
    if (refused(Purpose::Profile))
        co_return;
    const int address = _hub.selectedServoAddress();
    QString why;
    auto job = ProfileJob::start(&_hub, ProfileJob::Kind::Compare, address, &why);
    if (!job) {
        showMessage(why);
        co_return;
    }
    showMessage(help("Reading the settings of ID %1 / Sub ID %2...", "ID %1 / サブID %2 の設定を読んでいます...")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
    progressTo(0, 1);
    // Named, not a temporary: a temporary std::function in a co_await expression is destroyed twice by
    // this compiler's coroutines.
    const ProfileProgress progress = progressSink();
    const ProfileReadResult read = co_await job->read(progress);
    job.reset();
    if (!self || !hub)
        co_return;
    if (!read.profile) {
        showMessage(help("The servo's settings could not be read.\n", "サーボの設定を読めませんでした。\n") + read.error);
        co_return;
    }
    _comparison = Comparison{address, *path, file, *read.profile, diffProfiles(file, *read.profile)};
    _leave.clear();
    fillDifferences();
    QString text = _comparison->differences.isEmpty() ? help("No differences.", "違いはありません。")
                                                      : help("Compared.", "比較しました。");
    qsizetype missing = 0;
    for (const ProfileDifference &d : std::as_const(_comparison->differences))
        missing += d.order != order::Product && file.entry(d.order) && !read.profile->entry(d.order) ? 1 : 0;
    if (missing == 1)
        text += sentenceGap() + help("1 value of the file is not on this servo and cannot be written.",
                            "ファイルの値のうち 1 件はこのサーボにないため書き込めません。");
    else if (missing > 1)
        text += sentenceGap() + help("%1 values of the file are not on this servo and cannot be written.",
                            "ファイルの値のうち %1 件はこのサーボにないため書き込めません。")
                           .arg(missing);
    if (file.productCode != read.profile->productCode)
        text += sentenceGap() + help("The file holds the settings of %1; the servo is %2.",
                            "このファイルは %1 の設定です。サーボは %2 です。")
                           .arg(productText(file.productCode), productText(read.profile->productCode));
    showMessage(text);
}

QList<int> ServoListWindow::tickedOrders() const
{
    QSet<int> ticked;
    for (int row = 0; row < _differences->rowCount(); ++row) {
        const QTableWidgetItem *item = _differences->item(row, NameColumn);
        if (item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked)
            ticked.insert(item->data(Qt::UserRole).toInt());
    }
    QList<int> orders;
    if (_comparison)
        for (const ProfileEntry &e : _comparison->file.parameters)
            if (ticked.contains(e.order))
                orders << e.order;
    return orders;
}

QCoro::Task<bool> ServoListWindow::confirmOtherProduct(int fileProduct, int servoProduct, int address)
{
    QPointer<OverlayDialog> dialog = new OverlayDialog(this, help("Another Product", "別の製品"));
    dialog->setObjectName(QStringLiteral("otherProductDialog"));
    dialog->setMessage(help("This file holds the settings of %1, but the servo at ID %3 / Sub ID %4 is %2. "
                            "Values another product does not know may set it up wrongly. Write the file anyway?",
                            "このファイルは %1 の設定ですが、ID %3 / サブID %4 のサーボは %2 です。"
                            "別の製品の値は正しく働かないことがあります。それでも書き込みますか？")
                           .arg(productText(fileProduct), productText(servoProduct))
                           .arg(servoIdOf(address))
                           .arg(subIdOf(address)));
    QPushButton *cancel = dialog->addButton(help("Cancel", "キャンセル"), kOtherProductCancel);
    dialog->addButton(help("Write Anyway", "書き込む"), kOtherProductWrite);
    // Leaving the servo as it is is the answer Enter gives.
    cancel->setAutoDefault(true);
    cancel->setDefault(true);
    dialog->open();
    cancel->setFocus(Qt::OtherFocusReason);
    co_return co_await OverlayDialog::execAsync(dialog) == kOtherProductWrite;
}

QCoro::Task<> ServoListWindow::writeFileToServo()
{
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Profile))
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    if (!_comparison || _comparison->address != _hub.selectedServoAddress()) {
        // Nothing is written before the user has seen what it changes: compare first.
        co_await compareWithFile();
        if (!self || !_comparison || _comparison->address != _hub.selectedServoAddress())
            co_return;
        if (!tickedOrders().isEmpty())
            showMessage(_message->text() + sentenceGap() +
                        help("Untick the values to leave as they are, then press \"Write file to servo...\" again.",
                             "そのままにする値のチェックを外してから、もう一度「ファイルをサーボに書き込む...」を押してください。"));
        co_return;
    }
    const QList<int> orders = tickedOrders();
    if (orders.isEmpty()) {
        showMessage(help("No value is ticked: nothing was written.", "チェックした値がないため、何も書き込んでいません。"));
        co_return;
    }
    const auto idle = runScope(Run::Write);
    const Comparison compared = *_comparison;
    const int address = compared.address;
    bool force = false;
    if (compared.file.productCode != compared.servo.productCode) {
        const bool confirmed = co_await confirmOtherProduct(compared.file.productCode, compared.servo.productCode, address);
        if (!self || !hub)
            co_return;
        if (!confirmed) {
            showMessage(help("The file is of another product: nothing was written.",
                             "別の製品のファイルのため、何も書き込んでいません。"));
            co_return;
        }
        force = true;
        if (refused(Purpose::Profile))
            co_return;
    }

    ServoProfile chosen = compared.file;
    chosen.parameters.clear();
    QStringList chosenNames;
    for (int o : orders) {
        chosen.parameters << *compared.file.entry(o);
        chosenNames << compared.file.entry(o)->name;
    }
    showMessage(help("Writing the ticked values to ID %1 / Sub ID %2...",
                     "ID %1 / サブID %2 にチェックした値を書き込んでいます...")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
    QString why;
    auto job = ProfileJob::start(&_hub, ProfileJob::Kind::Write, address, &why);
    if (!job) {
        showMessage(why);
        co_return;
    }
    progressTo(0, int(chosen.parameters.size()));
    const ProfileProgress progress = progressSink();
    const RestoreReport report = co_await job->write(chosen, force, progress);
    job.reset();
    if (!self || !hub)
        co_return;
    if (!report.refused.isEmpty()) {
        showMessage(report.productMismatch
                        ? help("The servo is not the product that was compared: nothing was written. Compare again.\n",
                               "比較したときと製品が違うため、何も書き込んでいません。もう一度比較してください。\n") +
                              report.refused
                        : help("Nothing was written.\n", "何も書き込んでいません。\n") + report.refused);
        co_return;
    }

    // What each written value became: saved with its group, or held only until the servo is switched
    // off (no save label, or its group was not saved).
    QStringList saved, heldOnly, notWritten;
    for (const QString &name : report.restored) {
        const ParameterInfo *info = findParameter(name);
        if (info && info->saveLabel && report.savedLabels.contains(*info->saveLabel))
            saved << name;
        else
            heldOnly << name;
    }
    for (const QString &name : std::as_const(chosenNames))
        if (!report.restored.contains(name))
            notWritten << name;
    const QString none = help("none", "なし");
    const QString comma = QStringLiteral(", ");
    QStringList lines;
    if (report.stopped)
        lines << help("The write stopped: the connection to the servo was lost.",
                      "サーボとの接続が切れたため、書き込みを中止しました。");
    else if (report.ok() && heldOnly.isEmpty())
        lines << (chosen.parameters.size() == 1
                      ? help("The ticked value was written, read back and saved.",
                             "チェックした値を書き込み、読み戻して確認し、保存しました。")
                      : help("All %1 ticked values were written, read back and saved.",
                             "チェックした %1 件の値をすべて書き込み、読み戻して確認し、保存しました。")
                            .arg(chosen.parameters.size()));
    else if (report.ok())
        lines << (chosen.parameters.size() == 1
                      ? help("The ticked value was written and read back.", "チェックした値を書き込み、読み戻して確認しました。")
                      : help("All %1 ticked values were written and read back.",
                             "チェックした %1 件の値をすべて書き込み、読み戻して確認しました。")
                            .arg(chosen.parameters.size()));
    if (!report.ok()) {
        lines << help("Written and read back: %1.", "書き込み・読み戻し確認済み: %1。")
                     .arg(report.restored.isEmpty() ? none : report.restored.join(comma));
        if (!saved.isEmpty())
            lines << help("Saved: %1.", "保存済み: %1。").arg(saved.join(comma));
        if (!notWritten.isEmpty())
            lines << help("Not written: %1.", "書き込めなかった値: %1。").arg(notWritten.join(comma));
    }
    if (!heldOnly.isEmpty())
        lines << help("Written but not saved, kept until the servo is switched off: %1.",
                      "書き込みましたが保存していません (電源を切るまで有効): %1。")
                     .arg(heldOnly.join(comma));
    if (!report.failures.isEmpty()) {
        lines << help("Failed:", "失敗:");
        lines << report.failures;
    }
    showMessage(lines.join(u'\n'));

    // The values read back equal the file's now: the comparison keeps what still differs.
    if (_comparison && _comparison->address == address && _comparison->path == compared.path) {
        for (ProfileEntry &e : _comparison->servo.parameters)
            if (report.restored.contains(e.name))
                e = *_comparison->file.entry(e.order);
        for (const QString &name : report.restored) {
            const ParameterInfo *info = findParameter(name);
            if (info && !_comparison->servo.entry(info->order))
                _comparison->servo.parameters << *_comparison->file.entry(info->order);
        }
        _comparison->differences = diffProfiles(_comparison->file, _comparison->servo);
        fillDifferences();
    }
}

} // namespace zelk
