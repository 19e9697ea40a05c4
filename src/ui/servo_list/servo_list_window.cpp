/*
 * Builds the servo list window and runs two of its jobs here: scanning the bus and choosing a
 * servo from the result. A scan takes the bus from the hub, collects the servos that answered,
 * asks each whether it has FOC, then replaces the stored list and redraws the table from it.
 * Choosing a row changes the hub's selection, and the hub's change signal leads back to marking
 * the matching row, with a filling flag that keeps redraws from counting as user input. One run
 * state decides which buttons work, and code that resumes after a wait first checks that window
 * and hub still exist.
 */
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

// Pads to four digits, so 0x1A becomes "0x001A"; a longer value keeps all its digits. The prefix
// is added apart from the digits, so toUpper() leaves its x small.
QString hex16(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }
// The two-digit form for addresses: 5 becomes "0x05".
QString hex8(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(2, u'0'); }

// The style's tick box is drawn in the window's own colours, which leave an unticked box invisible on
// black: a box in the outline colour, filled and ticked when checked.
class TickBoxDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Lets the base class draw the whole cell first and then paints over the check indicator
    // alone, so text, selection and focus keep the style's look. Cells that cannot be ticked are
    // left as the base class drew them.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!(index.flags() & Qt::ItemIsUserCheckable))
            return;
        // The option passed in does not yet describe this item; initStyleOption() fills in its
        // check state and text, and without that the style could not say where the tick box lies.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget *widget = opt.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        const QRect area = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        const QColor outline(0x28, 0xb4, 0xb9);
        painter->save();
        // Black covers the box the style has just drawn. On a selected row the highlight goes over
        // it, so that the patch does not stand out as a black square.
        painter->fillRect(area, Qt::black);
        if (opt.state & QStyle::State_Selected)
            painter->fillRect(area, opt.palette.highlight());
        painter->setRenderHint(QPainter::Antialiasing);
        // Two pixels less than the smaller side leave room for the outline. An area of 16 by 16 at
        // 0,0 has its centre at 7 and gives a side of 14, so the box runs from 7 - 7 + 0.5 = 0.5
        // to 14.5.
        const qreal side = std::min(area.width(), area.height()) - 2;
        const QRectF box(area.center().x() - side / 2 + 0.5, area.center().y() - side / 2 + 0.5, side, side);
        painter->setPen(QPen(outline, 1.5));
        painter->setBrush(checked ? QBrush(outline) : QBrush(Qt::NoBrush));
        painter->drawRoundedRect(box, 3, 3);
        if (checked) {
            QPainterPath tick;
            // The three points are fractions of the side, so the tick scales with the box. With a
            // side of 14 it starts about 3.1 right and 7.3 down, turns at 5.9 and 10.1, and ends
            // at 10.9 and 4.2.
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

// Qt::Window keeps this a top-level window although it has a parent, which would otherwise embed
// it. The hub is kept by reference and not owned. The language flag is copied from it so that a
// later change can be told from other hub changes.
ServoListWindow::ServoListWindow(HomePageState &hub, QWidget *parent)
    : QWidget(parent, Qt::Window), _hub(hub), _chooseFile(chooseFileWithSystemDialog), _japanese(hub.isJapanese())
{
    setObjectName(QStringLiteral("servoList"));
    setAttribute(Qt::WA_DeleteOnClose, false); // closing hides it; the list stays for the next look
    resize(760, 720);
    setMinimumSize(600, 440);
    // A plain widget fills its background from the palette when this is set, hence the black
    // Window colour just below.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setStyleSheet(QStringLiteral(
        "QTableWidget { background: black; color: white; border: 1.5px solid #0a6063; border-radius: 6px;"
        "  selection-background-color: rgba(40, 180, 185, 106); selection-color: white; }"
        "QTableWidget:focus { border-color: #ffd54f; }"
        "QHeaderView::section { background: black; color: rgba(255,255,255,180); border: none;"
        "  border-bottom: 1.5px solid #0a6063; padding: 2px 4px; }"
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
    // The buttons are made with empty labels; retranslate() at the end of the constructor gives
    // them their texts. Each of the bus and profile buttons starts a coroutine that goes on after
    // the click handler has returned.
    _scan = new ZelkOutlineButton(QString(), [this] {
        startGuarded(scanBus(), QStringLiteral("Servo list scan"));
    }, 130, this);
    _progress = new QProgressBar(this);
    // One step for each address probed, 200 in all. Other jobs set a range of their own through
    // progressTo(), so scanBus() sets this one again.
    _progress->setRange(0, kAddressCount);
    _progress->setValue(0);
    // The percentage it shows is read out with it.
    connect(_progress, &QProgressBar::valueChanged, this, [this] { _progress->setAccessibleDescription(_progress->text()); });
    _progress->setAccessibleDescription(_progress->text());
    bar->addWidget(_scan);
    bar->addWidget(_progress, 1);
    root->addLayout(bar);

    // ColumnCount stands last in the enum, so it equals the number of columns and grows when one
    // is added before it.
    _table = new QTableWidget(0, ColumnCount, this);
    _table->setShowGrid(false);
    _table->setWordWrap(false);
    _table->setCornerButtonEnabled(false);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table for the next widget in the tab order instead of walking through the
    // cells.
    _table->setTabKeyNavigation(false);
    _table->verticalHeader()->hide();
    _table->horizontalHeader()->setStretchLastSection(true);
    _table->horizontalHeader()->setHighlightSections(false);
    // Each header stands over its values, which sit at the left of their cells; the last column's
    // too, however wide it stretches.
    _table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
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

    // The whole bus as one thing.
    auto *busBar = new QHBoxLayout;
    busBar->setSpacing(8);
    _saveBus = new ZelkOutlineButton(QString(), [this] { startGuarded(saveBus(), QStringLiteral("Servo list save bus")); },
                                     110, this);
    _compareBus = new ZelkOutlineButton(QString(), [this] {
        startGuarded(compareBusWithFile(), QStringLiteral("Servo list compare bus"));
    }, 170, this);
    _writeBack = new ZelkOutlineButton(QString(), [this] { startGuarded(writeBack(), QStringLiteral("Servo list write back")); },
                                       110, this);
    _replace = new ZelkOutlineButton(QString(), [this] {
        startGuarded(replaceServo(), QStringLiteral("Servo list replace"));
    }, 140, this);
    _updateAll = new ZelkOutlineButton(QString(), [this] {
        startGuarded(updateEveryServo(), QStringLiteral("Servo list update every servo"));
    }, 160, this);
    for (ZelkOutlineButton *button : {_saveBus, _compareBus, _writeBack, _replace, _updateAll})
        busBar->addWidget(button);
    busBar->addStretch(1);
    root->addLayout(busBar);

    // The virtual bus's bench: only while VIRTUAL is the connected port.
    _benchBar = new QWidget(this);
    // The label and both buttons are children of this one widget, so hiding it takes the whole row
    // out of the layout.
    auto *benchBar = new QHBoxLayout(_benchBar);
    benchBar->setContentsMargins(0, 0, 0, 0);
    benchBar->setSpacing(8);
    // Unplugging is a plain call that finishes within the click; plugging in is a coroutine like
    // the other jobs.
    _unplug = new ZelkOutlineButton(QString(), [this] { unplugSelectedServo(); }, 150, _benchBar);
    _plugNew = new ZelkOutlineButton(QString(), [this] {
        startGuarded(plugInNewServo(), QStringLiteral("Servo list plug in"));
    }, 190, _benchBar);
    _benchBar->setObjectName(QStringLiteral("servoListBench"));
    auto *benchLabel = new QLabel(_benchBar);
    // retranslate() finds the label by this name, as no member points to it. Renaming it here
    // alone would leave the label without text.
    benchLabel->setObjectName(QStringLiteral("servoListBenchLabel"));
    benchBar->addWidget(benchLabel);
    benchBar->addWidget(_unplug);
    benchBar->addWidget(_plugNew);
    benchBar->addStretch(1);
    _benchBar->hide();
    root->addWidget(_benchBar);

    _comparisonLabel = new QLabel(this);
    _comparisonLabel->setObjectName(QStringLiteral("servoListComparison"));
    _comparisonLabel->setWordWrap(true);
    // Plain text shows characters such as < and & as they are instead of reading them as markup.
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
    _differences->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The view does not take ownership of a delegate, so the table is made its parent and deletes
    // it. Each of the two tables with ticks gets a delegate of its own, since Qt advises against
    // sharing one between views.
    _differences->setItemDelegateForColumn(NameColumn, new TickBoxDelegate(_differences));
    root->addWidget(_differences, 3);

    // In the differences' place while a bus comparison or an update of every servo is shown.
    _busTable = new QTableWidget(0, BusColumnCount, this);
    _busTable->setObjectName(QStringLiteral("servoListBus"));
    _busTable->setShowGrid(false);
    _busTable->setWordWrap(false);
    _busTable->setCornerButtonEnabled(false);
    _busTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    _busTable->setSelectionMode(QAbstractItemView::SingleSelection);
    _busTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _busTable->setTabKeyNavigation(false);
    _busTable->verticalHeader()->hide();
    _busTable->horizontalHeader()->setStretchLastSection(true);
    _busTable->horizontalHeader()->setHighlightSections(false);
    _busTable->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _busTable->setItemDelegateForColumn(BusServoColumn, new TickBoxDelegate(_busTable));
    _busTable->hide();
    root->addWidget(_busTable, 3);

    // One servo's share of an update of every servo; the bar above shows the whole.
    _servoProgress = new QProgressBar(this);
    _servoProgress->setObjectName(QStringLiteral("servoListServoProgress"));
    // A thousand steps let the bar move by a tenth of a percent; 500 reads as 50%.
    _servoProgress->setRange(0, 1000);
    connect(_servoProgress, &QProgressBar::valueChanged, this,
            [this] { _servoProgress->setAccessibleDescription(_servoProgress->text()); });
    _servoProgress->hide();
    root->addWidget(_servoProgress);

    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("servoListMessage"));
    _message->setWordWrap(true);
    _message->setTextFormat(Qt::PlainText);
    // Lets the user mark and copy a message, such as the reason a scan failed.
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A long list of failures scrolls instead of squeezing the tables.
    auto *messageArea = new QScrollArea(this);
    messageArea->setObjectName(QStringLiteral("servoListMessageArea"));
    // The label takes the width of the area and wraps to it, which is why no horizontal scroll bar
    // is needed. Up to the maximum height set below the area can follow its content; beyond that
    // it scrolls.
    messageArea->setWidgetResizable(true);
    messageArea->setFrameShape(QFrame::NoFrame);
    messageArea->setFocusPolicy(Qt::NoFocus);
    messageArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    messageArea->setMaximumHeight(130);
    messageArea->viewport()->setAutoFillBackground(false);
    messageArea->setWidget(_message);
    root->addWidget(messageArea);

    // Each call puts its second widget right after its first, so the pairs form one chain and
    // their order matters. Hidden and disabled widgets stay in the chain and are skipped by the
    // Tab key.
    setTabOrder(_scan, _table);
    setTabOrder(_table, _save);
    setTabOrder(_save, _compare);
    setTabOrder(_compare, _write);
    setTabOrder(_write, _saveBus);
    setTabOrder(_saveBus, _compareBus);
    setTabOrder(_compareBus, _writeBack);
    setTabOrder(_writeBack, _replace);
    setTabOrder(_replace, _updateAll);
    setTabOrder(_updateAll, _unplug);
    setTabOrder(_unplug, _plugNew);
    setTabOrder(_plugNew, _differences);
    setTabOrder(_differences, _busTable);

    // Moving through the rows with the keyboard chooses as a click does.
    connect(_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
        // Moving sideways within a row changes the cell but not the servo, so it chooses nothing.
        // The flag shuts out the moves that fillTable() and markSelectedServo() make themselves,
        // which would otherwise come back as a choice by the user.
        if (!_filling && row >= 0 && row != previousRow)
            chooseRow(row);
    });
    // A click or Enter on the row already marked chooses it again (the pages may have moved on).
    connect(_table, &QTableWidget::cellClicked, this, [this](int row, int) { chooseRow(row); });
    connect(_table, &QTableWidget::cellActivated, this, [this](int row, int) { chooseRow(row); });
    // The signal also comes when code fills or changes items, so the handler lets through just
    // changes to a tickable item in the tick column while no filling is under way.
    connect(_differences, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (_filling || item->column() != NameColumn || !(item->flags() & Qt::ItemIsUserCheckable))
            return;
        // The item carries its parameter's order number in UserRole. The set holds what was
        // unticked, so an empty set means that every difference is to be written.
        const int o = item->data(Qt::UserRole).toInt();
        if (item->checkState() == Qt::Checked)
            _leave.remove(o);
        else
            _leave.insert(o);
    });
    connect(_busTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (_filling || item->column() != BusServoColumn || !(item->flags() & Qt::ItemIsUserCheckable))
            return;
        // Kept as a change from the row's default tick, so a redraw (another language) keeps it.
        const int address = item->data(Qt::UserRole).toInt();
        // The item also carries its default tick. A row ticked by default enters the set when it
        // is unticked and leaves it when it is ticked again; for a row unticked by default it is
        // the other way round.
        const bool byDefault = item->data(Qt::UserRole + 2).toBool();
        if ((item->checkState() == Qt::Checked) != byDefault)
            _busToggled.insert(address);
        else
            _busToggled.remove(address);
    });
    // Both branches end up marking the selected servo, because retranslate() redraws the table and
    // fillTable() marks the row at its end. The bench row is looked at on every change, since the
    // connected port may be another one.
    connect(&_hub, &HomePageState::changed, this, [this] {
        showBenchBar();
        if (_hub.isJapanese() != _japanese) {
            _japanese = _hub.isJapanese();
            retranslate();
        } else {
            markSelectedServo();
        }
    });
    // Must come last: it sets texts on the widgets made above and fills all three tables.
    retranslate();
}

