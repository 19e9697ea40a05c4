// The Servos window's second job: the selected servo's settings saved to a file, compared with one and
// written back from it (the list of servos and its scan are in servo_list_window.cpp).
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

// The results of the two buttons in confirmOtherProduct. Only kOtherProductWrite counts as consent
// there; whatever else the dialog returns reads as a no.
constexpr int kOtherProductCancel = 0;
constexpr int kOtherProductWrite = 1;

QString profileFilter() { return QStringLiteral("ZELK servo profile (*.json);;All files (*)"); }

} // namespace

// Rebuilds the table and its label from _comparison and _leave and changes neither, so callers set
// both first and then call this. The order number stored in each name cell is what tickedOrders
// reads back later; a row without it could not be traced to an entry of the file.
void ServoListWindow::fillDifferences()
{
    // Filling cells and setting check states makes the table emit itemChanged just as a user's
    // click does. The flag is up for the whole fill so the two can be told apart, and the scope
    // guard lowers it on the early return as well.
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
    // The reference holds for the rest of the method because nothing below assigns or resets
    // _comparison.
    const Comparison &c = *_comparison;
    _differences->setRowCount(int(c.differences.size()));
    for (int row = 0; row < c.differences.size(); ++row) {
        const ProfileDifference &d = c.differences[row];
        // The product is no setting; a value the file lacks has nothing to write, and one the servo
        // lacks (it answered "Unsupported") cannot take it.
        const bool writable = d.order != order::Product && c.file.entry(d.order) && c.servo.entry(d.order);
        auto *name = new QTableWidgetItem(d.order == order::Product ? help("Product", "製品コード") : d.name);
        // The order number identifies the row, not its text: the product row shows a translated
        // name, and the row index changes with each new list of differences.
        name->setData(Qt::UserRole, d.order);
        if (writable) {
            name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            // A writable value starts out ticked, and only the orders in _leave come back
            // unticked. That keeps the user's choices when the table is filled again for the same
            // comparison, as it is after a write.
            name->setCheckState(_leave.contains(d.order) ? Qt::Unchecked : Qt::Checked);
        } else {
            // With no check state set and no user-checkable flag the row shows no tick box.
            // tickedOrders tests the same flag, so such a row can never end up in a write.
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
    // Each column but the last gets 24 pixels on top of its fitted width, so one fitted at 100
    // becomes 124. The last is left as it was fitted.
    for (int column = 0; column + 1 < DifferenceColumnCount; ++column)
        _differences->setColumnWidth(column, _differences->columnWidth(column) + 24);

    const QString file = QFileInfo(c.path).fileName();
    const int id = servoIdOf(c.address);
    const int sub = subIdOf(c.address);
    QString text;
    // The texts for no difference and for one have three place markers, and the text for more has
    // a fourth for the count. The arg calls below split at the same size: with 5 differences %4
    // becomes 5, while with 1 a fourth argument would have no marker to fill.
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

// ---------------------------------------------------------------- profiles

QCoro::Task<std::optional<ProfileReadResult>> ServoListWindow::readSettings(ProfileJob::Kind kind, int address)
{
    // Two kinds of failure leave here in different ways. An empty optional means the job did not
    // start, and its reason is already on show, so callers just stop. A job that ran but could not
    // read gives a result whose profile is empty and whose error the caller must show itself.
    QString why;
    auto job = ProfileJob::start(&_hub, kind, address, &why);
    if (!job) {
        showMessage(why);
        co_return std::nullopt;
    }
    showMessage(help("Reading the settings of ID %1 / Sub ID %2...", "ID %1 / サブID %2 の設定を読んでいます...")
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address)));
    progressTo(0, 1);
    // Named, not a temporary: a temporary std::function in a co_await expression is destroyed twice by
    // this compiler's coroutines.
    const ProfileProgress progress = progressSink();
    // Only the job and the result are touched after the wait: the window may be gone by then.
    co_return co_await job->read(progress);
}

// Reads the selected servo first and writes the file only once the whole profile is in hand, so a
// cancelled dialog, a refused start or a failed read leaves the disk untouched.
QCoro::Task<> ServoListWindow::saveSettings()
{
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Profile))
        co_return;
    // A coroutine outlives the call that began it, so the window or the hub can be destroyed while
    // it waits. Both pointers turn null then, and they are tested after each wait in this method
    // before a member is used.
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    // Kept in a local so that it lasts to the end of the coroutine, through the file dialog and
    // the bus read, whichever co_return is taken.
    const auto idle = runScope(Run::Save);
    // Fixed before the dialog opens, so the suggested name, the read and the final message all
    // speak of the same servo even if the selection moves meanwhile.
    const int address = _hub.selectedServoAddress();
    FileChoice choice;
    choice.mode = FileChoice::Mode::Save;
    choice.title = help("Save settings", "設定を保存");
    choice.nameFilter = profileFilter();
    // For ID 3 and Sub ID 0 this suggests servo-ID3-Sub0.json.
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
    const std::optional<ProfileReadResult> started = co_await readSettings(ProfileJob::Kind::Save, address);
    if (!self || !hub || !started)
        co_return;
    const ProfileReadResult &read = *started;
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
    // Only the digits are put in upper case, since toUpper applies to the number and not to the
    // prefix: a code of 255 gives 0xFF, not 0XFF.
    const QString code = QStringLiteral("0x") + QString::number(read.profile->productCode, 16).toUpper();
    const QString product = read.profile->model.isEmpty() ? code : read.profile->model + QStringLiteral(", ") + code;
    // The three numbers go in first, then product and path together in one call. Text set in by a
    // single call is not searched for markers again, so a path that contains "%5" stays as it is.
    showMessage(help("Saved %1 settings of ID %2 / Sub ID %3 (%4) to %5.",
                     "ID %2 / サブID %3 (%4) の設定 %1 件を %5 に保存しました。")
                    .arg(read.profile->parameters.size())
                    .arg(servoIdOf(address))
                    .arg(subIdOf(address))
                    .arg(product, QDir::toNativeSeparators(*path)));
}

