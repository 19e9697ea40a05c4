#pragma once

#include "firmware/firmware_catalog.h"
#include "firmware/firmware_image.h"
#include "hub/firmware_update_types.h"
#include "pages/tab_page.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QProgressBar;

namespace zelk {

class OverlayDialog;
class ZelkIconButton;

// What the FW UPDATE page is handed: the hub's two operations, the online catalogue, and the two
// ways to a local file (the system's file dialog, and reading the chosen file).
struct FirmwareUpdateOps
{
    std::function<QCoro::Task<std::optional<QString>>(int order)> readParameter;
    // The last argument: the servo waits in its boot loader, the run starts at the erase.
    std::function<QCoro::Task<FirmwareUpdateResult>(FirmwareImage, std::function<void(const FirmwareUpdateProgress &)>,
                                                    bool)>
        startFirmwareUpdate;
    // The update with the servo's settings saved before and written back after (the servo ends at
    // its old ID and Sub ID); empty when the page cannot offer it.
    std::function<QCoro::Task<FirmwareUpdateResult>(FirmwareImage, std::function<void(const FirmwareUpdateProgress &)>)>
        startFirmwareUpdateKeepingSettings;
    // Whether another servo answers at ID 1 / Sub ID 1, where the selected servo comes back after an
    // update, none when that could not be asked; empty: not asked.
    std::function<QCoro::Task<std::optional<bool>>()> otherServoAtFactoryAddress;
    // The outcome of the last update with the settings kept, once (the page shown after a run
    // that another page started takes it); empty: none kept.
    std::function<std::optional<FirmwareUpdateResult>()> takeKeepSettingsOutcome;
    // The keep-settings choice as the user last left it, and where it is kept.
    std::function<bool()> recallKeepSettings;
    std::function<void(bool)> storeKeepSettings;
    // After a LOAD that nothing answered: whether a boot loader waits at the selected address.
    std::function<QCoro::Task<bool>()> findWaitingBootLoader;
    // What the page knew about a servo, kept outside it while the connection lasts (the page is
    // rebuilt whenever its tab is shown). Either may be left empty.
    std::function<std::optional<KnownServo>()> recallServo;
    std::function<void(std::optional<KnownServo>)> rememberServo;
    std::function<QCoro::Task<QList<RemoteFirmwareEntry>>(int productCode)> findForProduct;
    std::function<QCoro::Task<FirmwareImage>(RemoteFirmwareEntry)> download;
    // One HEX file chosen by the user: a file-system path, or none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget *parent)> chooseHexFile;
    // Reads and validates a HEX file without holding up the window; throws what the reader threw.
    std::function<QCoro::Task<FirmwareImage>(QString path)> readHexFile;

    // The online catalogue, the system's file-open dialog, a reader on a worker thread and the
    // keep-settings choice in the application's settings; the caller adds the hub's operations.
    static FirmwareUpdateOps withSystemDefaults();
};

// The system's file-open dialog for one *.hex file.
QCoro::Task<std::optional<QString>> chooseHexFileWithSystemDialog(QWidget *parent);
// FirmwareImage::fromHexFile on a worker thread.
QCoro::Task<FirmwareImage> readHexFileInBackground(QString path);

struct InfoPageState
{
    std::optional<FirmwareImage> image;
    std::optional<int> currentProduct;
    std::optional<int> currentVersion;
    bool identityLoaded = false;
    // LOAD found the servo's boot loader instead of its application: any file may be tried, the
    // boot loader refuses another product's.
    bool bootLoaderWaiting = false;
    // The product the user named for the boot loader's online search.
    std::optional<int> chosenProduct;
    // Save the servo's settings before the update and write them back after it.
    bool keepSettings = false;
    bool busy = false;
    bool searching = false;
    QList<RemoteFirmwareEntry> remoteFirmware;
    std::optional<QString> onlineStatus;
    double progress = 0.0;
    QString status;
};

// FW UPDATE: reads the servo's product and version, finds a firmware image (local HEX file or the
// online directory of the product), confirms and hands the update to the hub, following it with a
// progress bar and a status line.
class InfoPage : public TabPage
{
    Q_OBJECT

public:
    explicit InfoPage(FirmwareUpdateOps ops, QWidget *parent = nullptr);
    ~InfoPage() override;