ServoListWindow::~ServoListWindow() = default;

// Both texts stand at the call, and the window's own copy of the flag picks one. Where a text has
// %1 or %2, both languages need the same placeholders, as the caller fills them in afterwards.
QString ServoListWindow::help(const char *english, const char *japanese) const
{
    return QString::fromUtf8(_japanese ? japanese : english);
}

QString ServoListWindow::sentenceGap() const
{
    // Japanese sentences follow each other without a blank.
    return _japanese ? QString() : QStringLiteral(" ");
}

// Sets every fixed text again and redraws the tables, whose cells hold translated words too. It
// may run in the middle of a job, so texts that depend on the run are chosen from _run instead of
// being reset to their idle form.
void ServoListWindow::retranslate()
{
    setWindowTitle(help("ZELK Servos", "ZELK サーボ一覧"));
    _scan->setLabel(isScanning() ? help("Scanning...", "スキャン中...") : help("Scan bus", "バスをスキャン"));
    _save->setLabel(help("Save settings...", "設定を保存..."));
    _compare->setLabel(help("Compare with file...", "ファイルと比較..."));
    _write->setLabel(help("Write file to servo...", "ファイルをサーボに書き込む..."));
    _saveBus->setLabel(help("Save bus...", "バスを保存..."));
    _compareBus->setLabel(help("Compare bus with file...", "バスをファイルと比較..."));
    _writeBack->setLabel(help("Write back...", "書き戻す..."));
    _replace->setLabel(help("Replace a servo...", "サーボを交換..."));
    // setRun() chooses this label, the scan button's label and the progress bar's name by the same
    // conditions, so a change of wording belongs in both places.
    _updateAll->setLabel(_run == Run::UpdateAll ? help("Cancel update", "更新を中止")
                                                : help("Update every servo...", "全サーボを更新..."));
    _servoProgress->setAccessibleName(help("Progress of this servo", "このサーボの進み具合"));
    _unplug->setLabel(help("Unplug servo", "サーボを外す"));
    _plugNew->setLabel(help("Plug in new servo...", "新しいサーボを接続..."));
    if (auto *label = _benchBar->findChild<QLabel *>(QStringLiteral("servoListBenchLabel")))
        label->setText(help("Virtual bus:", "仮想バス:"));
    _busTable->setAccessibleName(help("Servos of the bus and of the file", "バスとファイルのサーボ"));
    _progress->setAccessibleName(_run == Run::None || isScanning() ? help("Scan progress", "スキャンの進み具合")
                                                                   : help("Progress", "進み具合"));
    _table->setAccessibleName(help("Servos on the bus", "バス上のサーボ"));
    _table->setHorizontalHeaderLabels({help("ID", "ID"), help("Sub ID", "サブID"), help("Address", "アドレス"),
                                       help("Product", "製品コード"), help("Model", "モデル"),
                                       help("Version", "バージョン"), help("FOC", "FOC")});
    _differences->setAccessibleName(help("Values that differ from the file", "ファイルと異なる値"));
    _differences->setHorizontalHeaderLabels({help("Parameter", "パラメーター"), help("Servo", "サーボの値"),
                                             help("File", "ファイルの値")});
    // A message is kept as finished text in the old language and cannot be translated, so it is
    // dropped.
    _message->clear();
    _message->setAccessibleName(QString());
    fillTable();
    fillDifferences();
    fillBusTable();
}

