// The FW UPDATE page: on fake operations for the cases that need a held or failing answer, and on
// the virtual bus with the demo firmware directory for one whole update.
#include "async/clock.h"
#include "async/completer.h"
#include "firmware/firmware_catalog.h"
#include "home_page.h"
#include "log.h"
#include "net/vendor_server.h"
#include "overlay_dialog.h"
#include "pages/firmware_update_page.h"
#include "setting_page_test_support.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "widgets/zelk_icon_button.h"

#include <QAccessible>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>

#include <chrono>
#include <map>
#include <memory>

using namespace zelk;
using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

// Wire facts written out here rather than taken from the code under test.
constexpr int kOrderVersion = 4;
// Parameter order as readParameter receives it. The page asks for 4 and then 5, and the fake's
// answer table and log use the same numbers.
constexpr int kOrderProduct = 5;
// 0x290 is 656 in decimal, which is why the fake's answer for the product reads "656".
constexpr int kFocProduct = 0x290; // ZHV_290, the FOC servos of the virtual bus
// A second, valid product code, used where a file must not match the connected servo.
constexpr int kPlainProduct = 0x200;

// The demo firmware directory on loopback stands in for the vendor's server while a test runs.
struct DemoVendorServer
{
    // Members are initialised in this order: the server has to exist before start() runs on it,
    // and the old address is saved before the constructor body replaces it.
    DemoFirmwareServer server;
    const QUrl previous = net::vendorServer();
    const bool started = server.start();

    // The vendor address changes only if the server came up. After a failed start nothing is
    // redirected, so each test asserts started before it asks for anything.
    DemoVendorServer()
    {
        if (started)
            net::setVendorServer(server.origin());
    }
    // Runs before the members are destroyed, so the old address is back in place while the server
    // object still exists. The address is global, and a later test would otherwise inherit it.
    ~DemoVendorServer() { net::setVendorServer(previous); }
};

// Shown by a new page that knows nothing, and again after a language switch while idle.
const QString kFirstPrompt = QStringLiteral("Select a HEX file, then LOAD current Product / Version.");
// Shown instead of the first prompt once the selected servo has changed and its identity was
// dropped.
const QString kLoadFirst = QStringLiteral("Load current Product / Version before updating.");

// Builds a catalog entry by hand. The version is passed separately and not taken from the name,
// and the directory is the ZHV_290 one even for a file named after another product.
RemoteFirmwareEntry entryOf(const QString &fileName, std::optional<qint64> version)
{
    RemoteFirmwareEntry e;
    e.uri = QUrl(QStringLiteral("https://firmware.test/Downloadable/ZHV_290_Firmware/") + fileName);
    e.fileName = fileName;
    e.directoryName = QStringLiteral("ZHV_290_Firmware");
    e.version = version;
    return e;
}

// Contains no co_await, so the answer is there without a trip through the event loop. The argument
// is taken by value because a coroutine must own whatever it may use after its caller has gone on.
QCoro::Task<std::optional<QString>> answerWith(std::optional<QString> answer) { co_return answer; }

// The same for the yes or no of the boot loader query.
QCoro::Task<bool> answerBool(bool answer) { co_return answer; }

// Suspends until the test completes the gate. The gate is a copy of the one kept in heldSearches,
// and completing that one wakes this coroutine. If the wait ends without an answer, the search
// counts as finding nothing.
QCoro::Task<QList<RemoteFirmwareEntry>> searchHeldBy(Completer<QList<RemoteFirmwareEntry>> gate, QObject *context)
{
    const auto answer = co_await gate.wait(60s, context);
    co_return answer.value_or(QList<RemoteFirmwareEntry>{});
}

// An error wins over the entries. The exception is thrown inside the coroutine, so it is kept in
// the task and comes out where the page awaits it, just as a failed request would.
QCoro::Task<QList<RemoteFirmwareEntry>> searchAnswering(QList<RemoteFirmwareEntry> entries, QString error)
{
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
    co_return entries;
}

// Parses inside the coroutine, so text that fails the HEX checks also reaches the page as an
// exception from the awaited task.
QCoro::Task<FirmwareImage> downloadGiving(QString hex, QString fileName)
{
    co_return FirmwareImage::fromHexText(hex, fileName);
}

// An empty optional stands for a file dialog the user cancelled.
QCoro::Task<std::optional<QString>> choosing(std::optional<QString> path) { co_return path; }

// The gate only delays: its value is ignored and the real file is parsed afterwards. The path is a
// copy, since the coroutine is suspended while the caller goes on.
QCoro::Task<FirmwareImage> readHeldBy(Completer<bool> gate, QString path, QObject *context)
{
    co_await gate.wait(60s, context);
    co_return FirmwareImage::fromHexFile(path);
}

// Gives the result without suspending; the progress reports have already been made by then, in
// startFirmwareUpdate below.
QCoro::Task<FirmwareUpdateResult> updateAnswering(FirmwareUpdateResult result) { co_return result; }

// Operations that write down what the page asked for. Reads are answered from a table by order (no
// entry: no answer); a search is held until the test releases it when holdSearches is set.
struct FakeFirmwareOps
{
    // Values are decimal text, as the page gets them: "258" is 0x0102 and "656" is 0x0290. Erasing
    // a key makes that read go unanswered.
    std::map<int, std::optional<QString>> answers{{kOrderVersion, QStringLiteral("258")},
                                                  {kOrderProduct, QStringLiteral("656")}};
    // Orders in the sequence they were asked, including reads that got no answer.
    QList<int> reads;
    // Product numbers searched for. The list grows over the whole test, so a test that loads
    // several times looks at back() or clears it first.
    QList<int> searches;
    // What a search returns when it is not held and searchError is empty.
    QList<RemoteFirmwareEntry> catalog;
    // When not empty, an unheld search fails with this text and the catalog is not used.
    QString searchError;
    // Set before LOAD is pressed, since it is looked at when the search starts; catalog and
    // searchError then play no part.
    bool holdSearches = false;
    // One gate for each held search, in starting order, so index 0 is the oldest. Entries stay in
    // the list after they were completed.
    QList<Completer<QList<RemoteFirmwareEntry>>> heldSearches;
    // Handed to the gates as the context object of their waits.
    QObject context;
    // Content of the next download, whichever entry was picked. Only the file name comes from the
    // entry, so name and content can disagree on purpose.
    QString downloadHex;
    // Empty means that the file dialog was cancelled.
    std::optional<QString> chosenPath;
    // Set: the next file read waits for the test to open this gate.
    std::optional<Completer<bool>> readGate;
    // Images passed to startFirmwareUpdate, one for each run. An empty list shows that nothing
    // would have been written to the servo.
    QList<FirmwareImage> updates;
    // Runs parallel to updates: entry i is the flag the page passed along with image i.
    QList<bool> updatesFromBootLoader;
    // The answer to the query at 500 kbps after a LOAD nothing answered, and how often it was asked.
    bool bootLoaderWaiting = false;
    // Counted apart from reads, because the query is a separate operation and not a parameter
    // read.
    int bootLoaderQueries = 0;
    // What the hub would keep while the connection lasts.
    std::optional<KnownServo> remembered;
    // Reported in this order on each update, all before the result is given.
    QList<FirmwareUpdateProgress> progressToReport;
    FirmwareUpdateResult updateResult{true, QStringLiteral("done")};

