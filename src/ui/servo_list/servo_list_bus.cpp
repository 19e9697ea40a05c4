// The Servos window's third job: the whole bus as one thing. A bus file saved, compared with the bus
// and written back, a new servo given a missing servo's settings and address, and every servo updated
// with its settings kept (the jobs of zelk-cli bus, in hub/bus_jobs and hub/whole_bus_update).
#include "servo_list/servo_list_window.h"

#include "catalog/servo_product_catalog.h"
#include "firmware/firmware_catalog.h"
#include "hub/bus_jobs.h"
#include "log.h"
#include "overlay_dialog.h"
#include "pages/guarded_start.h"
#include "protocol/address.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "widgets/zelk_button.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QTableWidget>

#include <algorithm>
#include <exception>

namespace zelk {

namespace {

// Results the dialogs below give through OverlayDialog::execAsync. Callers compare with kGoAhead
// or kOnline and take any other result as a refusal, so a dialog closed without a button counts as
// Cancel too.
constexpr int kCancel = 0;
constexpr int kGoAhead = 1;
// Used only by askFirmwareSource, whose dialog offers two ways to go on; there kGoAhead stands for
// the HEX file.
constexpr int kOnline = 2;
// The largest HEX file read: the largest image's text is well below this.
constexpr qint64 kMaxHexFileBytes = 4 * 1024 * 1024;

QString busFilter() { return QStringLiteral("ZELK bus file (*.json);;All files (*)"); }
QString hexFilter() { return QStringLiteral("Intel HEX (*.hex);;All files (*)"); }
// Pads to four digits but does not cut: 0x1A gives "0x001A", and a value above 0xFFFF keeps all
// its digits. The prefix is added after toUpper, so its x stays small.
QString hex16(int value) { return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0'); }

} // namespace

// ---------------------------------------------------------------- the bus table

void ServoListWindow::fillBusTable()
{
    // Creating and ticking items makes the table emit its change signals. The flag is true for the
    // whole fill so that these can be told from the user's own ticks, and the guard clears it on
    // the early return as well.
    _filling = true;
    const auto done = qScopeGuard([this] { _filling = false; });
    _busTable->clearContents();
    _busTable->setHorizontalHeaderLabels({help("Servo", "サーボ"), help("State", "状態"), help("Details", "詳細")});
    // The bus table and the one-servo differences share one place in the window: without a bus
    // comparison this table is emptied and hidden and the other one comes back.
    if (!_busComparison) {
        _busTable->setRowCount(0);
        _busTable->hide();
        _differences->show();
        return;
    }
    _differences->hide();
    _busTable->show();
    const BusComparison &c = *_busComparison;
    // Table row n is rows[n] of the comparison. replaceServo uses the table's current row as an
    // index into rows, so sorting the table or adding rows of another kind would make it pick the
    // wrong servo.
    _busTable->setRowCount(int(c.rows.size()));
    for (int row = 0; row < c.rows.size(); ++row) {
        const BusComparisonRow &r = c.rows[row];
        auto *servo = new QTableWidgetItem(busServoText(r.address));
        // The servo item carries what the row stands for: the address in UserRole (read back by
        // tickedBusAddresses), the state in UserRole + 1 and, on rows that can be ticked, the
        // default tick in UserRole + 2.
        servo->setData(Qt::UserRole, r.address);
        servo->setData(Qt::UserRole + 1, int(r.state));
        // A servo of the file that answers can be written back; another product there is listed as
        // skipped when ticked.
        const bool writable = r.file && r.bus;
        // Both sides are needed: values to write from the file and a servo on the bus to take
        // them. A row with one side only gets no check box, and tickedBusAddresses tests that same
        // flag.
        if (writable) {
            servo->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            const bool byDefault = r.state == BusComparisonRow::State::Differs;
            servo->setData(Qt::UserRole + 2, byDefault);
            // _busToggled holds the addresses whose tick departs from the default, and != works as
            // an exclusive or. A differing servo starts ticked (true != false) and is unticked
            // once toggled (true != true); an equal servo goes the other way. Ticks thus survive a
            // refill of the table.
            servo->setCheckState(byDefault != _busToggled.contains(r.address) ? Qt::Checked : Qt::Unchecked);
        } else {
            servo->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        }
        _busTable->setItem(row, BusServoColumn, servo);
        QString detail;
        // The state decides which side may be read, and nothing checks the side again:
        // MissingFromBus has only the file's entry, NotInFile only the bus's, and Same reads the
        // bus's. Code that changes a row's state must fill the matching side, as replaceServo
        // does.
        switch (r.state) {
        case BusComparisonRow::State::Same:
            detail = QStringLiteral("%1, %2").arg(productText(r.bus->productCode), hex16(r.bus->version));
            break;
        case BusComparisonRow::State::Differs: {
            // One part for each differing setting, joined with semicolons into a single line. The
            // three values go into one arg call, which fills the markers in one pass, so a percent
            // sign inside a name or value is not taken for a marker.
            QStringList parts;
            for (const ProfileDifference &d : r.differences)
                parts << help("%1: file %2, servo %3", "%1: ファイル %2、サーボ %3").arg(d.name, d.profileValue, d.servoValue);
            detail = parts.join(QStringLiteral("; "));
            break;
        }
        case BusComparisonRow::State::MissingFromBus:
            detail = QStringLiteral("%1, %2").arg(productText(r.file->productCode), hex16(r.file->version));
            break;
        case BusComparisonRow::State::NotInFile:
            detail = QStringLiteral("%1, %2").arg(productText(r.bus->productCode), hex16(r.bus->version));
            break;
        case BusComparisonRow::State::OtherProduct:
            detail = help("file %1, bus %2", "ファイル %1、バス %2").arg(productText(r.file->productCode), productText(r.bus->productCode));
            break;
        }
        for (const auto &[column, text] : {std::pair{int(BusStateColumn), busComparisonStateText(r.state, _japanese)},
                                           std::pair{int(BusDetailColumn), detail}}) {
            auto *item = new QTableWidgetItem(text);
            // Set without the user-checkable flag, so only the servo column can hold a tick.
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            // The whole text, also where the column cuts it.
            item->setToolTip(text);
            _busTable->setItem(row, column, item);
        }
    }
    _busTable->resizeColumnsToContents();
    // The widths start from the contents, then get some room. The state column is also capped:
    // contents of 200 become 216, while contents of 300 would become 316 and are held at 260,
    // which leaves more for the details.
    _busTable->setColumnWidth(BusServoColumn, _busTable->columnWidth(BusServoColumn) + 24);
    _busTable->setColumnWidth(BusStateColumn, std::min(_busTable->columnWidth(BusStateColumn) + 16, 260));

    // Rows in any state but Same count as differing, also a servo missing on either side. With 5
    // rows of which 3 are Same, the label says that 2 of 5 differ.
    int same = 0;
    for (const BusComparisonRow &r : c.rows)
        same += r.state == BusComparisonRow::State::Same ? 1 : 0;
    const QString file = QFileInfo(c.path).fileName();
    // The Japanese sentence names the total (%3) before the differing count (%2). arg fills
    // markers by number and not by position, so one order of arguments serves both languages.
    const QString text = same == c.rows.size()
                             ? help("The bus holds every servo of %1 with its values.", "バスは %1 のすべてのサーボと値を保持しています。").arg(file)
                             : help("The bus compared with %1: %2 of %3 servos differ. Ticked servos are written back by "
                                    "\"Write back...\".",
                                    "バスと %1 の比較: %3 台中 %2 台が異なります。チェックしたサーボを「書き戻す...」で書き戻します。")
                                   .arg(file)
                                   .arg(c.rows.size() - same)
                                   .arg(c.rows.size());
    _comparisonLabel->setText(text);
    _comparisonLabel->setAccessibleName(text);
}

// Collects the addresses from top to bottom as the table shows them. The ticks are read from the
// widget itself, and with no comparison on show the table has no rows, so the list is empty.
QList<int> ServoListWindow::tickedBusAddresses() const
{
    QList<int> addresses;
    for (int row = 0; row < _busTable->rowCount(); ++row) {
        const QTableWidgetItem *item = _busTable->item(row, BusServoColumn);
        if (item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked)
            addresses << item->data(Qt::UserRole).toInt();
    }
    return addresses;
}

// ---------------------------------------------------------------- save, compare, write back

BusProgress ServoListWindow::busProgress()
{
    // The job that gets this callback runs on across its own waits and may report after the window
    // has gone. The callback therefore holds a QPointer and drops such a report instead of
    // touching a destroyed window.
    return [self = QPointer<ServoListWindow>(this)](int done, int total, const QString &what) {
        if (!self)
            return;
        self->progressTo(done, total);
        // A step without words keeps the line that says what is going on.
        if (!what.isEmpty())
            self->_message->setText(what);
    };
}

// Asks for the file name first, then reads the whole bus, and writes only when that reading gave
// at least one servo. Each way out before saveBusFile leaves a file already at that path
// untouched.
QCoro::Task<> ServoListWindow::saveBus()
{
    // While any run of this window is under way a second start ends here without a word, so two
    // bus jobs cannot overlap from this window.
    if (_run != Run::None || refused(Purpose::Bus))
        co_return;
    // The window or the hub can be destroyed while a co_await is pending. These guards live in the
    // coroutine's frame, and no member may be used after a wait until they have been checked.
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    // The run is claimed before the file dialog, so no other job of the window can start while it
    // is open. The object needs a name: as a local it lasts until whichever co_return ends the
    // coroutine, while an unnamed one would end on this very line.
    const auto idle = runScope(Run::BusSave);
    FileChoice choice;
    choice.mode = FileChoice::Mode::Save;
    choice.title = help("Save bus", "バスを保存");
    choice.nameFilter = busFilter();
    // Year, month and day in that order make the names of several saved files sort by age.
    choice.suggestedName = QStringLiteral("bus-%1.json").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    choice.defaultSuffix = QStringLiteral("json");
    const std::optional<QString> path = co_await _chooseFile(this, choice);
    if (!self || !hub)
        co_return;
    if (!path) {
        showMessage(help("Nothing was saved.", "保存しませんでした。"));
        co_return;
    }
    // Asked a second time because the file dialog may have been open for long: another run can
    // have taken the bus, or the connection can be gone, since the check at the top.
    if (refused(Purpose::Bus))
        co_return;
    showMessage(help("Reading every servo of the bus...", "バスのすべてのサーボを読んでいます..."));
    const BusProgress progress = busProgress();
    const BusReadResult read = co_await readWholeBus(&_hub, BusUse::BusBackup, progress);
    if (!self || !hub)
        co_return;
    // Two different empty results: no file means the reading itself failed and error says why,
    // while a file with no servos means the reading went through but nothing answered. Neither is
    // worth replacing an existing file for.
    if (!read.file) {
        showMessage(help("The bus could not be read; no file was written.\n", "バスを読めなかったため、ファイルは書いていません。\n")
                    + read.error);
        co_return;
    }
    if (read.file->servos.isEmpty()) {
        showMessage(help("No servo answered; no file was written.", "応答したサーボがないため、ファイルは書いていません。"));
        co_return;
    }
    // Writing can fail although the reading went well, for instance on a folder without write
    // permission. The message then replaces the one about success, which is reached only when
    // saveBusFile returns.
    try {
        saveBusFile(*read.file, *path);
    } catch (const ProfileError &e) {
        showMessage(help("The file was not written.\n", "ファイルを書けませんでした。\n") + e.message());
        co_return;
    }
    showMessage(help("Saved %1 servos to %2.", "サーボ %1 台を %2 に保存しました。")
                    .arg(read.file->servos.size())
                    .arg(QDir::toNativeSeparators(*path)));
}

// Reads a bus file and then the bus, and keeps the result in _busComparison. writeBack and
// replaceServo both work from that stored result, so this has to run before either of them can do
// anything.
QCoro::Task<> ServoListWindow::compareBusWithFile()
{
    if (_run != Run::None || refused(Purpose::Bus))
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    const auto idle = runScope(Run::BusCompare);
    FileChoice choice;
    choice.mode = FileChoice::Mode::Open;
    choice.title = help("Compare bus with file", "バスをファイルと比較");
    choice.nameFilter = busFilter();
    const std::optional<QString> path = co_await _chooseFile(this, choice);
    if (!self || !hub)
        co_return;
    if (!path) {
        showMessage(help("Nothing was compared.", "比較しませんでした。"));
        co_return;
    }
    // The whole file is checked before anything goes on the bus.
    BusFile file;
    try {
        file = loadBusFile(*path);
    } catch (const ProfileError &e) {
        showMessage(help("This file cannot be used; nothing was sent.\n", "このファイルは使えません。何も送っていません。\n")
                    + e.message());
        co_return;
    }
    // Checked again after the dialog and the loading of the file, for the same reason as in
    // saveBus: the answer from before the wait may no longer hold.
    if (refused(Purpose::Bus))
        co_return;
    showMessage(help("Reading every servo of the bus...", "バスのすべてのサーボを読んでいます..."));
    const BusProgress progress = busProgress();
    const BusReadResult read = co_await readWholeBus(&_hub, BusUse::BusCompare, progress);
    if (!self || !hub)
        co_return;
    if (!read.file) {
        showMessage(help("The bus could not be read.\n", "バスを読めませんでした。\n") + read.error);
        co_return;
    }
    // Set only after the file and the bus were both read, so a failed attempt leaves the earlier
    // comparison in place. The loaded file is kept with the rows: what is written back later is
    // what was compared, even if the file on disk changes in between.
    _busComparison = BusComparison{*path, file, compareBus(file, *read.file)};
    // The toggles belong to the rows of the previous comparison. They must go before fillBusTable,
    // which reads them; otherwise a servo at the same address would start with its default tick
    // reversed.
    _busToggled.clear();
    // One comparison on show at a time: the bus's takes the place of the servo's.
    _comparison.reset();
    _leave.clear();
    // fillBusTable comes last because it settles which of the two tables is visible: with a bus
    // comparison set, it hides the differences of the single servo.
    fillDifferences();
    fillBusTable();
    // A comparison without rows counts as the same, since all_of is true for an empty range.
    const bool same = std::all_of(_busComparison->rows.begin(), _busComparison->rows.end(),
                                  [](const BusComparisonRow &r) { return r.state == BusComparisonRow::State::Same; });
    showMessage(same ? help("No differences.", "違いはありません。") : help("Compared.", "比較しました。"));
}

// Writes the file's values to the ticked servos and lists one line for each outcome. It does not
// change the stored comparison: the table goes on showing what was read before the writing until
// the bus is compared again.
QCoro::Task<> ServoListWindow::writeBack()
{
    if (_run != Run::None || refused(Purpose::Bus))
        co_return;
    if (!_busComparison) {
        showMessage(help("Compare the bus with a file first (\"Compare bus with file...\"): what is written back is "
                         "what the comparison shows.",
                         "先に「バスをファイルと比較...」で比較してください。書き戻すのは比較結果に示したものです。"));
        co_return;
    }
    // Taken before the run starts and passed on as a plain list, so ticks changed while the job is
    // writing have no effect on which servos it goes to.
    const QList<int> addresses = tickedBusAddresses();
    if (addresses.isEmpty()) {
        showMessage(help("No servo is ticked: nothing was written.", "チェックしたサーボがないため、何も書き込んでいません。"));
        co_return;
    }
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    const auto idle = runScope(Run::BusWrite);
    // A copy and not a reference: _busComparison is a member that can be replaced or reset while
    // the coroutine waits, and a reference into it would then dangle.
    const BusComparison compared = *_busComparison;
    const BusProgress progress = busProgress();
    const BusWriteReport report = co_await writeBusBack(&_hub, compared.file, addresses, progress);
    if (!self || !hub)
        co_return;
    // A refusal concerns the job as a whole, so its text is shown alone, without lines for single
    // servos.
    if (!report.refused.isEmpty()) {
        showMessage(report.refused);
        co_return;
    }
    QStringList lines;
    // The order of the tests matters: a skipped servo is reported with its reason before ok() is
    // asked, so it cannot appear as written with a count of values.
    for (const BusWriteOutcome &o : report.servos) {
        if (!o.skipped.isEmpty())
            lines << help("%1: skipped: %2", "%1: スキップ: %2").arg(busServoText(o.address), o.skipped);
        else if (o.ok())
            lines << help("%1: %2 values written back.", "%1: %2 件の値を書き戻しました。").arg(busServoText(o.address)).arg(o.report.restored.size());
        else
            lines << help("%1: %2", "%1: %2").arg(busServoText(o.address), o.report.failures.join(u' '));
    }
    // Each servo the job got to has an outcome, so a shorter list means it broke off. With 5
    // addresses ticked and 3 outcomes, the last two were not written and this line is added.
    if (report.servos.size() < addresses.size())
        lines << help("The connection was lost; the servos after these were not written.",
                      "接続が切れたため、これ以降のサーボには書き込んでいません。");
    // ok() alone does not settle it: the sizes are compared too, so that servos without an outcome
    // turn the headline into the one for an incomplete job.
    const QString head = report.ok() && report.servos.size() == addresses.size()
                             ? help("Written back.", "書き戻しました。")
                             : help("Not everything was written back.", "一部を書き戻せませんでした。");
    showMessage(head + u'\n' + lines.join(u'\n'));
}

// ---------------------------------------------------------------- replace

QCoro::Task<bool> ServoListWindow::askReplace(int target, int fileProduct, int servoProduct)
{
    // When a _confirmReplace function has been set, it answers in place of the dialog and no
    // window is opened.
    if (_confirmReplace)
        co_return co_await _confirmReplace(target, fileProduct, servoProduct);
    QPointer<OverlayDialog> dialog = new OverlayDialog(this, help("Another Product", "別の製品"));
    dialog->setObjectName(QStringLiteral("replaceOtherProductDialog"));
    dialog->setMessage(help("The new servo at ID 1 / Sub ID 1 is %1, but the servo at %2 was %3. Settings another "
                            "product does not know may set it up wrongly. Replace it anyway?",
                            "ID 1 / サブID 1 の新しいサーボは %1 ですが、%2 のサーボは %3 でした。別の製品の設定は正しく"
                            "働かないことがあります。それでも交換しますか？")
                           .arg(productText(servoProduct), busServoText(target), productText(fileProduct)));
    QPushButton *cancel = dialog->addButton(help("Cancel", "キャンセル"), kCancel);
    dialog->addButton(help("Replace Anyway", "交換する"), kGoAhead);
    // Leaving the new servo as it is is the answer Enter gives.
    cancel->setAutoDefault(true);
    cancel->setDefault(true);
    dialog->open();
    cancel->setFocus(Qt::OtherFocusReason);
    co_return co_await OverlayDialog::execAsync(dialog) == kGoAhead;
}

// Gives a new servo the settings and the address of one that is in the file but does not answer.
// The target is settled first, then the free function of the same name does the work, and last the
// one row concerned is brought up to date.
QCoro::Task<> ServoListWindow::replaceServo()
{
    if (_run != Run::None || refused(Purpose::Bus))
        co_return;
    if (!_busComparison) {
        showMessage(help("Compare the bus with a file first (\"Compare bus with file...\"), then choose the servo to "
                         "replace: a row \"In the file, not on the bus\".",
                         "先に「バスをファイルと比較...」で比較し、交換するサーボ (「ファイルのみ (バスに無し)」の行) を"
                         "選んでください。"));
        co_return;
    }
    // The row chosen, or the only servo missing from the bus.
    QList<int> missing;
    for (const BusComparisonRow &r : std::as_const(_busComparison->rows))
        if (r.state == BusComparisonRow::State::MissingFromBus)
            missing << r.address;
    std::optional<int> target;
    const int row = _busTable->currentRow();
    // currentRow is -1 when no row is current, hence the lower bound. A current row counts only if
    // its servo is missing. With one servo missing, that one is taken even if another row is
    // current; with two missing and neither of them current, target stays empty and the user is
    // asked to choose.
    if (row >= 0 && row < _busComparison->rows.size()
        && _busComparison->rows[row].state == BusComparisonRow::State::MissingFromBus)
        target = _busComparison->rows[row].address;
    else if (missing.size() == 1)
        target = missing.first();
    // No target has two causes with different remedies: nothing is missing at all, or several are
    // and none was chosen.
    if (!target) {
        showMessage(missing.isEmpty()
                        ? help("Every servo of the file answers on the bus: none is missing to replace.",
                               "ファイルのすべてのサーボがバス上で応答しています。交換するサーボはありません。")
                        : help("Choose the servo to replace: a row \"In the file, not on the bus\".",
                               "交換するサーボ (「ファイルのみ (バスに無し)」の行) を選んでください。"));
        co_return;
    }
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    const auto idle = runScope(Run::Replace);
    const BusComparison compared = *_busComparison;
    const int address = *target;
    // The job calls this when the products do not match. A coroutine lambda's captures live in the
    // lambda object and not in its frame, so it is kept in a local that lasts over the co_await
    // below. With the window gone the answer is false and nothing is replaced on a guess.
    const ConfirmOtherProduct confirm = [self, address](int fileProduct, int servoProduct) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        co_return co_await self->askReplace(address, fileProduct, servoProduct);
    };
    const BusProgress progress = busProgress();
    // The zelk:: is needed: inside the class the plain name finds the member function, which hides
    // the free one.
    const ReplaceResult result = co_await zelk::replaceServo(&_hub, compared.file, address, confirm, progress);
    if (!self || !hub)
        co_return;
    // On failure the table is left alone and the message lists the settings that do not match, one
    // to a line.
    if (!result.ok) {
        QString text = result.message;
        for (const ProfileDifference &d : result.differences)
            text += u'\n' + help("%1: file %2, servo %3", "%1: ファイル %2、サーボ %3").arg(d.name, d.profileValue, d.servoValue);
        showMessage(text);
        co_return;
    }
    // The comparison can have been reset during the wait, so it is tested again before its rows
    // are touched; the result is still reported.
    if (!_busComparison) {
        showMessage(result.message);
        co_return;
    }
    // The row shows the servo now; the rest of the comparison stands as it was read.
    for (BusComparisonRow &r : _busComparison->rows) {
        if (r.address == address) {
            r.state = BusComparisonRow::State::Same;
            // A missing row has no bus side, but fillBusTable reads that side for the state Same.
            // Copying the file's entry keeps the two in step; the details column then shows the
            // file's product and version.
            r.bus = r.file;
        }
    }
    // The new servo answered at address 1 and has moved to the target address, so a row listing it
    // there as unknown to the file is out of date. A row at address 1 that belongs to the file has
    // another state and stays, also when address 1 was the target itself.
    _busComparison->rows.removeIf([](const BusComparisonRow &r) {
        return r.address == 1 && r.state == BusComparisonRow::State::NotInFile;
    });
    fillBusTable();
    showMessage(result.message);
}

// ---------------------------------------------------------------- update every servo

KeepSettingsAdvice ServoListWindow::busUpdateAdvice() const { return {}; }

QCoro::Task<ServoListWindow::FirmwareSource> ServoListWindow::askFirmwareSource()
{
    if (_chooseFirmwareSource)
        co_return co_await _chooseFirmwareSource();
    QPointer<OverlayDialog> dialog = new OverlayDialog(this, help("Update Every Servo", "全サーボを更新"));
    dialog->setObjectName(QStringLiteral("updateSourceDialog"));
    dialog->setMessage(help("Every servo the firmware is for is updated in turn with its settings kept: saved, "
                            "updated, written back, its address set last. Choose the firmware: an Intel HEX file, or "
                            "the newest file on the vendor's server for each product on the bus.",
                            "ファームウェアの対象となるサーボを 1 台ずつ、設定を保持したまま更新します (保存、更新、"
                            "書き戻し、最後にアドレス設定)。ファームウェアを選んでください: Intel HEX ファイル、または"
                            "バス上の製品ごとにベンダーのサーバーの最新ファイル。"));
    dialog->addButton(help("Cancel", "キャンセル"), kCancel);
    dialog->addButton(help("Newest Online", "オンラインの最新版"), kOnline);
    QPushButton *file = dialog->addButton(help("HEX File...", "HEX ファイル..."), kGoAhead);
    file->setAutoDefault(true);
    file->setDefault(true);
    dialog->open();
    file->setFocus(Qt::OtherFocusReason);
    const int answer = co_await OverlayDialog::execAsync(dialog);
    // Closing the dialog in any other way than by its two firmware buttons gives None, which the
    // caller reports as nothing updated.
    co_return answer == kGoAhead ? FirmwareSource::HexFile : answer == kOnline ? FirmwareSource::Online : FirmwareSource::None;
}

// An empty optional means cancelled, an empty list means Update was pressed with nothing ticked.
// The candidates come by value because a coroutine's reference parameter could dangle once it has
// waited.
QCoro::Task<std::optional<QList<int>>> ServoListWindow::askUpdateServos(QList<BusUpdateCandidate> candidates)
{
    if (_chooseUpdateServos)
        co_return co_await _chooseUpdateServos(candidates);
    QPointer<OverlayDialog> dialog = new OverlayDialog(this, help("Update Every Servo", "全サーボを更新"));
    dialog->setObjectName(QStringLiteral("updateServosDialog"));
    dialog->setMessage(help("Tick the servos to update. Those with older firmware are ticked.",
                            "更新するサーボにチェックを付けてください。古いファームウェアのサーボにチェックが付いています。"));
    auto *list = new QTableWidget(int(candidates.size()), 3);
    list->setObjectName(QStringLiteral("updateServosList"));
    list->setAccessibleName(help("Servos to update", "更新するサーボ"));
    list->setHorizontalHeaderLabels({help("Servo", "サーボ"), help("Firmware", "ファームウェア"), help("Version", "版")});
    list->verticalHeader()->hide();
    list->setShowGrid(false);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setTabKeyNavigation(false);
    list->horizontalHeader()->setStretchLastSection(true);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->setStyleSheet(styleSheet());
    for (int row = 0; row < candidates.size(); ++row) {
        const BusUpdateCandidate &c = candidates[row];
        auto *servo = new QTableWidgetItem(QStringLiteral("%1  %2").arg(busServoText(c.address), productText(c.productCode)));
        servo->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        servo->setCheckState(c.tickedByDefault() ? Qt::Checked : Qt::Unchecked);
        servo->setData(Qt::UserRole, c.address);
        list->setItem(row, 0, servo);
        const QString versions = QStringLiteral("%1 → %2").arg(hex16(c.version), hex16(c.newVersion));
        // The word describes the servo's present firmware against the offered one: 0x0102 → 0x0110
        // reads "older", while 0x0120 → 0x0110 reads "newer", so ticking that servo would take it
        // back to a lower version.
        const QString which = c.version < c.newVersion   ? help("older", "古い")
                              : c.version == c.newVersion ? help("the same", "同じ")
                                                          : help("newer", "新しい");
        for (const auto &[column, text] : {std::pair{1, versions}, std::pair{2, which}}) {
            auto *item = new QTableWidgetItem(text);
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            list->setItem(row, column, item);
        }
    }
    dialog->setContent(list);
    // As wide as its columns in the font the dialog gives it: a scroll bar would hide the version.
    list->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The height grows by 30 for each servo up to the maximum: 3 servos ask for 150, 6 for 240,
    // and 7 would ask for 270 and get 260. From there on the list scrolls, vertically only, as the
    // horizontal bar is off.
    list->setMinimumSize(440, std::min(60 + 30 * int(candidates.size()), 260));
    list->setMaximumHeight(260);
    QPushButton *cancel = dialog->addButton(help("Cancel", "キャンセル"), kCancel);
    dialog->addButton(help("Update", "更新"), kGoAhead);
    // Many servos get new firmware: going ahead is never what Enter alone does.
    cancel->setAutoDefault(true);
    cancel->setDefault(true);
    dialog->open();
    list->setFocus(Qt::OtherFocusReason);
    // With a current cell the arrow and space keys work at once on the first tick box.
    if (list->rowCount() > 0)
        list->setCurrentCell(0, 0);
    // Filled by reference from the handler below. That works because this local is in the
    // coroutine's frame, which stays alive while the dialog is awaited. The handler fills it on
    // Cancel too, and the test of the answer then discards it.
    QList<int> ticked;
    // The answer is read while the dialog is still there.
    QObject::connect(dialog, &OverlayDialog::finished, list, [list, &ticked](int) {
        for (int row = 0; row < list->rowCount(); ++row)
            if (list->item(row, 0)->checkState() == Qt::Checked)
                ticked << list->item(row, 0)->data(Qt::UserRole).toInt();
    });
    const int answer = co_await OverlayDialog::execAsync(dialog);
    if (answer != kGoAhead)
        co_return std::nullopt;
    co_return ticked;
}

// Gives at least one image or nothing at all. Where it gives nothing because of an error, it has
// already shown the reason, so the caller just ends. Whether an image suits a servo is decided
// later, when the candidates are worked out.
QCoro::Task<std::optional<QList<BusUpdateImage>>> ServoListWindow::firmwareFor(FirmwareSource source,
                                                                               QList<ServoScanResult> servos)
{
    QPointer<ServoListWindow> self(this);
    QList<BusUpdateImage> images;
    if (source == FirmwareSource::HexFile) {
        FileChoice choice;
        choice.mode = FileChoice::Mode::Open;
        choice.title = help("Firmware for every servo", "全サーボ用のファームウェア");
        choice.nameFilter = hexFilter();
        const std::optional<QString> path = co_await _chooseFile(this, choice);
        if (!self || !path)
            co_return std::nullopt;
        QFile file(*path);
        // The size is tested before any content is read, so choosing some huge file by mistake
        // costs neither memory nor time.
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxHexFileBytes) {
            showMessage(help("%1 cannot be read as a firmware file.", "%1 はファームウェアファイルとして読めません。")
                            .arg(QDir::toNativeSeparators(*path)));
            co_return std::nullopt;
        }
        // The read has a bound of its own, as the file may grow after its size was tested.
        const QString text = QString::fromUtf8(file.read(kMaxHexFileBytes + 1));
        try {
            images << BusUpdateImage{FirmwareImage::fromHexText(text, QFileInfo(*path).fileName()), text};
        } catch (const std::exception &e) {
            showMessage(QStringLiteral("HEX ERROR: ") + QString::fromUtf8(e.what()));
            co_return std::nullopt;
        }
        co_return images;
    }
    // The newest file of each product on the bus, from the vendor's server.
    QList<int> products;
    // One lookup for each product and not for each servo: with three servos of two products the
    // server is asked twice, in the order in which the products first appear in the scan.
    for (const ServoScanResult &servo : servos)
        if (!products.contains(servo.productCode))
            products << servo.productCode;
    QStringList trouble;
    for (const int product : std::as_const(products)) {
        showMessage(help("Looking up the newest firmware of %1...", "%1 の最新ファームウェアを探しています...").arg(productText(product)));
        try {
            const QList<RemoteFirmwareEntry> entries = co_await FirmwareCatalog::findForProduct(product);
            if (!self)
                co_return std::nullopt;
            // A product without an entry is passed over and not noted as trouble; its servos
            // simply get no image from here.
            if (entries.isEmpty())
                continue;
            // The first entry is taken as the newest, so this relies on findForProduct listing the
            // newest one first.
            const QString text = co_await FirmwareCatalog::downloadText(entries.first());
            if (!self)
                co_return std::nullopt;
            FirmwareImage image = FirmwareImage::fromHexText(text, entries.first().fileName);
            // The product is read from the image itself and not taken from the catalog entry. A
            // file that turns out to be for another product must not enter the list, where it
            // would be offered to the wrong servos.
            if (image.productCode() != product) {
                trouble << help("%1: the server's file is for another product.", "%1: サーバーのファイルは別の製品用です。")
                               .arg(productText(product));
                continue;
            }
            images << BusUpdateImage{std::move(image), text};
        } catch (const std::exception &e) {
            // An exception can also arrive after the window was closed during the lookup or the
            // download, so the guard is needed here as well as after each co_await. Otherwise a
            // failed product is noted and the loop goes on to the next.
            if (!self)
                co_return std::nullopt;
            trouble << QStringLiteral("%1: %2").arg(productText(product), QString::fromUtf8(e.what()));
        }
    }
    // The troubles reach the user only if no product gave an image. If one of two products failed,
    // the update goes on with the other and the failure goes to the log.
    if (images.isEmpty()) {
        showMessage(help("No firmware was found on the server for the servos on the bus.",
                         "バス上のサーボのファームウェアがサーバーに見つかりませんでした。")
                    + (trouble.isEmpty() ? QString() : u'\n' + trouble.join(u'\n')));
        co_return std::nullopt;
    }
    if (!trouble.isEmpty())
        logLine(QStringLiteral("Update every servo: ") + trouble.join(QStringLiteral("; ")));
    co_return images;
}