// Leaves its result in _comparison, which the table shows and writeFileToServo writes from. Each
// early return comes before that assignment, so after a cancel or a failure the earlier comparison
// is still there.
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
    // Taken after the dialog, unlike in saveSettings: the comparison is of the servo selected when
    // the read begins. The address is stored with the result so a later write can tell whether it
    // still fits the selection.
    const int address = _hub.selectedServoAddress();
    const std::optional<ProfileReadResult> started = co_await readSettings(ProfileJob::Kind::Compare, address);
    if (!self || !hub || !started)
        co_return;
    const ProfileReadResult &read = *started;
    if (!read.profile) {
        showMessage(help("The servo's settings could not be read.\n", "サーボの設定を読めませんでした。\n") + read.error);
        co_return;
    }
    // The comparison keeps its own copies of both profiles, so the locals can go on being used
    // below and the table does not depend on this coroutine.
    _comparison = Comparison{address, *path, file, *read.profile, diffProfiles(file, *read.profile)};
    // One comparison on show at a time: the servo's takes the place of the bus's.
    _busComparison.reset();
    // Has to follow the reset, or the bus table would be drawn from the comparison just dropped.
    fillBusTable();
    // Cleared before the fill that reads it, so ticks taken away in an earlier comparison do not
    // carry over and each writable value starts ticked.
    _leave.clear();
    fillDifferences();
    QString text = _comparison->differences.isEmpty() ? help("No differences.", "違いはありません。")
                                                      : help("Compared.", "比較しました。");
    qsizetype missing = 0;
    // Counts the differences where the file has a value and the servo has none; the product row is
    // left out. A value only the servo has is not counted, as the file offers nothing to write for
    // it. The whole chain of conditions decides between 1 and 0.
    for (const ProfileDifference &d : std::as_const(_comparison->differences))
        missing += d.order != order::Product && file.entry(d.order) && !read.profile->entry(d.order) ? 1 : 0;
    if (missing == 1)
        text += sentenceGap() + help("1 value of the file is not on this servo and cannot be written.",
                            "ファイルの値のうち 1 件はこのサーボにないため書き込めません。");
    else if (missing > 1)
        text += sentenceGap() + help("%1 values of the file are not on this servo and cannot be written.",
                            "ファイルの値のうち %1 件はこのサーボにないため書き込めません。")
                           .arg(missing);
    // Another product does not stop a comparison, which only reads. Consent is asked for in
    // writeFileToServo.
    if (file.productCode != read.profile->productCode)
        text += sentenceGap() + help("The file holds the settings of %1; the servo is %2.",
                            "このファイルは %1 の設定です。サーボは %2 です。")
                           .arg(productText(file.productCode), productText(read.profile->productCode));
    showMessage(text);
}

// The table says which values are ticked, the file says in what sequence. With rows 12 and 5
// ticked and the file listing 5 before 12, the result is 5, 12. Each order returned has an entry
// in the compared file, which is why writeFileToServo dereferences entry() without a test. Without
// a comparison the list is empty.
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
    // The dialog is a child of the window and is destroyed with it; the QPointer then turns null
    // instead of dangling.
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
    // Set after open(), so that showing the dialog does not have the last word on where the
    // keyboard focus lies.
    cancel->setFocus(Qt::OtherFocusReason);
    co_return co_await OverlayDialog::execAsync(dialog) == kOtherProductWrite;
}