    // The lambdas hold a pointer to this object, so it must outlive each page built on them and
    // must not move. Several pages can share one fake, which is how a rebuilt page finds what an
    // earlier one remembered.
    FirmwareUpdateOps ops()
    {
        FirmwareUpdateOps o;
        // The order is noted before the table is consulted, so an unanswered read shows up in the
        // log too.
        o.readParameter = [this](int order) {
            reads << order;
            const auto it = answers.find(order);
            return answerWith(it == answers.end() ? std::nullopt : it->second);
        };
        // Held searches get a fresh gate each, so two that overlap can be answered separately and
        // in either order.
        o.findForProduct = [this](int product) {
            searches << product;
            if (holdSearches) {
                heldSearches.append(Completer<QList<RemoteFirmwareEntry>>());
                return searchHeldBy(heldSearches.back(), &context);
            }
            return searchAnswering(catalog, searchError);
        };
        // Counts first, then answers from the flag. The count proves whether the page asked at
        // all.
        o.findWaitingBootLoader = [this] {
            ++bootLoaderQueries;
            return answerBool(bootLoaderWaiting);
        };
        // Recall and remember share one slot for one servo. The address is part of the stored
        // value, and it is left to the page to decide whether the entry fits the selected servo.
        o.recallServo = [this] { return remembered; };
        o.rememberServo = [this](std::optional<KnownServo> servo) { remembered = servo; };
        o.download = [this](RemoteFirmwareEntry entry) { return downloadGiving(downloadHex, entry.fileName); };
        o.chooseHexFile = [this](QWidget *) { return choosing(chosenPath); };
        // With a gate the read is held on the test's side; without one the real background reader
        // runs. The gate is copied into the coroutine, so the test may reset the optional while a
        // read is still under way.
        o.readHexFile = [this](QString path) {
            if (readGate)
                return readHeldBy(*readGate, path, &context);
            return readHexFileInBackground(path);
        };
        // The parameter bootLoaderWaiting hides the member of the same name, so what is recorded
        // below is the flag the page passed and not the fake's own setting.
        o.startFirmwareUpdate = [this](FirmwareImage image,
                                       std::function<void(const FirmwareUpdateProgress &)> onProgress,
                                       bool bootLoaderWaiting) {
            updates << image;
            updatesFromBootLoader << bootLoaderWaiting;
            // Progress is delivered synchronously, before the caller even holds the task. The page
            // must therefore be ready for reports from the moment it makes the call.
            for (const auto &p : progressToReport)
                onProgress(p);
            return updateAnswering(updateResult);
        };
        return o;
    }
};

// Takes null so that it can be fed straight from topDialog(). It searches all nested children for
// the exact label, so the text must be in the language currently shown, and it returns null when
// there is no match.
QPushButton *dialogButton(OverlayDialog *dialog, const QString &text)
{
    if (!dialog)
        return nullptr;
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Collects nested labels as well, hidden ones included, in the order findChildren gives them.
QStringList labelTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *l : root->findChildren<QLabel *>())
        texts << l->text();
    return texts;
}

// The page on fake operations, in a window of its own (dialogs open on the window).
class FirmwarePage : public ::testing::Test
{
protected:
    // The page sits in the window without a layout, so it is given the window's size by hand. The
    // view is marked connected before it is handed over, because LOAD otherwise stops at a
    // message.
    FirmwarePage()
    {
        window.resize(980, 700);
        // The window is the parent and deletes the page; the raw pointer in the fixture owns
        // nothing.
        page = new InfoPage(fake.ops(), &window);
        page->resize(980, 700);
        view.isConnected = true;
        page->setHubView(view);
        window.show();
        hexDir.setAutoRemove(true);
    }

    // Edits the fixture's own view and passes the whole of it on, so changes add up: a later call
    // keeps the address or language set by an earlier one.
    void setView(const std::function<void(HubView &)> &change)
    {
        change(view);
        page->setHubView(view);
    }
    // A failed ASSERT leaves only this helper, so the test body goes on after a null button. A
    // click on a disabled button is sent but has no effect, which some tests use.
    void click(QAbstractButton *button)
    {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The last entry of the list is taken as the topmost dialog. Null means none is open, so
    // callers that wait for a title test the pointer first.
    OverlayDialog *topDialog() const
    {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.back();
    }
    QString status() const { return page->statusLabel()->text(); }
    // LOAD, and wait until the search that follows has answered.
    void load()
    {
        // The wait works because the click has already set busy when it returns; if that were put
        // off to the event loop, the condition would hold at once and the wait would end too
        // early.
        click(page->loadButton());
        ASSERT_TRUE(waitUntil([&] { return !page->state().busy && !page->state().searching; }));
    }
    // Uses EXPECT because ASSERT needs a function returning void. The QFile is closed when it goes
    // out of scope, so the content is on disk before the page can open the path.
    QString writeHex(const QString &name, int product, int version)
    {
        const QString path = hexDir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(DemoFirmwareServer::firmwareHex(product, version).toLatin1());
        return path;
    }
    // Chooses a local file and waits until it was read.
    void chooseLocal(const QString &path)
    {
        // Must be set before the click, which asks for the path. The wait compares English text,
        // so this helper suits a page shown in English.
        fake.chosenPath = path;
        click(page->localButton());
        ASSERT_TRUE(waitUntil([&] { return !status().startsWith(QStringLiteral("Reading local HEX")); }));
    }

    // Declared before the window, so it is destroyed after it. The page dies with the window and
    // its operations point into this object; the opposite order would leave them dangling.
    FakeFirmwareOps fake;
    QWidget window;
    InfoPage *page = nullptr;
    // The last view given to the page. Tests copy it to build a second page for the same servo.
    HubView view;
    QTemporaryDir hexDir;
};

} // namespace

TEST(FirmwarePageFormats, HexAndProductLabels)
{
    // 16-bit values are padded to four digits and 32-bit ones to eight: 0x290 becomes 0x0290, and
    // 0x1A2B3C becomes 0x001A2B3C.
    EXPECT_EQ(InfoPage::_hex16(0x290), QStringLiteral("0x0290"));
    EXPECT_EQ(InfoPage::_hex16(0xABCD), QStringLiteral("0xABCD"));
    EXPECT_EQ(InfoPage::_hex32(0x1A2B3C), QStringLiteral("0x001A2B3C"));
    EXPECT_EQ(InfoPage::_productLabel(0x290), QStringLiteral("0x0290 / ZHV_290"));
    // A product without a known name shows its number alone, with no slash after it.
    EXPECT_EQ(InfoPage::_productLabel(0x7777), QStringLiteral("0x7777"));
    // Address 0xC3: ID 3 with Sub ID 4.
    EXPECT_EQ(InfoPage::_mainId(0xC3), 3);
    // 0xC3 is 1100 0011 in binary. The low six bits give 3, the ID; the top two bits also give 3,
    // shown as 4 because the displayed Sub ID counts from 1.
    EXPECT_EQ(InfoPage::_subIdDisplay(0xC3), 4);
}

TEST_F(FirmwarePage, StartsWithItsPromptAndNothingLoaded)
{
    EXPECT_EQ(status(), kFirstPrompt);
    // Rows are looked up by their English name, which stays the key when the page is shown in
    // Japanese.
    for (const char *row : {"Current Product", "Current Version", "File", "New Version", "CRC32", "Binary Blocks"})
        EXPECT_EQ(page->rowValue(QString::fromUtf8(row)), QStringLiteral("---")) << row;
    EXPECT_EQ(page->onlineButton()->label(), QStringLiteral("Online FW (0)"));
    EXPECT_FALSE(page->onlineButton()->isEnabled());
    EXPECT_FALSE(page->updateButton()->isEnabled());
    EXPECT_EQ(page->updateButton()->accessibleName(), QStringLiteral("Firmware Update"));
}

TEST_F(FirmwarePage, LoadWhileDisconnectedShowsOnlyTheMessage)
{
    setView([](HubView &v) { v.isConnected = false; });
    // Taken after the view has changed, so the comparison below measures the click alone and not
    // the effect of losing the connection.
    const QString before = status();
    click(page->loadButton());
    OverlayDialog *dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("Firmware Update"));
    EXPECT_EQ(dialog->messageLabel()->text(), QStringLiteral("ZELK is not connected."));
    ASSERT_NE(dialogButton(dialog, QStringLiteral("OK")), nullptr);
    // The connection is checked before the first read, so nothing is put on the bus.
    EXPECT_TRUE(fake.reads.isEmpty());
    EXPECT_EQ(status(), before);
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("---"));
    EXPECT_FALSE(page->state().busy);
}

TEST_F(FirmwarePage, LoadWhereOnlyTheProductReadFails)
{
    // With the key gone the fake gives an empty answer, which the page treats as a timeout of that
    // read.
    fake.answers.erase(kOrderProduct);
    load();
    // The version is asked for first. A version that did answer stays visible below, although the
    // load as a whole counts as failed.
    EXPECT_EQ(fake.reads, (QList<int>{kOrderVersion, kOrderProduct}));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0102"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("---"));
    EXPECT_EQ(status(), QStringLiteral("LOAD TIMEOUT: Version or Product could not be read."));
    // Both values are needed for an identity. Without a product there is also nothing to search
    // the catalog for, hence the empty search list.
    EXPECT_FALSE(page->state().identityLoaded);
    EXPECT_TRUE(fake.searches.isEmpty());
    EXPECT_TRUE(page->loadButton()->isEnabled());
}