void ServoListWindow::updateProgress(const BusUpdateProgress &p)
{
    // Both bars count in thousandths, so a fraction of 0.375 shows as 375. The range is set here
    // on each call and does not depend on what an earlier job left in this shared bar.
    _progress->setRange(0, 1000);
    _progress->setValue(int(p.overall * 1000));
    _servoProgress->setValue(int(p.servoFraction * 1000));
    // p.servo counts from 0: the first of four shows as "Servo 1 of 4". Once it equals count no
    // servo is left to name, and the message stands alone.
    const QString text = p.servo < p.count
                             ? help("Servo %1 of %2 — %3", "サーボ %1 / %2 — %3").arg(p.servo + 1).arg(p.count).arg(p.message)
                             : p.message;
    _message->setText(text);
    _message->setAccessibleName(text);
}

void ServoListWindow::showUpdateOutcome(const BusUpdateResult &result)
{
    QString text = result.message;
    // A cancelled run gets the hint too, because servos updated before the stop already have their
    // new version while the list still shows the old one.
    if (result.success || result.cancelled)
        text += u'\n' + help("Scan the bus to see the new versions in the list.", "バスをスキャンすると一覧に新しい版が表示されます。");
    showMessage(text);
}

// Goes from the choice of firmware through scan, images and ticks to a plan, and only then starts
// the update. Until the plan is handed over, each early return leaves the servos as they were,
// apart from the branch that continues a cut-off update.
QCoro::Task<> ServoListWindow::updateEveryServo()
{
    // The same call starts and stops: during an update it only asks the hub to cancel and returns.
    // The first call is still waiting on the run and reports the outcome when it ends.
    if (_run == Run::UpdateAll) {
        _hub.cancelFirmwareUpdate();
        showMessage(help("Stopping after the servo being updated...", "更新中のサーボが終わったところで中止します..."));
        co_return;
    }
    if (_run != Run::None || refused(Purpose::Bus))
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    // While the journal exists, no new update can be started from here: answering Later ends the
    // call, and the next call asks again.
    if (QFile::exists(busUpdateJournalPath(busUpdateFolder()))) {
        // A cut-off update comes first: its servos must get their settings back.
        QPointer<OverlayDialog> dialog = new OverlayDialog(this, help("Update Cut Off", "中断された更新"));
        dialog->setObjectName(QStringLiteral("continueUpdateDialog"));
        dialog->setMessage(help("An update of every servo was cut off. Continue it now? Its servos get the new firmware, "
                                "their settings and their addresses back.",
                                "全サーボの更新が中断されています。今すぐ続行しますか？ 対象のサーボに新しいファームウェア、"
                                "設定、アドレスを戻します。"));
        dialog->addButton(help("Later", "後で"), kCancel);
        QPushButton *go = dialog->addButton(help("Continue", "続行"), kGoAhead);
        go->setAutoDefault(true);
        go->setDefault(true);
        dialog->open();
        go->setFocus(Qt::OtherFocusReason);
        const int answer = co_await OverlayDialog::execAsync(dialog);
        if (!self || !hub || answer != kGoAhead)
            co_return;
        // No run scope is held at this point, and that matters: resumeBusUpdate does nothing
        // unless the window is idle, and it claims the run itself.
        co_await resumeBusUpdate();
        co_return;
    }
    const auto idle = runScope(Run::BusCompare); // choosing: nothing changes on the bus yet
    const FirmwareSource source = co_await askFirmwareSource();
    if (!self || !hub)
        co_return;
    if (source == FirmwareSource::None) {
        showMessage(help("Nothing was updated.", "何も更新していません。"));
        co_return;
    }
    if (refused(Purpose::Bus))
        co_return;
    showMessage(help("Scanning the bus...", "バスをスキャンしています..."));
    QList<ServoScanResult> servos;
    try {
        // A scan that throws ends the call with its reason, which is different from a scan that
        // goes through and finds nobody.
        servos = co_await _hub.scanAllServos(HomePageState::kDefaultBusScanWait, {});
    } catch (const std::exception &e) {
        if (self)
            showMessage(help("The scan failed: ", "スキャンに失敗しました: ") + QString::fromLocal8Bit(e.what()));
        co_return;
    }
    if (!self || !hub)
        co_return;
    if (servos.isEmpty()) {
        showMessage(help("No servo answered.", "応答したサーボはありません。"));
        co_return;
    }
    const std::optional<QList<BusUpdateImage>> images = co_await firmwareFor(source, servos);
    if (!self || !hub)
        co_return;
    // Silent because firmwareFor has shown what went wrong; another message here would replace it.
    if (!images)
        co_return;
    const QList<BusUpdateCandidate> candidates = busUpdateCandidates(servos, *images);
    if (candidates.isEmpty()) {
        showMessage(help("No servo on the bus is of the product the firmware is for.",
                         "ファームウェアの対象製品のサーボがバス上にありません。"));
        co_return;
    }
    const std::optional<QList<int>> ticked = co_await askUpdateServos(candidates);
    if (!self || !hub)
        co_return;
    // Cancel and Update with nothing ticked come to the same thing here, so both get the same
    // answer.
    if (!ticked || ticked->isEmpty()) {
        showMessage(help("Nothing was updated.", "何も更新していません。"));
        co_return;
    }
    BusUpdateJournal plan;
    try {
        // The plan rests on the scan made before the dialogs and on the port connected now. If no
        // plan can be made, the journal's error text is shown and the run does not start.
        plan = planBusUpdate(servos, *images, *ticked, _hub.connectedPortName().value_or(QString()));
    } catch (const BusUpdateJournalError &e) {
        showMessage(e.message());
        co_return;
    }
    // Only now does the run count as an update. Before this line a second call returned at the
    // idle test; from here on it means stop.
    setRun(Run::UpdateAll);
    _servoProgress->setValue(0);
    const WholeBusUpdateRun::Progress progress = [self](const BusUpdateProgress &p) {
        if (self)
            self->updateProgress(p);
    };
    const BusUpdateResult result = co_await WholeBusUpdateRun::start(&_hub, plan, *images, progress, busUpdateAdvice());
    if (!self)
        co_return;
    // Ended by hand before the outcome is shown, since the scope object would do so only after the
    // last line; the outcome is thus written with the window already idle.
    setRun(Run::None);
    showUpdateOutcome(result);
}