// Rebuilds the table from _found with row n showing entry n, which chooseRow() relies on to turn a
// row back into a servo.
void ServoListWindow::fillTable()
{
    _filling = true;
    // The guard clears the flag however the function is left; a flag left set would make the
    // window ignore key moves and ticks.
    const auto done = qScopeGuard([this] { _filling = false; });
    _table->clearContents();
    _table->setRowCount(int(_found.size()));
    for (int row = 0; row < _found.size(); ++row) {
        const ServoScanResult &servo = _found[row].servo;
        const std::optional<bool> foc = _found[row].hasFoc;
        // The entries stand in the order of the Column enum, which also gives the headers their
        // places. A product without a known model name reads UNKNOWN. FOC has three answers: yes,
        // no, and unknown when the servo did not reply.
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
            // Leaves out the editable and checkable flags, which a new item has by default.
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            _table->setItem(row, column, item);
        }
    }
    // Widths are measured from the contents, so this has to follow the filling.
    _table->resizeColumnsToContents();
    // Room between the columns, so that neighbouring values do not read as one.
    for (int column = 0; column + 1 < ColumnCount; ++column)
        _table->setColumnWidth(column, _table->columnWidth(column) + 16);
    // Stays last, as it may set and clear the filling flag itself; items changed after it would no
    // longer be covered.
    markSelectedServo();
}