TEST_F(FirmwarePage, OnlineSearchOutcomes)
{
    // status is the main status line, onlineStatus the separate line for the search. An empty
    // onlineStatus means that line has to be hidden and without text.
    const struct
    {
        const char *name;
        QList<RemoteFirmwareEntry> catalog;
        QString error;
        QString status;
        std::optional<QString> onlineStatus;
        QString onlineButton;
    } cases[] = {
        {"two files",
         {entryOf(QStringLiteral("ZHV_290_v260.hex"), 260), entryOf(QStringLiteral("ZHV_290_v259.hex"), 259)},
         {},
         QStringLiteral("Current Product / Version loaded. 2 online firmware file(s) found."),
         std::nullopt,
         QStringLiteral("Online FW (2)")},
        {"empty directory",
         {},
         {},
         QStringLiteral("No HEX files were found in the ZHV_290 firmware directory."),
         QStringLiteral("No HEX files were found in the ZHV_290 firmware directory."),
         QStringLiteral("Online FW (0)")},
        {"server error",
         {},
         QStringLiteral("HTTP 404 Not Found"),
         QStringLiteral("Product / Version loaded, but the online firmware catalog could not be read. Local HEX can "
                        "still be used."),
         QStringLiteral("Online firmware search failed: HTTP 404 Not Found"),
         QStringLiteral("Online FW (0)")},
    };
    // The same page goes through all cases, so each one also proves that the previous outcome is
    // replaced: the empty directory has to bring the count from 2 back to 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.catalog = c.catalog;
        fake.searchError = c.error;
        load();
        // The log holds the searches of earlier cases too, so the latest one is compared.
        EXPECT_EQ(fake.searches.back(), kFocProduct);
        EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("0x0290"));
        EXPECT_EQ(status(), c.status);
        // isVisibleTo(page) asks whether the label would show if the page did, so the result does
        // not depend on the window being on screen.
        EXPECT_EQ(page->onlineStatusLabel()->isVisibleTo(page), c.onlineStatus.has_value());
        EXPECT_EQ(page->onlineStatusLabel()->text(), c.onlineStatus.value_or(QString()));
        EXPECT_EQ(page->onlineButton()->label(), c.onlineButton);
        EXPECT_EQ(page->onlineButton()->isEnabled(), !c.catalog.isEmpty());
    }
}

