/*
 * Shows the bus log in a window with filters for line kind and address, and lets the user pause,
 * clear, copy or save it. The filter controls feed chooseKind and applyAddressText, which both
 * pass a kind mask and an address filter to the model; the table shows the rows the model then
 * offers. updateCounts rebuilds the status line from the model and the window's flags after each
 * such change. All visible texts are set by retranslate, once at the end of construction and again
 * when the hub's language changes.
 */
#include "bus_monitor/bus_monitor_window.h"

#include "bus_log.h"
#include "hub/home_page_state.h"
#include "widgets/zelk_button.h"
#include "widgets/zelk_outline.h"
#include "widgets/zelk_selectbox.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace zelk {

namespace {

// One entry of the kind filter: its label in both languages and the log kinds it lets through. The
// entry's index in the table is the choice number used throughout the window, so inserting a row
// renumbers those after it.
struct KindChoice
{
    const char *english;
    const char *japanese;
    std::uint32_t mask;
};

constexpr std::uint32_t bit(BusLogKind kind) { return busLogKindBit(kind); }

// The prefixes are the log's own words, so they read the same in both languages.
const KindChoice kKindChoices[] = {
    {"All", "すべて", kAllBusLogKinds},
    {"GET", "GET", bit(BusLogKind::Get)},
    {"SET", "SET", bit(BusLogKind::Set)},
    {"SET(wait)", "SET(wait)", bit(BusLogKind::SetWait)},
    {"PARAM_WRITE(wait)", "PARAM_WRITE(wait)", bit(BusLogKind::ParamWriteWait)},
    {"STATUS", "STATUS", bit(BusLogKind::Status)},
    {"GET + STATUS", "GET + STATUS", bit(BusLogKind::Get) | bit(BusLogKind::Status)},
    {"0xA4", "0xA4", bit(BusLogKind::A4)},
    {"SERVO TEST A4", "SERVO TEST A4", bit(BusLogKind::ServoTestA4)},
    {"IS THIS YOU", "IS THIS YOU", bit(BusLogKind::IsThisYou)},
    {"SYNCHRO", "SYNCHRO", bit(BusLogKind::Synchro)},
    {"CONNECT / SPEED", "接続 / 速度", bit(BusLogKind::Event)},
    {"Other", "その他", bit(BusLogKind::Other)},
};

// A text field of the project's look that takes any text (the shared ZelkTextField is numeric).
QLineEdit *plainEdit()
{
    auto *edit = new QLineEdit;
    edit->setFrame(false);
    // Expanding both ways with a minimum of zero leaves the size of the field to the box around
    // it.
    edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    edit->setMinimumSize(0, 0);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0;"
                                       " color: white; selection-color: white;"
                                       " selection-background-color: rgba(40, 180, 185, 102); }"));
    return edit;
}

} // namespace

std::uint32_t BusMonitorWindow::kindMaskOfChoice(int choice)
{
    // A number outside the table shows everything instead of reading past its end.
    return choice >= 0 && choice < kindChoiceCount() ? kKindChoices[choice].mask : kAllBusLogKinds;
}

int BusMonitorWindow::kindChoiceCount() { return static_cast<int>(std::size(kKindChoices)); }

