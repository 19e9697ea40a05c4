// FW UPDATE: the firmware image: a local HEX file, the online catalogue of the servo's product, and the
// product a boot loader belongs to.
#include "pages/firmware_update_page.h"
#include "app_settings.h"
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

// ---------------------------------------------------------------- system defaults

FirmwareUpdateOps FirmwareUpdateOps::withSystemDefaults()
{
    // The page reaches the catalogue, the file dialog, the HEX reader and the settings store
    // through these callables, so another set can replace them without touching the page.
    FirmwareUpdateOps ops;
    ops.findForProduct = [](int productCode) { return FirmwareCatalog::findForProduct(productCode); };
    ops.download = [](RemoteFirmwareEntry entry) { return FirmwareCatalog::download(std::move(entry)); };
    ops.chooseHexFile = chooseHexFileWithSystemDialog;
    ops.readHexFile = readHexFileInBackground;
    // With nothing stored under the key yet, the default makes this false.
    ops.recallKeepSettings = [] { return appSettings()->value(QLatin1String(kKeepSettingsKey), false).toBool(); };
    ops.storeKeepSettings = [](bool on) { appSettings()->setValue(QLatin1String(kKeepSettingsKey), on); };
    return ops;
}

// Gives the path of one local file. Cancel, a dialog destroyed during the wait, a selection of
// other than one file and a URL that is not local all give none, so the caller has a single case
// for "nothing chosen".
QCoro::Task<std::optional<QString>> chooseHexFileWithSystemDialog(QWidget *parent)
{
    // Parented to the window, which outlives the page's wait for the answer.
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("HEX (*.hex)"));
    // open() returns at once and the coroutine waits for the finished signal, so no nested event
    // loop runs here.
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> urls = dialog->selectedUrls();
    // The selection is copied out first. The coroutine may be resumed from inside the dialog's own
    // signal, so the deletion is left to the event loop.
    dialog->deleteLater();
    if (result != QDialog::Accepted || urls.size() != 1 || !urls.first().isLocalFile())
        co_return std::nullopt;
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

// Gives the parsed image or throws a runtime_error carrying the text the worker recorded, which
// the caller shows after "HEX ERROR". The path is taken by value because the coroutine outlives
// the caller's full expression.
QCoro::Task<FirmwareImage> readHexFileInBackground(QString path)
{
    // The parse reads and checks every record; on a worker thread the window keeps painting.
    struct Outcome
    {
        std::optional<FirmwareImage> image;
        QString error;
    };
    // Outcome and promise are shared with the worker's lambda, so the worker can still write and
    // finish if this coroutine's frame is destroyed first.
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, outcome, path] {
        // An exception must not leave a thread pool job, so it is turned into text here and thrown
        // again on the awaiting side.
        try {
            outcome->image = FirmwareImage::fromHexFile(path);
        } catch (const std::exception &e) {
            outcome->error = errorText(e);
        } catch (...) {
            outcome->error = QStringLiteral("unknown error");
        }
        // Finishing comes last, after the image or the error is written. The awaiting side reads
        // the outcome only once the future has finished, so it needs no lock.
        promise->finish();
    });
    co_await qCoro(done).waitForFinished();
    if (!outcome->image)
        throw std::runtime_error(outcome->error.toStdString());
    // The image is a member of a shared object and not a local, so without the explicit move it
    // would be copied.
    co_return std::move(*outcome->image);
}

// ---------------------------------------------------------------- online search