TEST_F(FirmwarePage, ServerTextIsShownAsPlainText)
{
    // A reason phrase and a file name from the server, both with markup.
    fake.catalog = {entryOf(QStringLiteral("<b>ZHV</b>_v260.hex"), 260)};
    // The tags must come through unchanged in the text. If the label took them for markup, the
    // server could change how the page looks.
    fake.searchError = QStringLiteral("HTTP 404 <i>Gone</i>");
    load();
    EXPECT_EQ(page->onlineStatusLabel()->text(), QStringLiteral("Online firmware search failed: HTTP 404 <i>Gone</i>"));
    // A QLabel guesses the format by default and would render text with tags as rich text, so
    // plain text has to be set explicitly.
    EXPECT_EQ(page->onlineStatusLabel()->textFormat(), Qt::PlainText);
    // Covers the remaining labels as well, so one added later without the explicit format fails
    // here and is named in the message.
    for (const QLabel *label : page->findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(FirmwarePage, StaleSearchResultAfterTheAddressChanged)
{
    // Keeps the search open, so that the selection can change while it runs.
    fake.holdSearches = true;
    click(page->loadButton());
    // The search starts after the two reads have been answered, so its gate does not necessarily
    // exist when the click returns.
    ASSERT_TRUE(waitUntil([&] { return fake.heldSearches.size() == 1; }));
    EXPECT_EQ(page->onlineButton()->label(), QStringLiteral("Searching..."));
    EXPECT_TRUE(page->onlineButton()->isSpinning());
    EXPECT_FALSE(page->loadButton()->isEnabled());
    EXPECT_FALSE(page->localButton()->isEnabled());

    // Selecting another servo drops the identity and gives up the running search at once: the
    // button stops saying "Searching..." although the first gate is still closed.
    setView([](HubView &v) { v.selectedServoAddress = 2; });
    EXPECT_EQ(page->rowValue(QStringLiteral("Servo ID")), QStringLiteral("2"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("---"));
    EXPECT_EQ(status(), kLoadFirst);
    EXPECT_EQ(page->onlineButton()->label(), QStringLiteral("Online FW (0)"));
    EXPECT_FALSE(page->onlineButton()->isEnabled());

    // The new servo is loaded and searched for while the old search still runs.
    click(page->loadButton());
    ASSERT_TRUE(waitUntil([&] { return fake.heldSearches.size() == 2; }));
    // The old answer has two entries and the new one has one, so the count on the button would
    // give away a mix-up.
    fake.heldSearches[0].complete({entryOf(QStringLiteral("a_v1.hex"), 1), entryOf(QStringLiteral("b_v2.hex"), 2)});
    // The expected outcome is that nothing changes, so there is no condition to wait for. The
    // event loop gets some time in which a wrong update would show.
    pump(20);
    // The old result must neither be stored nor end the search that belongs to the new servo.
    EXPECT_TRUE(page->state().remoteFirmware.isEmpty());
    EXPECT_EQ(page->onlineButton()->label(), QStringLiteral("Searching..."));

    fake.heldSearches[1].complete({entryOf(QStringLiteral("c_v3.hex"), 3)});
    // searching goes false only with the second answer, which shows that the first one did not
    // clear it.
    ASSERT_TRUE(waitUntil([&] { return !page->state().searching; }));
    EXPECT_EQ(page->onlineButton()->label(), QStringLiteral("Online FW (1)"));
    EXPECT_TRUE(page->onlineButton()->isEnabled());
    EXPECT_EQ(status(), QStringLiteral("Current Product / Version loaded. 1 online firmware file(s) found."));
}

TEST_F(FirmwarePage, UpdateButtonNeedsAnImageAndTheIdentity)
{
    ASSERT_TRUE(hexDir.isValid());
    // The file comes first and LOAD second here. Either order has to work, and the button waits
    // for both.
    const QString good = writeHex(QStringLiteral("fw_v3.hex"), kFocProduct, 3);
    chooseLocal(good);
    EXPECT_EQ(status(), QStringLiteral("Local HEX loaded. Press LOAD Version / Product."));
    EXPECT_EQ(page->rowValue(QStringLiteral("File")), QStringLiteral("fw_v3.hex"));
    EXPECT_EQ(page->rowValue(QStringLiteral("New Version")), QStringLiteral("0x0003"));
    EXPECT_FALSE(page->updateButton()->isEnabled()) << "image without identity";

    load();
    EXPECT_TRUE(page->updateButton()->isEnabled()) << "image and identity";

    // A new choice drops the image at once, before the file was read.
    fake.chosenPath = good;
    // An open request for a held read: the fake looks at the optional when the page starts
    // reading, so it has to be filled before the click.
    fake.readGate.emplace();
    click(page->localButton());
    // Checked straight after the click without pumping events, so the old image must be dropped
    // synchronously. Otherwise an update could still start with the file the user has just
    // replaced.
    EXPECT_EQ(status(), QStringLiteral("Reading local HEX..."));
    EXPECT_FALSE(page->state().image.has_value());
    EXPECT_FALSE(page->updateButton()->isEnabled());
    // The waiting read has its own copy of the gate, so the optional can be emptied right away.
    // Later reads then use the real reader again.
    fake.readGate->complete(true);
    fake.readGate.reset();
    ASSERT_TRUE(waitUntil([&] { return page->state().image.has_value(); }));
    EXPECT_EQ(status(), QStringLiteral("Local HEX loaded. Ready to update."));
    EXPECT_TRUE(page->updateButton()->isEnabled());

    // A file that fails the checks leaves no image.
    const QString bad = hexDir.filePath(QStringLiteral("bad.hex"));
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Both lines are valid Intel HEX end records: the bytes 00 00 00 01 FF add up to 0x100, so the
    // checksum is right. The fault is the second record, which follows the end of the file.
    file.write(":00000001FF\n:00000001FF\n");
    // Closing flushes the text. The page opens the file while this object is still in scope, so
    // the destructor would come too late.
    file.close();
    chooseLocal(bad);
    EXPECT_EQ(status(), QStringLiteral("HEX ERROR: HEX contains records after EOF."));
    EXPECT_EQ(page->rowValue(QStringLiteral("File")), QStringLiteral("---"));
    EXPECT_FALSE(page->updateButton()->isEnabled());

    // A cancelled dialog changes nothing.
    chooseLocal(good);
    // An empty path is the cancelled dialog. The image and status from the choice just above have
    // to survive it.
    fake.chosenPath.reset();
    click(page->localButton());
    pump(20);
    EXPECT_EQ(status(), QStringLiteral("Local HEX loaded. Ready to update."));

    // Another servo: the identity is gone, the image stays.
    setView([](HubView &v) { v.selectedServoAddress = 65; });
    // Address 65 is 0x41: the low six bits give ID 1 and the top two bits give 1, shown as Sub ID
    // 2. The same ID with another Sub ID is thus a different servo.
    EXPECT_EQ(page->rowValue(QStringLiteral("Sub ID")), QStringLiteral("2"));
    EXPECT_EQ(page->rowValue(QStringLiteral("File")), QStringLiteral("fw_v3.hex"));
    EXPECT_FALSE(page->updateButton()->isEnabled());
}

TEST_F(FirmwarePage, LocalFileForAnotherProductIsRefusedInTheConfirmation)
{
    ASSERT_TRUE(hexDir.isValid());
    load();
    chooseLocal(writeHex(QStringLiteral("other.hex"), kPlainProduct, 0x0102));
    // For a local file the products are not compared at this point: the status says ready and the
    // button is enabled. The confirmation is where the mismatch stops the update.
    EXPECT_EQ(status(), QStringLiteral("Local HEX loaded. Ready to update."));
    ASSERT_TRUE(page->updateButton()->isEnabled());

    click(page->updateButton());
    OverlayDialog *dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("Start Firmware Update?"));
    // Not dismissible, so the user has to answer with one of its buttons while the page waits for
    // the decision.
    EXPECT_FALSE(dialog->isDismissible());
    EXPECT_EQ(status(), QStringLiteral("Checking firmware information..."));
    EXPECT_EQ(page->updateButton()->label(), QStringLiteral("UPDATING..."));
    const QStringList lines = labelTexts(dialog);
    // The versions are equal here, so the refusal below comes from the product alone. 12288 bytes
    // is the size firmwareHex gives when none is asked for.
    for (const char *line : {"Servo ID : 1   Sub ID : 1", "Current Product : 0x0290", "Current Version : 0x0102",
                             "New Product : 0x0200", "New Version : 0x0102", "Image Size : 12288 bytes"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line;
    // The checksum is taken from the page's own image, since what matters is that the dialog
    // describes the image that would be written.
    const QString crcLine = QStringLiteral("Image CRC32 : ") + InfoPage::_hex32(page->state().image->crc32());
    EXPECT_TRUE(lines.contains(crcLine));

    // Found by object name, which does not depend on the language or wording.
    auto *warning = dialog->findChild<QLabel *>(QStringLiteral("productMismatchWarning"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(),
              QStringLiteral("Product mismatch. This firmware cannot be written to the connected servo."));
    // Style sheet settings reach the font and palette when the widget is polished, so this has to
    // happen before they are read.
    warning->ensurePolished();
    EXPECT_TRUE(warning->font().bold());
    const QColor red = warning->palette().color(QPalette::WindowText);
    // Bounds instead of an exact colour: strong red with little green counts as red, so a small
    // change of shade does not break the test.
    EXPECT_GT(red.red(), 200);
    EXPECT_LT(red.green(), 120);

    QPushButton *start = dialogButton(dialog, QStringLiteral("Start Update"));
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->isEnabled());
    // The click on the disabled button must not end the dialog, so isFinished() stays false and
    // the page keeps waiting.
    click(start);
    EXPECT_FALSE(dialog->isFinished());

    click(dialogButton(dialog, QStringLiteral("Cancel")));
    ASSERT_TRUE(waitUntil([&] { return !page->state().busy; }));
    // With a mismatch, leaving the dialog reports the mismatch as the reason. The image is kept
    // and nothing was sent.
    EXPECT_EQ(status(), QStringLiteral("Product mismatch."));
    EXPECT_TRUE(fake.updates.isEmpty());
    EXPECT_TRUE(page->state().image.has_value());
    EXPECT_EQ(page->updateButton()->label(), QStringLiteral("Firmware Update"));
}

TEST_F(FirmwarePage, DownloadedImageForAnotherProduct)
{
    // The entry and the downloaded content both belong to product 0x200, while the servo answered
    // 0x290. A directory can hold a file for another product.
    fake.catalog = {entryOf(QStringLiteral("ZS_200_v258.hex"), 258)};
    fake.downloadHex = DemoFirmwareServer::firmwareHex(kPlainProduct, 0x0102);
    load();
    ASSERT_TRUE(page->onlineButton()->isEnabled());

    click(page->onlineButton());
    OverlayDialog *list = topDialog();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->title(), QStringLiteral("Select Online Firmware"));
    QList<QAbstractButton *> rows;
    // The list shows the version in decimal, 258 for 0x0102, with two spaces before the file name.
    for (QAbstractButton *b : list->findChildren<QAbstractButton *>())
        if (b->text() == QStringLiteral("Version 258  (ZS_200_v258.hex)"))
            rows << b;
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->accessibleName(), rows[0]->text());
    click(rows[0]);

    // Both conditions matter: the image has to be there, and the page must have finished the
    // download before the next button is pressed.
    ASSERT_TRUE(waitUntil([&] { return page->state().image.has_value() && !page->state().busy; }));
    // Unlike a local file, a downloaded one is compared with the servo straight away. The image is
    // still kept, and the update button still leads to the confirmation.
    EXPECT_EQ(status(), QStringLiteral("Downloaded HEX Product does not match the connected servo."));
    EXPECT_EQ(page->rowValue(QStringLiteral("File")), QStringLiteral("ZS_200_v258.hex"));
    EXPECT_EQ(page->rowValue(QStringLiteral("New Product")), QStringLiteral("0x0200"));

    click(page->updateButton());
    OverlayDialog *confirm = topDialog();
    ASSERT_NE(confirm, nullptr);
    // The status above is only a warning; the disabled button is what keeps the image from being
    // written.
    EXPECT_FALSE(dialogButton(confirm, QStringLiteral("Start Update"))->isEnabled());
    click(dialogButton(confirm, QStringLiteral("Cancel")));
    ASSERT_TRUE(waitUntil([&] { return !page->state().busy; }));
    EXPECT_EQ(status(), QStringLiteral("Product mismatch."));
    EXPECT_TRUE(fake.updates.isEmpty());
}

TEST_F(FirmwarePage, FailedUpdateKeepsIdentityImageAndProgress)
{
    ASSERT_TRUE(hexDir.isValid());
    load();
    chooseLocal(writeHex(QStringLiteral("fw.hex"), kFocProduct, 0x0104));
    const QString transferring = QStringLiteral("Transferring firmware at FWUP mode... 50%  (2/4)");
    // The last report is 0.5. The bar runs to 1000, so it has to stand at 500 when the failure
    // arrives.
    fake.progressToReport = {{-2.0, QStringLiteral("Requesting bootloader at 250 kbps...")}, {0.5, transferring}};
    fake.updateResult = {false, QStringLiteral("FWUP COMMIT timeout.")};

    click(page->updateButton());
    click(dialogButton(topDialog(), QStringLiteral("Start Update")));
    // Between the confirmation closing and the failure message no dialog may be open, so the
    // pointer is tested before the title.
    ASSERT_TRUE(waitUntil([&] { return topDialog() && topDialog()->title() == QStringLiteral("Update Failed"); }));
    EXPECT_EQ(topDialog()->messageLabel()->text(), QStringLiteral("FWUP COMMIT timeout."));
    // Fatal on a wrong size, because the next line reads element 0.
    ASSERT_EQ(fake.updates.size(), 1);
    EXPECT_EQ(fake.updates[0].version(), 0x0104);
    EXPECT_EQ(status(), QStringLiteral("FWUP COMMIT timeout."));
    EXPECT_EQ(page->progressBar()->value(), 500) << "a failure leaves the bar where the run stopped";
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0102"));
    // The two reads are those of LOAD. A successful update reads the servo again; after a failure
    // the known identity stays as it was.
    EXPECT_EQ(fake.reads.size(), 2) << "no re-read after a failure";
    EXPECT_EQ(page->rowValue(QStringLiteral("File")), QStringLiteral("fw.hex"));
    EXPECT_EQ(page->updateButton()->label(), QStringLiteral("Firmware Update"));
    click(dialogButton(topDialog(), QStringLiteral("OK")));
    ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr; }));
    EXPECT_TRUE(page->updateButton()->isEnabled()) << "a new attempt can start";
}