    static QString _hex16(qint64 value);
    static QString _hex32(quint32 value);
    // "0x0290 / ZHV_290", or the code alone for a product the table does not know.
    static QString _productLabel(int code);
    static int _mainId(int address) { return address & 0x3F; }
    static int _subIdDisplay(int address) { return ((address >> 6) & 3) + 1; }

    const InfoPageState &state() const { return _state; }

    // ---- the handlers of the page's buttons ----
    QCoro::Task<> _loadServoIdentityPressed();
    QCoro::Task<> _selectHex();
    QCoro::Task<> _selectOnlineFirmware();
    QCoro::Task<> _firmwareUpdatePressed();

    // ---- controls, for tests and UI automation ----
    ZelkIconButton *loadButton() const { return _loadButton; }
    ZelkIconButton *onlineButton() const { return _onlineButton; }
    ZelkIconButton *localButton() const { return _localButton; }
    ZelkIconButton *updateButton() const { return _updateButton; }
    QProgressBar *progressBar() const { return _progressBar; }
    QCheckBox *keepSettingsBox() const { return _keepSettingsBox; }
    QLabel *statusLabel() const { return _statusLabel; }
    QLabel *onlineStatusLabel() const { return _onlineStatusLabel; }
    // The value shown in the row with this English label ("Servo ID", "Current Product", "File", ...).
    QString rowValue(const QString &englishLabel) const;

protected:
    void hubViewChanged(const HubView &previous, bool first) override;

private:
    class BusyGuard;
    struct Row
    {
        const char *english;
        const char *japanese;
        QLabel *label = nullptr;
        QLabel *value = nullptr;
    };

    // Reads version (order 4) then product (order 5); both fields and identityLoaded are set together.
    // False also when the servo or the connection changed during the read (nothing is set then).
    QCoro::Task<bool> _readServoIdentity();
    QCoro::Task<> _refreshRemoteFirmwareList(int product);
    void _showMessage(const QString &text, const QString &title = QString());
    // The confirmation dialog; true for "Start Update".
    // The product a boot loader belongs to, chosen by the user for the online search; none when cancelled.
    QCoro::Task<std::optional<int>> _chooseProduct();
    // clash: another servo answers at ID 1 / Sub ID 1; keepSettings: the choice is on.
    QCoro::Task<bool> _confirmUpdate(const FirmwareImage &image, bool productsMatch, bool clash, bool keepSettings);
    // Runs a handler, logging what escapes it; the page shows what it shows for a failure.
    void _launch(QCoro::Task<> task, const QString &what);
    void _clearIdentity();
    // Hands what the page knows about the selected servo to rememberServo.
    void _rememberIdentity();
    // Takes up what was remembered about the selected servo; true when there was something.
    bool _recallIdentity();
    void _setBootLoaderStatus();
    QString _bootLoaderProductText() const;
    QString _bootLoaderVersionText() const;
    void _setStatus(const char *english, const char *japanese);
    void _build();
    void _retranslate();
    void _redraw();
    Row *_row(const QString &english);
    const Row *_row(const QString &english) const;

    FirmwareUpdateOps _ops;
    InfoPageState _state;
    // Bumped when the servo or the connection changes: answers started before belong to another servo.
    int _servoGeneration = 0;
    // Bumped by every search and by every servo change: only the newest search may answer.
    int _searchGeneration = 0;
    // Bumped by every choice of an image: a slower earlier read or download must not replace it.
    int _imageGeneration = 0;

    QLabel *_heading = nullptr;
    QLabel *_targetTitle = nullptr;
    QLabel *_fileTitle = nullptr;
    QLabel *_onlineStatusLabel = nullptr;
    QLabel *_statusLabel = nullptr;
    QProgressBar *_progressBar = nullptr;
    ZelkIconButton *_loadButton = nullptr;
    ZelkIconButton *_onlineButton = nullptr;
    ZelkIconButton *_localButton = nullptr;
    ZelkIconButton *_updateButton = nullptr;
    QCheckBox *_keepSettingsBox = nullptr;
    QList<Row> _rows;
};

} // namespace zelk