// Brings the window in line with the hub's selection. During a run the comparison is kept even if
// the selection differs, because the job may be working with it; setRun() calls this again at the
// end of the run and so catches up.
void ServoListWindow::markSelectedServo()
{
    // A comparison belongs to its servo: another selected servo has not been compared.
    if (_comparison && _run == Run::None && _comparison->address != _hub.selectedServoAddress()) {
        // The unticked orders belong to this comparison and go with it. Left behind, they would
        // untick the same parameters in the next servo's comparison.
        _comparison.reset();
        _leave.clear();
        fillDifferences();
    }
    // The row of the servo the pages show is marked; none when it is not in the list.
    int selectedRow = -1;
    for (int row = 0; row < _found.size(); ++row)
        if (_found[row].servo.address == _hub.selectedServoAddress())
            selectedRow = row;
    // currentRow() is -1 when no row is current, so a servo missing from the list with nothing
    // marked also ends here.
    if (selectedRow == _table->currentRow())
        return;
    // Moving the current cell sends the same signal as the arrow keys; without the flag it would
    // call chooseRow() and select the servo a second time.
    _filling = true;
    const auto done = qScopeGuard([this] { _filling = false; });
    if (selectedRow >= 0) {
        _table->setCurrentCell(selectedRow, 0);
    } else {
        // The current cell and the selection are separate states of the view, so both are cleared;
        // otherwise a row could stay highlighted for a servo that is not the selected one.
        _table->setCurrentCell(-1, -1);
        _table->clearSelection();
    }
}