// LOAD that no application answers asks once at 500 kbps; only a boot loader's answer changes the end.
TEST_F(FirmwarePage, LoadAsksForABootLoaderOnlyWhenNothingAnswered)
{
    // bootLoader is what the fake would answer, queries how often the page may ask. The two are
    // separate so that a case can offer a boot loader nobody asks about.
    struct Case
    {
        const char *name;
        bool versionAnswers;
        bool productAnswers;
        bool bootLoader;
        int queries;
        QString status;
        QString product;
        QString version;
    };
    const QString waiting = QStringLiteral("The servo is waiting in its boot loader. Choose its firmware to restore it.");
    const QString timeout = QStringLiteral("LOAD TIMEOUT: Version or Product could not be read.");
    const Case cases[] = {
        {"boot loader waiting", false, false, true, 1, waiting, QStringLiteral("Boot loader (product unknown)"),
         QStringLiteral("Boot loader")},
        {"nothing at either speed", false, false, false, 1, timeout, QStringLiteral("---"), QStringLiteral("---")},
        {"only the product unanswered: an application runs", true, false, true, 0, timeout, QStringLiteral("---"),
         QStringLiteral("0x0102")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake starts with both answers filled in, so each case empties the table and adds
        // back what it needs.
        fake.answers.clear();
        if (c.versionAnswers)
            fake.answers[kOrderVersion] = QStringLiteral("258");
        if (c.productAnswers)
            fake.answers[kOrderProduct] = QStringLiteral("656");
        fake.bootLoaderWaiting = c.bootLoader;
        // Reset for each case, so the count covers one LOAD.
        fake.bootLoaderQueries = 0;
        load();
        // In the last case a boot loader would answer, yet the count stays 0: a version that could
        // be read is proof enough of a running application.
        EXPECT_EQ(fake.bootLoaderQueries, c.queries);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), c.product);
        EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), c.version);
        // Never cleared between cases, so this also covers the LOADs before it.
        EXPECT_TRUE(fake.searches.isEmpty()) << "nothing to search for";
        EXPECT_FALSE(page->updateButton()->isEnabled()) << "no file chosen yet";
    }
}

// A boot loader found: any file can be chosen, the confirmation says what will happen, the run starts
// at the erase, and a refusal leaves the page ready for another file.
TEST_F(FirmwarePage, ServoInItsBootLoaderIsRestoredFromAChosenFile)
{
    ASSERT_TRUE(hexDir.isValid());
    fake.answers.clear();
    fake.bootLoaderWaiting = true;
    load();
    // A file for product 0x200, which a servo known as 0x290 would not be offered. Here the
    // product is unknown, so the page cannot compare.
    chooseLocal(writeHex(QStringLiteral("other.hex"), kPlainProduct, 0x0104));
    EXPECT_EQ(status(), QStringLiteral("Local HEX loaded. Ready to update."));
    ASSERT_TRUE(page->updateButton()->isEnabled());

    // Set before the click, because the fake hands out the result as soon as the update is
    // started.
    fake.updateResult = {false, QStringLiteral("Bootloader rejected FWUP REQUEST: PRODUCT")};
    click(page->updateButton());
    OverlayDialog *confirm = topDialog();
    ASSERT_NE(confirm, nullptr);
    QLabel *note = confirm->findChild<QLabel *>(QStringLiteral("bootLoaderNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("The servo is waiting in its boot loader: the update starts by erasing its "
                                           "application. A file for another product will be refused by the servo."));
    // Without a known product there is nothing to compare with, so the note takes the place of the
    // mismatch warning.
    EXPECT_EQ(confirm->findChild<QLabel *>(QStringLiteral("productMismatchWarning")), nullptr);
    EXPECT_TRUE(labelTexts(confirm).contains(QStringLiteral("Current Product : Boot loader (product unknown)")));
    QPushButton *start = dialogButton(confirm, QStringLiteral("Start Update"));
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->isEnabled()) << "only the servo can tell whether the file is its own";
    click(start);
    ASSERT_TRUE(waitUntil([&] { return topDialog() && topDialog()->title() == QStringLiteral("Update Failed"); }));
    // The page has to pass the flag on, as it tells the run to begin at the erase and not to ask
    // an application for its boot loader first.
    EXPECT_EQ(fake.updatesFromBootLoader, (QList<bool>{true}));
    click(dialogButton(topDialog(), QStringLiteral("OK")));
    ASSERT_TRUE(waitUntil([&] { return topDialog() == nullptr; }));
    // Still waiting: another file, and the update goes again from the erase.
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("Boot loader"));
    chooseLocal(writeHex(QStringLiteral("right.hex"), kFocProduct, 0x0104));
    fake.updateResult = {true, QStringLiteral("done")};
    // After a success the page reads the servo again without being told, so the new answers must
    // be in place before the start. "260" is 0x0104.
    fake.answers = {{kOrderVersion, QStringLiteral("260")}, {kOrderProduct, QStringLiteral("656")}};
    click(page->updateButton());
    click(dialogButton(topDialog(), QStringLiteral("Start Update")));
    ASSERT_TRUE(waitUntil([&] { return topDialog() && topDialog()->title() == QStringLiteral("Update Complete"); }));
    // The second true shows that the refused run did not clear the boot loader state.
    EXPECT_EQ(fake.updatesFromBootLoader, (QList<bool>{true, true}));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0104"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("0x0290"));
    // Cleared once the application has answered the reads that follow a success.
    EXPECT_FALSE(page->state().bootLoaderWaiting);
}