BusMonitorWindow::BusMonitorWindow(HomePageState &hub, QWidget *parent)
    : QWidget(parent, Qt::Window), _hub(hub), _japanese(hub.isJapanese()), _model(new BusLogModel(BusLogStore::kDefaultCapacity, true, this))
{
    setObjectName(QStringLiteral("busMonitor"));
    setAttribute(Qt::WA_DeleteOnClose, false); // closing hides it; it keeps listening
    resize(900, 560);
    setMinimumSize(560, 320);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setStyleSheet(QStringLiteral(
        "QTableView { background: black; color: white; border: 1.5px solid #0a6063; border-radius: 6px;"
        "  selection-background-color: rgba(40, 180, 185, 106); selection-color: white; }"
        "QTableView:focus { border-color: #ffd54f; }"
        "QHeaderView::section { background: black; color: rgba(255,255,255,180); border: none;"
        "  border-bottom: 1.5px solid #0a6063; padding: 2px 8px; }"
        "QLabel { color: white; }"));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(16, 12, 16, 10);
    root->setSpacing(10);

    // Filters and actions in one row.
    auto *bar = new QHBoxLayout;
    bar->setSpacing(8);
    _kindLabel = new QLabel(this);
    QList<ZelkSelectItem> items;
    for (int i = 0; i < kindChoiceCount(); ++i)
        items.append({QString::fromUtf8(kKindChoices[i].english), i});
    // The items start out in English; retranslate replaces them with the current language at the
    // end of the constructor.
    _kindFilter = new ZelkSelectBox(items.first().label, [this](const QString &label) { chooseKind(label); }, 190, items,
                                    QString(), this);
    _kindLabel->setBuddy(_kindFilter->comboBox());
    _addressLabel = new QLabel(this);
    _address = plainEdit();
    auto *addressBox = new ZelkOutline(110, _address, this);
    _addressLabel->setBuddy(_address);
    connect(_address, &QLineEdit::textChanged, this, &BusMonitorWindow::applyAddressText);

    // The buttons start without labels because retranslate supplies them.
    _pause = new ZelkOutlineButton(QString(), [this] { setPaused(!_paused); }, 104, this);
    // The handler uses _message, which is created further down. That works because the handler
    // runs only on a press, after construction.
    _clear = new ZelkOutlineButton(QString(), [this] {
        _model->clear();
        _message->clear();
        updateCounts();
    }, 90, this);
    _copy = new ZelkOutlineButton(QString(), [this] { copySelection(); }, 90, this);
    _save = new ZelkOutlineButton(QString(), [this] { onSavePressed(); }, 150, this);

    bar->addWidget(_kindLabel);
    bar->addWidget(_kindFilter);
    bar->addSpacing(8);
    bar->addWidget(_addressLabel);
    bar->addWidget(addressBox);
    bar->addStretch(1);
    bar->addWidget(_pause);
    bar->addWidget(_clear);
    bar->addWidget(_copy);
    bar->addWidget(_save);
    root->addLayout(bar);

    // The list: fixed row heights and no word wrap, so a million rows cost no layout.
    _view = new QTableView(this);
    _view->setModel(_model);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF gives -1 for a font sized in pixels, hence the fallback to 10.
    mono.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() : 10);
    _view->setFont(mono);
    _view->setShowGrid(false);
    _view->setWordWrap(false);
    _view->setCornerButtonEnabled(false);
    // copySelection depends on this: selectedRows returns only rows that are selected across all
    // their columns.
    _view->setSelectionBehavior(QAbstractItemView::SelectRows);
    _view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    _view->verticalHeader()->hide();
    _view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _view->verticalHeader()->setDefaultSectionSize(QFontMetrics(mono).height() + 4);
    _view->horizontalHeader()->setSectionResizeMode(BusLogModel::TimeColumn, QHeaderView::Fixed);
    // The width is measured from a sample of seven digits and three decimals plus 24 of padding,
    // so the column need not be fitted to its contents as lines arrive.
    _view->horizontalHeader()->resizeSection(BusLogModel::TimeColumn, QFontMetrics(mono).horizontalAdvance(QStringLiteral("0000000.000")) + 24);
    _view->horizontalHeader()->setStretchLastSection(true);
    _view->horizontalHeader()->setHighlightSections(false);
    // Key presses reach the focused table before this window, so Ctrl+C has to be caught by a
    // filter.
    _view->installEventFilter(this);
    root->addWidget(_view, 1);

    auto *status = new QHBoxLayout;
    _counts = new QLabel(this);
    _message = new QLabel(this);
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _message->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status->addWidget(_counts);
    status->addWidget(_message, 1);
    root->addLayout(status);

    // Each call links one pair, so the calls form a chain and must stay in this order. A new
    // control has to be linked in between its neighbours.
    setTabOrder(_kindFilter->comboBox(), _address);
    setTabOrder(_address, _pause);
    setTabOrder(_pause, _clear);
    setTabOrder(_clear, _copy);
    setTabOrder(_copy, _save);
    setTabOrder(_save, _view);

    // Follow the tail while the user is at the bottom; scrolling up stops it, back down resumes it.
    QScrollBar *bar2 = _view->verticalScrollBar();
    // _scrolling marks moves made by the window itself, so that only other moves decide whether to
    // follow.
    connect(bar2, &QScrollBar::valueChanged, this, [this, bar2](int value) {
        if (!_scrolling)
            _following = value >= bar2->maximum();
    });
    // New rows raise the maximum. If it goes from 100 to 120 while the bar stands at 100, the view
    // moves on to 120; if the user had scrolled up to 80, it stays there. While paused it also
    // stays.
    connect(bar2, &QScrollBar::rangeChanged, this, [this, bar2](int, int maximum) {
        if (_following && !_paused) {
            _scrolling = true;
            bar2->setValue(maximum);
            _scrolling = false;
        }
    });
    connect(_model, &BusLogModel::batchAdded, this, &BusMonitorWindow::updateCounts);
    connect(_model, &QAbstractItemModel::modelReset, this, &BusMonitorWindow::updateCounts);
    // The hub's signal does not say what changed, so the language is compared first. Without that
    // check, every change would wipe the message through retranslate.
    connect(&_hub, &HomePageState::changed, this, [this] {
        if (_hub.isJapanese() != _japanese) {
            _japanese = _hub.isJapanese();
            retranslate();
        }
    });
    // Has to come last, since it touches the filters, buttons, table and labels created above.
    retranslate();
}