// Replaces the message before it. The text is also the accessible name, so a screen reader gets
// the same words.
void ServoListWindow::showMessage(const QString &text)
{
    _message->setText(text);
    _message->setAccessibleName(text);
}

// The one place where _run changes, which keeps buttons, labels and the second progress bar in
// step with it. The servo table stays enabled during a run; chooseRow() decides for itself when to
// refuse.
void ServoListWindow::setRun(Run run)
{
    _run = run;
    const bool idle = run == Run::None;
    for (ZelkOutlineButton *button : {_scan, _save, _compare, _write, _saveBus, _compareBus, _writeBack, _replace})
        button->setEnabled(idle);
    // While every servo is updated, its button cancels the update.
    _updateAll->setEnabled(idle || run == Run::UpdateAll);
    _updateAll->setLabel(run == Run::UpdateAll ? help("Cancel update", "更新を中止")
                                               : help("Update every servo...", "全サーボを更新..."));
    _servoProgress->setVisible(run == Run::UpdateAll);
    _scan->setLabel(run == Run::Scan ? help("Scanning...", "スキャン中...") : help("Scan bus", "バスをスキャン"));
    _progress->setAccessibleName(idle || run == Run::Scan ? help("Scan progress", "スキャンの進み具合")
                                                          : help("Progress", "進み具合"));
    if (idle)
        markSelectedServo();
}