// The page is rebuilt whenever its tab is shown: what it knew comes back for the same servo.
TEST_F(FirmwarePage, ARebuiltPageRemembersTheServoWhileTheConnectionLasts)
{
    fake.answers.clear();
    fake.bootLoaderWaiting = true;
    load();
    ASSERT_TRUE(fake.remembered.has_value());
    // The two empty optionals are the unknown product and version; true records the waiting boot
    // loader. The address ties the entry to one servo.
    EXPECT_EQ(*fake.remembered, (KnownServo{view.selectedServoAddress, std::nullopt, std::nullopt, true}));

    // Builds a second page on the same fake, so it can recall what the first one stored. The
    // window is its parent, but deleting a child takes it off its parent's list, so the unique_ptr
    // and the window do not both delete it.
    const auto rebuilt = [&](const HubView &v) {
        auto *again = new InfoPage(fake.ops(), &window);
        again->setHubView(v);
        return std::unique_ptr<InfoPage>(again);
    };
    {
        // The inner scope destroys this page before the next one is built.
        const auto again = rebuilt(view);
        EXPECT_EQ(again->rowValue(QStringLiteral("Current Product")), QStringLiteral("Boot loader (product unknown)"));
        EXPECT_EQ(again->statusLabel()->text(),
                  QStringLiteral("The servo is waiting in its boot loader. Choose its firmware to restore it."));
        EXPECT_TRUE(again->state().bootLoaderWaiting);
    }
    {
        HubView other = view;
        // The remembered entry is for the first address. It must not be shown for another servo on
        // the same connection.
        other.selectedServoAddress = 2;
        const auto again = rebuilt(other);
        EXPECT_EQ(again->rowValue(QStringLiteral("Current Product")), QStringLiteral("---")) << "another servo";
        EXPECT_FALSE(again->state().bootLoaderWaiting);
    }
    // An application's identity comes back too, and its online files are looked up again.
    fake.answers = {{kOrderVersion, QStringLiteral("258")}, {kOrderProduct, QStringLiteral("656")}};
    // This LOAD runs on the fixture's page and replaces the remembered boot loader with an
    // application's identity.
    load();
    // Removes the search of that LOAD, so the comparison at the end sees only what the rebuilt
    // page asked for.
    fake.searches.clear();
    const auto again = rebuilt(view);
    // The search is started by handing over the view, without a click, so it is either running or
    // already answered here.
    ASSERT_TRUE(waitUntil([&] { return !again->state().searching; }));
    EXPECT_EQ(again->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0102"));
    EXPECT_TRUE(again->state().identityLoaded);
    EXPECT_EQ(fake.searches, (QList<int>{0x290}));
}

TEST_F(FirmwarePage, LanguageSwitchWhileIdleStartsOverInJapanese)
{
    load();
    // Makes sure that the status has moved on, otherwise the return to the first prompt below
    // would prove nothing.
    EXPECT_NE(status(), kFirstPrompt);
    setView([](HubView &v) { v.isJapanese = true; });
    EXPECT_EQ(status(), QStringLiteral("HEXファイルを選択し、現在のProduct / VersionをLOADしてください。"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("0x0290")) << "values stay";
    EXPECT_EQ(page->loadButton()->label(), QStringLiteral("Version / ProductをLOAD"));
    EXPECT_EQ(page->localButton()->accessibleName(), QStringLiteral("ローカルFW"));
    EXPECT_EQ(page->updateButton()->label(), QStringLiteral("ファームウェア更新"));
}

TEST(FirmwareHexReader, ReadsOnAWorkerWithTheParsersResultAndErrors)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The largest image the servo takes: the slowest file a user can pick.
    const QString text = DemoFirmwareServer::firmwareHex(kFocProduct, 7, 0x0801A800 - 0x08004000);
    const QString path = dir.filePath(QStringLiteral("big_v7.hex"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toLatin1());
    file.close();

    // runTask waits for the task to finish and passes its exception on, so the worker's result can
    // be compared directly.
    const FirmwareImage image = runTask(readHexFileInBackground(path));
    // The same text parsed without the worker is the reference; the file name is given without its
    // directory, as the reader is expected to report it.
    const FirmwareImage direct = FirmwareImage::fromHexText(text, QStringLiteral("big_v7.hex"));
    EXPECT_EQ(image.fileName(), QStringLiteral("big_v7.hex"));
    EXPECT_EQ(image.bytes(), direct.bytes());
    EXPECT_EQ(image.crc32(), direct.crc32());
    // The size is 0x16800, or 92160 bytes. That fits blocks of 230 bytes: 400 of them hold 92000,
    // and one more holds the last 160.
    EXPECT_EQ(image.blockCount(), 401);

    QFile broken(dir.filePath(QStringLiteral("broken.hex")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a hex file\n");
    broken.close();
    // Caught by hand so that the message can be compared. ADD_FAILURE records a failure without
    // throwing, so a missing error is not swallowed by the catch.
    try {
        runTask(readHexFileInBackground(broken.fileName()));
        ADD_FAILURE() << "no error";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "HEX record does not start with colon.");
    }
}

// ---------------------------------------------------------------- demo directory

TEST(DemoFirmwareDirectory, ListsTheVirtualServosFirmwareNewestFirst)
{
    // Has to stay in scope for the whole test: its destructor puts the old vendor address back.
    DemoVendorServer vendor;
    ASSERT_TRUE(vendor.started);

    const QList<RemoteFirmwareEntry> foc = runTask(FirmwareCatalog::findForProduct(kFocProduct));
    QStringList names;
    for (const auto &e : foc)
        names << e.fileName;
    // The order is by version, 260, 259, 258. The last file belongs to another product but lies in
    // the same directory, so the catalog lists it without judging by its name.
    EXPECT_EQ(names, (QStringList{QStringLiteral("ZHV_290_v260.hex"), QStringLiteral("ZHV_290_v259.hex"),
                                  QStringLiteral("ZS_200_v258.hex")}));
    // Fatal, since elements 0 and 2 are used below.
    ASSERT_EQ(foc.size(), 3);
    const FirmwareImage newest = runTask(FirmwareCatalog::download(foc[0]));
    EXPECT_EQ(newest.productCode(), kFocProduct);
    // The 260 in the file name and the 0x0104 inside the image are the same number.
    EXPECT_EQ(newest.version(), 0x0104);
    const FirmwareImage other = runTask(FirmwareCatalog::download(foc[2]));
    EXPECT_EQ(other.productCode(), kPlainProduct);

    EXPECT_EQ(runTask(FirmwareCatalog::findForProduct(kPlainProduct)).size(), 1);
    try {
        // The server's status line becomes the text of the exception, which the page shows behind
        // its own "Online firmware search failed:".
        runTask(FirmwareCatalog::findForProduct(0x201)); // a model without a directory
        ADD_FAILURE() << "no error";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "HTTP 404 Not Found");
    }
}

// ---------------------------------------------------------------- one whole update

TEST(FirmwareUpdateOnVirtualBus, LoadSearchDownloadConfirmUpdateAndReRead)
{
    // Scales time for this scope, so that a whole update with its pauses fits into a test run.
    ScopedTimeScale fast(0.1);
    DemoVendorServer vendor;
    ASSERT_TRUE(vendor.started);

    VirtualBusHub h;
    ASSERT_TRUE(h.connected);
    // Wire times and the servo's own pauses, as the boot loader keeps them.
    h.bus.setZeroLatency(false);
    HomePage window(h.hub);
    window.resize(980, 740);
    window.show();
    window.tabBar()->setCurrentIndex(6);
    // Gives null if tab 6 holds another kind of page, and the assertion below then ends the test
    // before the pointer is used.
    auto *page = qobject_cast<InfoPage *>(window.page(6));
    ASSERT_NE(page, nullptr);
    // Captures the pointer by value, which is enough because this test stays on the tab and the
    // page is not rebuilt.
    const auto status = [page] { return page->statusLabel()->text(); };
    const auto topDialog = [&window]() -> OverlayDialog * {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.back();
    };

    QTest::mouseClick(page->loadButton(), Qt::LeftButton);
    // The count on the button is the last thing to change after LOAD, so waiting for it covers
    // both the reads and the search.
    ASSERT_TRUE(waitUntil([&] { return page->onlineButton()->label() == QStringLiteral("Online FW (3)"); }))
        << status().toStdString();
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("0x0290"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0102"));
    EXPECT_EQ(status(), QStringLiteral("Current Product / Version loaded. 3 online firmware file(s) found."));

    QTest::mouseClick(page->onlineButton(), Qt::LeftButton);
    OverlayDialog *list = topDialog();
    ASSERT_NE(list, nullptr);
    QAbstractButton *newest = nullptr;
    for (QAbstractButton *b : list->findChildren<QAbstractButton *>())
        if (b->text() == QStringLiteral("Version 260  (ZHV_290_v260.hex)"))
            newest = b;
    ASSERT_NE(newest, nullptr);
    QTest::mouseClick(newest, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->state().image.has_value() && !page->state().busy; }));
    EXPECT_EQ(status(), QStringLiteral("Online Firmware downloaded and verified. Ready to update."));
    EXPECT_EQ(page->rowValue(QStringLiteral("New Version")), QStringLiteral("0x0104"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Binary Blocks")), QStringLiteral("54"));

    QList<int> barValues;
    QStringList buttonLabels;
    // Notes the button's label at each move of the bar, as the label during the transfer can no
    // longer be seen once the run is over.
    QObject::connect(page->progressBar(), &QProgressBar::valueChanged, page, [&](int value) {
        barValues << value;
        buttonLabels << page->updateButton()->label();
    });
    QTest::mouseClick(page->updateButton(), Qt::LeftButton);
    OverlayDialog *confirm = topDialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->findChild<QLabel *>(QStringLiteral("productMismatchWarning")), nullptr);
    QPushButton *start = dialogButton(confirm, QStringLiteral("Start Update"));
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);

    // Ends on whichever dialog follows the confirmation, so a failed update shows up as a wrong
    // title with its reason and not as a 30 second timeout. While the transfer runs no dialog is
    // open and the condition is false.
    ASSERT_TRUE(waitUntil([&] {
        OverlayDialog *d = topDialog();
        return d && d->title() != QStringLiteral("Start Firmware Update?");
    }, 30000)) << status().toStdString();
    OverlayDialog *done = topDialog();
    EXPECT_EQ(done->title(), QStringLiteral("Update Complete")) << status().toStdString();
    const QString success = QStringLiteral(
        "Firmware update completed successfully. The servo rebooted at 250 kbps and its parameters (including "
        "ID/Sub ID) were reset to defaults.");
    EXPECT_EQ(done->messageLabel()->text(), success);
    EXPECT_EQ(status(), success);

    // The bar moved through the transfer while the button said so, and ended full.
    ASSERT_FALSE(barValues.isEmpty());
    // The range leaves out both ends, so a bar that jumps from the start straight to full does not
    // pass.
    EXPECT_TRUE(std::any_of(barValues.begin(), barValues.end(), [](int v) { return v > 30 && v < 990; }));
    EXPECT_EQ(barValues.back(), 1000);
    EXPECT_TRUE(buttonLabels.contains(QStringLiteral("UPDATING...")));
    EXPECT_EQ(page->progressBar()->value(), 1000);

    // The servo came back as ID 1 Sub ID 1 and was read again there.
    EXPECT_EQ(h.hub.selectedServoAddress(), 1);
    EXPECT_EQ(page->rowValue(QStringLiteral("Servo ID")), QStringLiteral("1"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0104"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("0x0290"));
    // Asks the virtual servo itself, so the check does not rest on what the page displays.
    EXPECT_EQ(h.servo(1).version(), 0x0104);
    EXPECT_EQ(page->rowValue(QStringLiteral("File")), QStringLiteral("ZHV_290_v260.hex")) << "the image stays";
    EXPECT_FALSE(h.hub.firmwareUpdateBusy());
    // One request means that the update used the image already held and did not fetch the file
    // again.
    EXPECT_EQ(vendor.server.requestCount(QStringLiteral("/Downloadable/ZHV_290_Firmware/ZHV_290_v260.hex")), 1);
}

// The adapter is pulled in the middle of an update and the program closed; started again, LOAD finds
// the servo waiting in its boot loader and the user restores it through the online directory, naming
// the product the boot loader cannot report. With ZELK_SCREENSHOT_DIR set, pictures of the page with
// the boot loader found are saved there in both languages.
TEST(FirmwareUpdateOnVirtualBus, ServoLeftInItsBootLoaderIsRestoredAfterARestart)
{
    ScopedTimeScale fast(0.1);
    DemoVendorServer vendor;
    ASSERT_TRUE(vendor.started);
    setLogSink([](const QString &) {});
    // Restores the default sink on each way out, including the early return of a failed ASSERT.
    // The sink is global and would otherwise stay silent for later tests.
    const auto quiet = qScopeGuard([] { setLogSink({}); });

    // The bus and its provider live outside the block below, so the servo keeps its state while
    // the first hub is destroyed and a second one is made.
    VirtualServoBus bus;
    populateDefaultServos(bus);
    bus.setZeroLatency(false);
    VirtualBusPortProvider provider(&bus);
    // Valid only after the bus was populated: servoAt gives a pointer that is dereferenced without
    // a check.
    VirtualServo &servo = *bus.servoAt(0x01);
    // 4096 bytes keep the interrupted run short while still needing enough blocks to be cut off in
    // the middle.
    const FirmwareImage image =
        FirmwareImage::fromHexText(DemoFirmwareServer::firmwareHex(kFocProduct, 0x0104, 4096), QStringLiteral("a.hex"));
    {
        HomePageState hub(&provider);
        ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
        // Unplugs the bus as soon as the chosen frame is written, so the cut falls at the same
        // point in each run. The casts matter because char may be signed, and 0xA1 would then read
        // as -95 and never match.
        const auto cut = QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
            if (static_cast<std::uint8_t>(frame[4]) == 0xA1 && static_cast<std::uint8_t>(frame[12]) == 5)
                bus.unplug();
        });
        const FirmwareUpdateResult cutOff = runTask(hub.startFirmwareUpdate(image, {}), 30000);
        // Without this the handler would also pull the adapter during the second update, when the
        // same kind of frame is written again.
        QObject::disconnect(cut);
        ASSERT_FALSE(cutOff.success);
    } // the program is closed
    // The order matches what a user does: the adapter back in, then the power off and on. The
    // servo must still come up in its boot loader, or the rest would test nothing.
    bus.plugIn();
    servo.powerCycle(Clock::nowMs());
    ASSERT_TRUE(servo.inBootLoader());

    // A new hub on the same bus plays the restarted program. It has no memory of the interrupted
    // run.
    HomePageState hub(&provider);
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    HomePage window(hub);
    window.resize(980, 740);
    window.show();
    window.tabBar()->setCurrentIndex(6);
    auto *page = qobject_cast<InfoPage *>(window.page(6));
    ASSERT_NE(page, nullptr);
    // The page is rebuilt on every visit of its tab: always the current one.
    const auto status = [&page] { return page->statusLabel()->text(); };
    const auto topDialog = [&window]() -> OverlayDialog * {
        const auto open = OverlayDialog::openDialogs(&window);
        return open.isEmpty() ? nullptr : open.back();
    };

    QTest::mouseClick(page->loadButton(), Qt::LeftButton);
    // Waiting for busy is enough: without a known product no search follows.
    ASSERT_TRUE(waitUntil([&] { return !page->state().busy; }, 10000));
    EXPECT_EQ(status(), QStringLiteral("The servo is waiting in its boot loader. Choose its firmware to restore it."));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("Boot loader (product unknown)"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("Boot loader"));
    // The query went out at 500 kbps, so the port has to be set back to 250000 for normal traffic.
    EXPECT_EQ(hub.port()->baudRate(), 250000);
    EXPECT_FALSE(hub.firmwareUpdateBusy());
    const QString dir = qEnvironmentVariable("ZELK_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        pump(50);
        window.grab().save(dir + QStringLiteral("/fw_boot_loader_en.png"));
    }
    // The boot loader message is translated in place, because it describes a state that still
    // holds. An ordinary loaded page goes back to its first prompt here.
    hub._toggleLanguage();
    pump(50);
    EXPECT_EQ(status(), QStringLiteral("サーボはブートローダで待機しています。復旧するファームウェアを選択してください。"));
    if (!dir.isEmpty())
        window.grab().save(dir + QStringLiteral("/fw_boot_loader_ja.png"));
    // Back to English for the literal texts compared below.
    hub._toggleLanguage();
    // Another tab and back: the page is rebuilt and still knows.
    const auto rebuilt = [&] {
        // Leaving the tab and returning builds a new page, so the old pointer must not be used
        // again. status captures page by reference and follows the new value.
        window.tabBar()->setCurrentIndex(1);
        window.tabBar()->setCurrentIndex(6);
        page = qobject_cast<InfoPage *>(window.page(6));
    };
    rebuilt();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->state().bootLoaderWaiting);

    // What LOAD learned belongs to the connection: gone once it is closed, and a new one starts
    // knowing nothing (it may reach other servos); LOAD finds the boot loader again.
    hub._disconnect();
    rebuilt();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->state().bootLoaderWaiting);
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("---"));
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("---"));
    ASSERT_TRUE(hub._connectToPort(VirtualSerialPort::portName()));
    rebuilt();
    // The servo on the bus is the same, yet the page must not assume that.
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Product")), QStringLiteral("---"));
    QTest::mouseClick(page->loadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page->state().busy; }, 10000));
    ASSERT_TRUE(page->state().bootLoaderWaiting);

    // Online FW asks for the product first, then lists its files.
    ASSERT_TRUE(page->onlineButton()->isEnabled());
    QTest::mouseClick(page->onlineButton(), Qt::LeftButton);
    OverlayDialog *chooser = topDialog();
    ASSERT_NE(chooser, nullptr);
    auto *products = chooser->findChild<QComboBox *>(QStringLiteral("productSelect"));
    ASSERT_NE(products, nullptr);
    // Selects by the product number stored with the item, so the order and wording of the list do
    // not matter.
    products->setCurrentIndex(products->findData(kFocProduct));
    QTest::mouseClick(dialogButton(chooser, QStringLiteral("Search")), Qt::LeftButton);
    // The chooser is open at first and the list replaces it after the search, so the title tells
    // the two apart.
    ASSERT_TRUE(waitUntil([&] {
        OverlayDialog *d = topDialog();
        return d && d->title() == QStringLiteral("Select Online Firmware");
    })) << status().toStdString();
    EXPECT_EQ(status(), QStringLiteral("3 online firmware file(s) found for 0x0290 / ZHV_290."));
    for (QAbstractButton *b : topDialog()->findChildren<QAbstractButton *>())
        if (b->text().startsWith(QStringLiteral("Version 260")))
            QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->state().image.has_value() && !page->state().busy; }));

    // The confirmation in Japanese, its boot loader note included.
    hub._toggleLanguage();
    QTest::mouseClick(page->updateButton(), Qt::LeftButton);
    OverlayDialog *confirm = topDialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->title(), QStringLiteral("ファームウェア更新を開始しますか？"));
    auto *note = confirm->findChild<QLabel *>(QStringLiteral("bootLoaderNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("サーボはブートローダで待機しています。更新はアプリケーションの消去から始まります。"
                                           "別のProduct用のファイルはサーボが受け付けません。"));
    if (!dir.isEmpty())
        window.grab().save(dir + QStringLiteral("/fw_boot_loader_confirm_ja.png"));
    QTest::mouseClick(dialogButton(confirm, QStringLiteral("更新開始")), Qt::LeftButton);
    // Waits for a dialog other than the confirmation, which here has to be recognised by its
    // Japanese title.
    ASSERT_TRUE(waitUntil([&] {
        OverlayDialog *d = topDialog();
        return d && d->title() != QStringLiteral("ファームウェア更新を開始しますか？");
    }, 30000)) << status().toStdString();
    EXPECT_EQ(topDialog()->title(), QStringLiteral("更新完了")) << status().toStdString();
    hub._toggleLanguage();
    // Both checks ask the servo, so they hold whatever the page says.
    EXPECT_FALSE(servo.inBootLoader());
    EXPECT_EQ(servo.version(), 0x0104);
    EXPECT_EQ(page->rowValue(QStringLiteral("Current Version")), QStringLiteral("0x0104"));
}