// Continues a cut-off update without asking for firmware or servos: resume gets neither a plan nor
// images, so both have to come from what the earlier run stored.
QCoro::Task<> ServoListWindow::resumeBusUpdate()
{
    // The caller's question may have stood open for a while, so the bus is checked here afresh.
    if (_run != Run::None || refused(Purpose::Bus))
        co_return;
    QPointer<ServoListWindow> self(this);
    // Claimed as an update from the start, so updateEveryServo takes a further call as a request
    // to stop the continued run as well.
    const auto idle = runScope(Run::UpdateAll);
    _servoProgress->setValue(0);
    showMessage(help("Continuing the update of every servo...", "全サーボの更新を続行しています..."));
    const WholeBusUpdateRun::Progress progress = [self](const BusUpdateProgress &p) {
        if (self)
            self->updateProgress(p);
    };
    const BusUpdateResult result = co_await WholeBusUpdateRun::resume(&_hub, progress, busUpdateAdvice());
    if (!self)
        co_return;
    setRun(Run::None);
    showUpdateOutcome(result);
}

// ---------------------------------------------------------------- the virtual bus's bench

void ServoListWindow::setVirtualBench(VirtualServoBus *bench)
{
    _bench = bench;
    showBenchBar();
}

void ServoListWindow::showBenchBar()
{
    // A bench alone is not enough: the open port must also be the virtual one, so the plug and
    // unplug controls stay hidden while real servos are connected. With no port name the
    // comparison is false.
    _benchBar->setVisible(_bench && _hub.isConnected()
                          && _hub.connectedPortName() == std::optional<QString>(VirtualSerialPort::portName()));
}