BusMonitorWindow::~BusMonitorWindow()
{
    // The view goes first: it must not ask the model for rows while the model is being torn down.
    delete _view;
    // The model is a child of this window and goes later, when the QWidget base class deletes the
    // remaining children.
    _view = nullptr;
}

QString BusMonitorWindow::help(const char *english, const char *japanese) const
{
    // The literals are UTF-8, so the Japanese texts must be decoded as such.
    return QString::fromUtf8(_japanese ? japanese : english);
}

void BusMonitorWindow::retranslate()
{
    setWindowTitle(help("ZELK Bus Monitor", "ZELK バスモニター"));
    _kindLabel->setText(help("Lines", "種類"));
    _kindFilter->setLabel(_kindLabel->text());
    QList<ZelkSelectItem> items;
    for (int i = 0; i < kindChoiceCount(); ++i)
        items.append({help(kKindChoices[i].english, kKindChoices[i].japanese), i});
    // Indexing by _kindChoice works because each item's value equals its position. Keeping the
    // number rather than the label carries the choice over a language change, when "All" becomes
    // "すべて".
    _kindFilter->update(items[_kindChoice].label, items, QString());
    _addressLabel->setText(help("Address", "アドレス"));
    _address->setAccessibleName(_addressLabel->text());
    _address->setPlaceholderText(help("all", "すべて"));
    _address->setToolTip(help("ID (1), ID/Sub ID (1/2) or address byte (0x41); empty for all",
                              "ID (1)、ID/サブID (1/2)、またはアドレス (0x41)。空欄ですべて"));
    _pause->setLabel(_paused ? help("Resume", "再開") : help("Pause", "一時停止"));
    _clear->setLabel(help("Clear", "クリア"));
    _copy->setLabel(help("Copy", "コピー"));
    _save->setLabel(help("Save shown...", "表示行を保存..."));
    _model->setHeaders(help("Time (ms)", "時間 (ms)"), help("Line", "ログ"));
    _view->setAccessibleName(help("Bus log", "バスログ"));
    // The last message was written in the previous language, so it is dropped rather than left
    // standing.
    _message->clear();
    applyAddressText();
    updateCounts();
}

void BusMonitorWindow::chooseKind(const QString &label)
{
    // The select box reports only a label, so it is looked up among the items now shown. Labels
    // must therefore be unique within a language; an unknown one leaves the choice as it was.
    for (const ZelkSelectItem &item : _kindFilter->selectItems())
        if (item.label == label)
            _kindChoice = item.value;
    // setFilter takes both filters at once, so the address filter is read back and passed along
    // unchanged. applyAddressText does the same with the kind mask.
    _model->setFilter(kindMaskOfChoice(_kindChoice), _model->addressFilter());
    updateCounts();
}

void BusMonitorWindow::applyAddressText()
{
    const auto filter = parseBusLogAddressFilter(_address->text());
    // Remembered so that updateCounts can add the hint on accepted forms for as long as the text
    // is not understood.
    _addressValid = filter.has_value();
    // A text that names no address keeps the filter as it was until it does.
    if (filter)
        _model->setFilter(_model->kindMask(), *filter);
    updateCounts();
}

namespace {
// "1 line", "2 lines".
QString linesText(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(count);
}
} // namespace