// Pictures of the page half-way through an update, in both languages, for a person to look at:
// ZELK_SCREENSHOT_DIR=/tmp zelk_ui_tests --gtest_filter='*MidUpdatePictures*'
TEST(FirmwareUpdateOnVirtualBus, MidUpdatePictures)
{
    const QString dir = qEnvironmentVariable("ZELK_SCREENSHOT_DIR");
    // An ordinary run skips this test, as it yields pictures to look at and few checks of its own.
    if (dir.isEmpty())
        GTEST_SKIP() << "ZELK_SCREENSHOT_DIR not set";
    ScopedTimeScale fast(0.1);
    DemoVendorServer vendor;
    ASSERT_TRUE(vendor.started);
    VirtualBusHub h;
    h.bus.setZeroLatency(false);
    HomePage window(h.hub);
    window.resize(980, 740);
    window.show();
    window.tabBar()->setCurrentIndex(6);
    auto *page = qobject_cast<InfoPage *>(window.page(6));
    ASSERT_NE(page, nullptr);

    QTest::mouseClick(page->loadButton(), Qt::LeftButton);
    // Waits for the entries themselves, which are what the list dialog in the first picture shows.
    ASSERT_TRUE(waitUntil([&] { return page->state().remoteFirmware.size() == 3; }));
    QTest::mouseClick(page->onlineButton(), Qt::LeftButton);
    // grab() paints the window into an image at once. The dialog lies on the window, so it is in
    // the picture.
    window.grab().save(dir + QStringLiteral("/fw_online_list_en.png"));
    for (QAbstractButton *b : OverlayDialog::openDialogs(&window).back()->findChildren<QAbstractButton *>())
        if (b->text().startsWith(QStringLiteral("Version 260")))
            QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->state().image.has_value() && !page->state().busy; }));
    QTest::mouseClick(page->updateButton(), Qt::LeftButton);
    window.grab().save(dir + QStringLiteral("/fw_confirm_en.png"));
    QTest::mouseClick(dialogButton(OverlayDialog::openDialogs(&window).back(), QStringLiteral("Start Update")),
                      Qt::LeftButton);

    // 300 of 1000 is 30 percent. The wait ends at the first value at or above it, so the picture
    // may show slightly more.
    ASSERT_TRUE(waitUntil([&] { return page->progressBar()->value() >= 300; }));
    window.grab().save(dir + QStringLiteral("/fw_mid_update_en.png"));
    // Switched while the update runs; the texts must change without disturbing it. The next
    // picture is taken from 600 on, with the transfer still going.
    h.hub._toggleLanguage();
    ASSERT_TRUE(waitUntil([&] { return page->progressBar()->value() >= 600; }));
    window.grab().save(dir + QStringLiteral("/fw_mid_update_ja.png"));
    // The confirmation has closed by now, so one open dialog on an idle page is the one that
    // reports the result.
    ASSERT_TRUE(waitUntil([&] { return OverlayDialog::openDialogs(&window).size() == 1 && !page->state().busy; }, 30000));
    pump(50);
    window.grab().save(dir + QStringLiteral("/fw_done_ja.png"));
}