QCoro::Task<> InfoPage::_refreshRemoteFirmwareList(int product)
{
    QPointer<InfoPage> self(this);
    // Each search keeps its own number. If search 4 is waiting when search 5 starts, 4 resumes,
    // finds 5 in _searchGeneration and returns without touching the list, the status or the
    // searching flag, which now belong to 5.
    const int search = ++_searchGeneration;
    // Set before the first wait, this makes _selectHex and _selectOnlineFirmware return at once
    // during a search. The old list goes at the same time, so files of the previous product cannot
    // be offered.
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
    // Kept apart from the list because an empty list without an error is a valid answer: the
    // search worked and the directory holds no files.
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
    // A chosen product counts only while the boot loader is still waiting. If the user chose one
    // product and another was chosen since, the comparison fails and the late answer is dropped.
    const bool forBootLoader = _state.bootLoaderWaiting && _state.chosenProduct == product;
    if (!forServo && !forBootLoader) {
        // The answer is dropped, but searching was cleared above, so the widgets still have to be
        // redrawn to leave the searching state.
        _redraw();
        co_return;
    }
    // The boot loader cases come first because their texts must not say that Product / Version was
    // loaded. An empty result without an error falls through to the last branch for both kinds of
    // search.
    if (forBootLoader && !error && !found.isEmpty()) {
        _state.remoteFirmware = found;
        const QString count = QString::number(found.size());
        // The two-argument arg() fills both places in one pass, so the Japanese text can put %2,
        // the label, before %1, the count, with the same argument order.
        _state.status = _help(QStringLiteral("%1 online firmware file(s) found for %2.").arg(count, label),
                              QStringLiteral("%2 のオンラインFWを%1件検出しました。").arg(count, label));
    } else if (forBootLoader && error) {
        _state.onlineStatus = _help(QStringLiteral("Online firmware search failed: %1").arg(*error),
                                    QStringLiteral("オンラインFW検索に失敗しました: %1").arg(*error));
        _state.status = *_state.onlineStatus;
    } else if (error) {
        // The detail goes to onlineStatus, while the main status tells the user that the local
        // route remains open.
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
        // The model name is used when the catalogue knows the code, otherwise the code in hex. The
        // list stays empty, as it was cleared at the start.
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
    // Cancel and a failed dialog both end here, before the generation moves and the image is
    // reset, so an image loaded earlier stays in place.
    if (!self || !path || path->isEmpty())
        co_return;

    // The counter is shared with _selectOnlineFirmware. If this read is pick 7 and a later choice
    // makes the counter 8, the read resumes, sees the difference and leaves the image and status
    // alone.
    const int pick = ++_imageGeneration;
    _setStatus("Reading local HEX...", "ローカルHEXファイルを読み込んでいます...");
    // The old image is dropped before the read, so a file that fails to parse leaves no image and
    // not the previous one.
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
        // The image alone is not enough to call the page ready: either the servo's identity is
        // loaded or a boot loader is waiting. Otherwise the user is sent to LOAD first.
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

namespace {

// One row of the "Select Online Firmware" list: a cloud, the entry's version and file, its directory.
class OnlineFirmwareRow : public QAbstractButton
{
public:
    // The button's text serves as both the painted title and the accessible name; paintEvent draws
    // everything itself, so the style adds nothing.
    OnlineFirmwareRow(const RemoteFirmwareEntry &entry, QWidget *parent = nullptr)
        : QAbstractButton(parent), _subtitle(entry.directoryName)
    {
        setText(entry.displayVersion());
        setAccessibleName(text());
        setAccessibleDescription(_subtitle);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        // Makes Qt repaint the row when the pointer enters or leaves, which the underMouse() test
        // in paintEvent depends on.
        setAttribute(Qt::WA_Hover);
        // The list height in _selectOnlineFirmware counts 53 per entry, this height plus one for
        // the line between rows, so the two must change together.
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
        // The text starts at 44, right of the icon that ends at 32, and the width less 52 leaves 8
        // free at the right edge.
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

} // namespace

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
        // The state may have changed while the product dialog was open, so the conditions checked
        // on entry are checked again before a search starts.
        if (!self || !product || _state.busy || _state.searching || !_state.bootLoaderWaiting)
            co_return;
        _state.chosenProduct = product;
        co_await _refreshRemoteFirmwareList(*product);
        // An empty list here covers a failed search, a product without files and a search
        // overtaken by a newer one. No message is needed, as the search sets the status itself.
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
        // The row's index is the dialog's result, so 0 is a real choice and Cancel has to use -1.
        // The dialog is also the connection's context, so the raw pointer is not used after it is
        // destroyed.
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
    // Two entries give 108 and six give 320; seven would need 373, so from there the height stays
    // at 360 and the list scrolls.
    scroll->setFixedHeight(std::min(360, int(entries.size()) * 53 + 2));
    scroll->setMinimumWidth(kDialogTextWidth + 20);
    dialog->setContent(scroll);
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("キャンセル")), -1);
    const int chosen = co_await OverlayDialog::execAsync(dialog);
    // The result indexes the copied list, so Cancel's -1 and anything past the end are turned away
    // before the access.
    if (!self || chosen < 0 || chosen >= entries.size())
        co_return;
    // Another operation may have started while the dialog was open. This check comes before the
    // generation moves and the image is reset, so that operation's image is left untouched.
    if (_state.busy)
        co_return;

    const RemoteFirmwareEntry entry = entries[chosen];
    const int pick = ++_imageGeneration;
    // Held across the download so that the early returns below also clear busy; the normal path
    // ends it with release().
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
        // Compared before the image is moved into the state on the next line. Without a known
        // current product, as with a boot loader, there is nothing to compare and it counts as no
        // mismatch. A mismatching image is still stored; only the status text differs.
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

// Gives the product code held as the data of the chosen item, or none unless Search was pressed.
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
    // Reopens on the previous choice. findData gives -1 for a code that is not in the list, and
    // max turns that into 0, the first item.
    if (_state.chosenProduct)
        combo->setCurrentIndex(std::max(0, combo->findData(*_state.chosenProduct)));
    combo->setAccessibleName(_help(QStringLiteral("Servo Product"), QStringLiteral("サーボのProduct")));
    text->setBuddy(combo);
    column->addWidget(combo);
    dialog->setContent(content);
    dialog->addButton(_help(QStringLiteral("Cancel"), QStringLiteral("キャンセル")), -1);
    dialog->addButton(_help(QStringLiteral("Search"), QStringLiteral("検索")), 1);
    // The combo box belongs to the dialog's content and can be destroyed with it, so it is watched
    // across the wait and a lost one counts as no answer.
    QPointer<QComboBox> choice(combo);
    const int answer = co_await OverlayDialog::execAsync(dialog);
    if (answer != 1 || !choice)
        co_return std::nullopt;
    co_return choice->currentData().toInt();
}

} // namespace zelk