void ServoListWindow::unplugSelectedServo()
{
    if (!_bench)
        return;
    // Acts on the servo selected in the hub, not on the current row of the bus table.
    const int address = _hub.selectedServoAddress();
    if (!_bench->servoAt(address)) {
        showMessage(help("No servo of the virtual bus is at %1.", "仮想バスの %1 にサーボはありません。").arg(busServoText(address)));
        return;
    }
    // As a cable pulled: whatever runs on the bus meets it gone.
    _bench->removeServo(address);
    logLine(QStringLiteral("Virtual bus: unplugged ") + busServoText(address));
    showMessage(help("The servo at %1 was unplugged from the virtual bus. Scan the bus to see it gone.",
                     "%1 のサーボを仮想バスから外しました。バスをスキャンすると確認できます。")
                    .arg(busServoText(address)));
}

QCoro::Task<> ServoListWindow::plugInNewServo()
{
    if (!_bench)
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<OverlayDialog> dialog = new OverlayDialog(this, help("Plug In a New Servo", "新しいサーボを接続"));
    dialog->setObjectName(QStringLiteral("plugNewServoDialog"));
    dialog->setMessage(help("A factory-new servo of the product joins the virtual bus at ID 1 / Sub ID 1, with factory "
                            "settings, as out of its box.",
                            "選んだ製品の新品のサーボが、工場出荷時の設定のまま ID 1 / サブID 1 で仮想バスに加わります。"));
    auto *products = new QComboBox;
    products->setObjectName(QStringLiteral("plugNewProduct"));
    products->setAccessibleName(help("Product", "製品"));
    // The fallback when no virtual servo is at the selected address; otherwise the list starts at
    // that servo's product. If the code is not among the products, the combo box stays on its
    // first entry.
    int preferred = 0x290;
    if (const VirtualServo *selected = _bench->servoAt(_hub.selectedServoAddress()))
        preferred = selected->productCode();
    for (const int code : servoProductCodes()) {
        products->addItem(productText(code), code);
        if (code == preferred)
            products->setCurrentIndex(products->count() - 1);
    }
    dialog->setContent(products);
    dialog->addButton(help("Cancel", "キャンセル"), kCancel);
    QPushButton *plug = dialog->addButton(help("Plug In", "接続"), kGoAhead);
    plug->setAutoDefault(true);
    plug->setDefault(true);
    // Written by the handler as the dialog finishes, because the combo box belongs to the dialog
    // and may be gone when the wait returns. Starting it at preferred gives it a value in any
    // case.
    int product = preferred;
    QObject::connect(dialog, &OverlayDialog::finished, products, [products, &product](int) {
        product = products->currentData().toInt();
    });
    dialog->open();
    products->setFocus(Qt::OtherFocusReason);
    const int answer = co_await OverlayDialog::execAsync(dialog);
    // The bench can have been taken away while the dialog was open, so it is tested again before
    // it is dereferenced.
    if (!self || !_bench || answer != kGoAhead)
        co_return;
    plugNewServo(*_bench, product);
    logLine(QStringLiteral("Virtual bus: a new %1 plugged in at ID 1 / Sub ID 1").arg(productText(product)));
    showMessage(help("A new %1 was plugged into the virtual bus at ID 1 / Sub ID 1.",
                     "新しい %1 を仮想バスの ID 1 / サブID 1 に接続しました。")
                    .arg(productText(product)));
}

} // namespace zelk