TEST_F(FirmwarePage, ScreenReadersReadEachValueDescribedByItsRow)
{
    // The English name finds the row in either language; the Japanese one is what its description
    // has to become.
    const struct
    {
        const char *english;
        const char *japanese;
    } rows[] = {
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
    // What assistive technology hears of a row: its value as the name (it follows the value), the row as
    // the description.
    const auto heard = [&](const char *english) -> std::pair<QString, QString> {
        // The object name of a value label is the row's English name, whatever language is shown.
        // A missing label gives two empty strings and so fails the comparison.
        auto *value = page->findChild<QLabel *>(QString::fromUtf8(english));
        if (!value)
            return {};
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(value);
        return {a->text(QAccessible::Name), a->text(QAccessible::Description)};
    };

    ASSERT_TRUE(hexDir.isValid());
    // A file and an identity together fill all ten rows, so the check against "---" below can hold
    // for each of them.
    chooseLocal(writeHex(QStringLiteral("fw_v3.hex"), kFocProduct, 3));
    load();
    EXPECT_EQ(heard("Current Version"), std::make_pair(QStringLiteral("0x0102"), QStringLiteral("Current Version")));
    EXPECT_EQ(heard("Servo ID"), std::make_pair(QStringLiteral("1"), QStringLiteral("Servo ID")));
    for (const auto &row : rows) {
        const QString value = page->rowValue(QString::fromUtf8(row.english));
        EXPECT_NE(value, QStringLiteral("---")) << row.english;
        EXPECT_EQ(heard(row.english), std::make_pair(value, QString::fromUtf8(row.english)));
    }

    // 259 is 0x0103. The accessible name has to follow the new value and not keep the one from the
    // first load.
    fake.answers[kOrderVersion] = QStringLiteral("259");
    load();
    EXPECT_EQ(heard("Current Version").first, QStringLiteral("0x0103"));

    // Language and servo change in one step. The identity is dropped with the address, so some
    // rows show "---" again, and the loop below compares with whatever the row shows now.
    setView([](HubView &v) {
        v.isJapanese = true;
        v.selectedServoAddress = 0xC3;
    });
    EXPECT_EQ(heard("Sub ID"), std::make_pair(QStringLiteral("4"), QStringLiteral("Sub ID")));
    for (const auto &row : rows)
        EXPECT_EQ(heard(row.english),
                  std::make_pair(page->rowValue(QString::fromUtf8(row.english)), QString::fromUtf8(row.japanese)));
}