// The callback may be called after the window has been deleted. The QPointer is null by then, and
// the call does nothing.
ProfileProgress ServoListWindow::progressSink()
{
    return [self = QPointer<ServoListWindow>(this)](int done, int total) {
        if (self)
            self->progressTo(done, total);
    };
}

void ServoListWindow::progressTo(int done, int total)
{
    // A range of 0 to 0 would turn the bar into a busy indicator, so the end is at least 1. The
    // range goes first because QProgressBar ignores a value outside it. A done of 7 with a total
    // of 5 is held at 5, and 0 of 0 shows as 0 of 1.
    _progress->setRange(0, std::max(total, 1));
    _progress->setValue(std::clamp(done, 0, std::max(total, 1)));
}

QString ServoListWindow::refusal(Purpose purpose) const
{
    // The bus's owner says who holds it; choosing a servo needs no port.
    const BusUse use = purpose == Purpose::Choose  ? BusUse::SelectionChange
                       : purpose == Purpose::Scan ? BusUse::BusScan
                       : purpose == Purpose::Bus  ? BusUse::BusBackup
                                                  : BusUse::ProfileSave;
    // Asked before the connection, so a bus in use is named as the reason even when the port is
    // gone as well.
    if (const auto why = _hub.busRefusal(use))
        return *why;
    if (purpose != Purpose::Choose && !_hub.isConnected())
        return help("ZELK is not connected.", "ZELKが接続されていません。");
    // Empty means that the use may go ahead.
    return {};
}

// Shows the reason as a side effect. It is a check and does not take the bus, so scanBus() still
// has to handle a refusal when it does.
bool ServoListWindow::refused(Purpose purpose)
{
    const QString why = refusal(purpose);
    if (!why.isEmpty())
        showMessage(why);
    return !why.isEmpty();
}

// The caller has to keep the guard in a variable for as long as the run lasts; a discarded one
// would end the run at once. In a coroutine it lives in the frame, so each co_return, and an
// exception too, makes the window idle again.
QScopeGuard<std::function<void()>> ServoListWindow::runScope(Run run)
{
    setRun(run);
    return QScopeGuard<std::function<void()>>([self = QPointer<ServoListWindow>(this)] {
        if (self)
            self->setRun(Run::None);
    });
}