void BusMonitorWindow::updateCounts()
{
    QString text;
    const int shown = _model->rowCount();
    const qsizetype total = static_cast<qsizetype>(_model->store().size());
    // With 12 of 3000 lines passing the filter, the English text is "12 of 3000 lines shown". The
    // Japanese one names the total first, so its arguments are in the opposite order.
    if (_model->filtered())
        text = _japanese ? QStringLiteral("%1 行中 %2 行を表示").arg(total).arg(shown)
                         : QStringLiteral("%1 of %2 shown").arg(shown).arg(linesText(total));
    else
        text = _japanese ? QStringLiteral("%1 行").arg(total) : linesText(total);
    if (_paused)
        text += help("  (paused)", "（一時停止中）");
    if (!_addressValid)
        text += QStringLiteral("  ") + help("Address: ID (1), ID/Sub ID (1/2) or 0x41",
                                            "アドレス: ID (1)、ID/サブID (1/2)、または 0x41");
    _counts->setText(text);
}

void BusMonitorWindow::setPaused(bool paused)
{
    if (paused == _paused)
        return;
    // Pausing tells the model nothing: it only holds the scroll position and marks the counts. The
    // flag must change before the flush below, because the range handler does not scroll while it
    // is set.
    _paused = paused;
    _pause->setLabel(_paused ? help("Resume", "再開") : help("Pause", "一時停止"));
    if (!_paused) {
        // Resuming follows the newest line again.
        _following = true;
        // Flushing before the scroll means that any rows it adds are already there when the view
        // goes to the bottom.
        _model->flush();
        _view->scrollToBottom();
    }
    updateCounts();
}

int BusMonitorWindow::copySelection()
{
    QModelIndexList rows = _view->selectionModel()->selectedRows();
    // The selection lists rows in no promised order, for example after Ctrl+clicks, so they are
    // sorted to copy the lines as the table shows them.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QString text;
    for (const QModelIndex &index : rows)
        text += _model->rowText(index.row()) + QLatin1Char('\n');
    // With nothing selected, the clipboard and the message stay as they are.
    if (rows.isEmpty())
        return 0;
    QApplication::clipboard()->setText(text);
    _message->setText(_japanese ? QStringLiteral("%1 行をコピーしました").arg(rows.size())
                                : QStringLiteral("Copied ") + linesText(rows.size()));
    return static_cast<int>(rows.size());
}

bool BusMonitorWindow::saveShownTo(const QString &path)
{
    // Flushed first, then counted, so the number in the message includes rows the flush brings in.
    _model->flush();
    const int rows = _model->rowCount();
    if (const auto error = _model->saveShown(path)) {
        // Both values go into one arg call, so a "%2" inside the path is not mistaken for the
        // place of the error text.
        _message->setText(_japanese ? QStringLiteral("%1 を保存できませんでした: %2").arg(path, *error)
                                    : QStringLiteral("Could not save %1: %2").arg(path, *error));
        return false;
    }
    _message->setText(_japanese ? QStringLiteral("%1 行を %2 に保存しました").arg(rows).arg(path)
                                : QStringLiteral("Saved %1 to %2").arg(linesText(rows), path));
    return true;
}

void BusMonitorWindow::onSavePressed()
{
    // Becomes null if the window is destroyed while the dialog is open.
    QPointer<BusMonitorWindow> self(this);
    QString path;
    // When set, this function supplies the path in place of the dialog; an empty result means
    // cancelled in both cases.
    if (_chooseSaveFile)
        path = _chooseSaveFile();
    else
        path = QFileDialog::getSaveFileName(this, help("Save shown lines", "表示行を保存"),
                                            QStringLiteral("bus_log.txt"), help("Text (*.txt)", "テキスト (*.txt)"));
    // The dialog runs its own loop: the main window (and this one with it) may have closed meanwhile.
    if (!self || path.isEmpty())
        return;
    saveShownTo(path);
}

void BusMonitorWindow::keyPressEvent(QKeyEvent *event)
{
    // Covers Ctrl+C when the focused control has left the key unhandled and it travels up to the
    // window.
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool BusMonitorWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The table would copy only its current cell; Ctrl+C copies the selected lines instead.
    if (watched == _view && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
        copySelection();
        // Returning true keeps the key from the table, whose own copy would otherwise overwrite
        // the clipboard with a single cell.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zelk