// Works in two presses. If there is no comparison for the selected servo, the first press only
// makes one; the next press writes the values still ticked. The ticks, not the file as a whole,
// decide what is sent.
QCoro::Task<> ServoListWindow::writeFileToServo()
{
    if (_run != Run::None)
        co_return;
    if (refused(Purpose::Profile))
        co_return;
    QPointer<ServoListWindow> self(this);
    QPointer<HomePageState> hub(&_hub);
    // A comparison made for another address does not count: its ticks were chosen against that
    // servo's values.
    if (!_comparison || _comparison->address != _hub.selectedServoAddress()) {
        // Nothing is written before the user has seen what it changes: compare first.
        co_await compareWithFile();
        // No matching comparison here means the compare was cancelled or failed, or the selection
        // moved. Whatever message compareWithFile left stays on show.
        if (!self || !_comparison || _comparison->address != _hub.selectedServoAddress())
            co_return;
        // The hint is added to the text already shown, because showing it alone would wipe out the
        // result of the comparison and its warnings.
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
    // Taken only now, after the branch above: compareWithFile returns at once when _run is not
    // None, so claiming the run earlier would keep it from comparing.
    const auto idle = runScope(Run::Write);
    // A copy, since _comparison belongs to the window and may be replaced during the waits below.
    // The values written are those ticked at the moment of the press.
    const Comparison compared = *_comparison;
    const int address = compared.address;
    // Turns true only after the user has agreed to write a file of another product, and is handed
    // to the job as it stands.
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
        // The question may have stood open for a while, so the bus is asked about again before the
        // job starts.
        if (refused(Purpose::Profile))
            co_return;
    }

    // Keeps the file's product code and other header data and swaps the full list of parameters
    // for the ticked ones, in file order. With 3 of 40 values ticked the job gets 3 parameters,
    // and the progress bar counts to 3.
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
    // Ends the job now rather than at the end of the coroutine. It is a local, so this may come
    // before the test for a living window.
    job.reset();
    if (!self || !hub)
        co_return;
    // A refusal means that nothing was written, so the method leaves before the comparison is
    // updated and the table keeps its rows and ticks.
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
    // A name the catalog does not know counts as held only, because no save label can be shown for
    // it. If A's label is among the saved ones and B has none, A goes to saved and B to heldOnly.
    for (const QString &name : report.restored) {
        const ParameterInfo *info = findParameter(name);
        if (info && info->saveLabel && report.savedLabels.contains(*info->saveLabel))
            saved << name;
        else
            heldOnly << name;
    }
    // Takes in both the values that failed and those never reached because the write stopped, in
    // file order.
    for (const QString &name : std::as_const(chosenNames))
        if (!report.restored.contains(name))
            notWritten << name;
    const QString none = help("none", "なし");
    const QString comma = QStringLiteral(", ");
    QStringList lines;
    // The headline claims "saved" only if the report is ok and heldOnly is empty. With 3 values
    // restored and one of them not saved, it says just written and read back, and the line on
    // unsaved values below names the one. A report that is neither stopped nor ok gets no headline
    // and begins with the lists.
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
    // After a full success the headline covers every ticked value, so the names are listed only
    // when something went wrong.
    if (!report.ok()) {
        lines << help("Written and read back: %1.", "書き込み・読み戻し確認済み: %1。")
                     .arg(report.restored.isEmpty() ? none : report.restored.join(comma));
        if (!saved.isEmpty())
            lines << help("Saved: %1.", "保存済み: %1。").arg(saved.join(comma));
        if (!notWritten.isEmpty())
            lines << help("Not written: %1.", "書き込めなかった値: %1。").arg(notWritten.join(comma));
    }
    // Stands outside the block above because values can be written without being saved even when
    // the report is ok.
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
        // Brings the stored servo profile up to date without a second read. Restored names come
        // from the chosen entries of this file, so the lookup by order finds one.
        for (ProfileEntry &e : _comparison->servo.parameters)
            if (report.restored.contains(e.name))
                e = *_comparison->file.entry(e.order);
        // Restored values that the stored servo profile had no entry for are appended; otherwise
        // diffProfiles would go on listing them as missing.
        for (const QString &name : report.restored) {
            const ParameterInfo *info = findParameter(name);
            if (info && !_comparison->servo.entry(info->order))
                _comparison->servo.parameters << *_comparison->file.entry(info->order);
        }
        // Computed from the updated profile, so restored values drop out: with 5 differences and 3
        // of them written, 2 rows remain. _leave is not cleared here, so values the user had
        // unticked stay that way.
        _comparison->differences = diffProfiles(_comparison->file, _comparison->servo);
        fillDifferences();
    }
}

} // namespace zelk