// Runs in three stages: probe all addresses, ask each servo found about FOC, then show the result.
// The new list is built in a local and stored at the end, so a scan that fails or is cut off
// leaves the old list in place.
QCoro::Task<> ServoListWindow::scanBus()
{
    // A second start during a run returns silently, without replacing the message of the run under
    // way.
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Scan))
        co_return;
    // The window can be deleted while the coroutine waits, which leaves this dangling. After each
    // co_await, self is tested before a member is used.
    QPointer<ServoListWindow> self(this);
    const auto idle = runScope(Run::Scan);
    _progress->setRange(0, kAddressCount);
    _progress->setValue(0);
    showMessage(help("Scanning the bus...", "バスをスキャンしています..."));

    const std::chrono::microseconds wait = isNetworkPortName(_hub.connectedPortName().value_or(QString()))
                                               ? kNetworkScanWait
                                               : HomePageState::kDefaultBusScanWait;
    // The hub can go in the meantime too, and _hub is a plain reference that cannot show it.
    QPointer<HomePageState> hub(&_hub);
    auto progress = [self](int address) {
        // Turns an address into its place among the probes, four to each ID: ID 3 / Sub ID 2 gives
        // (3 - 1) * 4 + 2 = 10, and ID 50 / Sub ID 4 gives 200, the end of the bar.
        if (self)
            self->_progress->setValue((servoIdOf(address) - 1) * 4 + subIdOf(address));
    };
    // The FOC questions after the scan are part of it: the bus is held across both.
    QString why;
    // The bus may be refused here although the check above passed, and why then holds the reason
    // to show. Both the scan and the FOC questions pass the ticket, which ties them to this hold.
    auto hold = _hub.takeBus(BusUse::BusScan, {}, 0, &why);
    if (!hold) {
        showMessage(why);
        co_return;
    }
    QList<ServoScanResult> servos;
    try {
        servos = co_await _hub.scanAllServos(wait, progress, hold->ticket());
    } catch (const std::exception &e) {
        // The failure is logged even when the window is gone; just the message needs it. The list
        // and the bar keep what they showed.
        logLine(QStringLiteral("Servo list scan failed: ") + QString::fromLocal8Bit(e.what()));
        if (self)
            showMessage(help("The scan failed: ", "スキャンに失敗しました: ") + QString::fromLocal8Bit(e.what()));
        co_return;
    }
    // Both are needed from here on: the window for its widgets and the hub for the next questions.
    if (!self || !hub)
        co_return;
    // Fills the bar whatever address was reported last. The FOC questions below do not move it.
    _progress->setValue(kAddressCount);

    // FOC servos answer FOC_LEARNING; the others say it is unsupported (as the synchro wizard tells).
    QList<Found> found;
    // The list lives in the coroutine's frame, so the reference stays valid across the wait inside
    // the loop. The servos are asked one after another.
    for (const ServoScanResult &servo : std::as_const(servos)) {
        const std::optional<QString> answer =
            co_await _hub.readParameterAtAddress(servo.address, order::FocLearning, hold->ticket());
        if (!self || !hub)
            co_return;
        std::optional<bool> foc;
        // No answer leaves foc empty, which the table shows as unknown. "Unsupported", with or
        // without blanks around it, means no FOC, and any other answer means FOC.
        if (answer)
            foc = answer->trimmed() != QStringLiteral("Unsupported");
        found.append(Found{servo, foc});
    }
    // Given back before the result is shown, as nothing below talks to the servos.
    hold->release();
    _found = found;
    fillTable();
    // A port lost during the scan can also leave the list empty, so this is tested first;
    // otherwise the message would say that no servo answered.
    if (!_hub.isConnected())
        showMessage(help("ZELK is not connected.", "ZELKが接続されていません。"));
    else if (_found.isEmpty())
        showMessage(help("No servo answered.", "応答したサーボはありません。"));
    else if (_found.size() == 1)
        showMessage(help("1 servo found.", "サーボが 1 台見つかりました。"));
    else
        showMessage(help("%1 servos found.", "サーボが %1 台見つかりました。").arg(_found.size()));
}

// Reached by keyboard moves, clicks and Enter. It changes the hub's selection and leaves the
// marking of the row to markSelectedServo().
void ServoListWindow::chooseRow(int row)
{
    // The row is used directly as an index into _found, so the table must keep the order
    // fillTable() gave it and cannot be sorted by itself.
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
        // The click or key has already moved the mark to the new row, so it is put back on the
        // servo that is still selected.
        markSelectedServo();
        return;
    }
    showMessage(help("ID %1 / Sub ID %2 is the current servo.", "ID %1 / サブID %2 を選択しました。")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
}

} // namespace zelk
