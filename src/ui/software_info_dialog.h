#pragma once

#include "hub/bus_owner.h"

#include "overlay_dialog.h"
#include "update/update_service.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelk {

// What the dialog does with the update client, as callbacks so tests can hand it fakes.
struct SoftwareUpdateOps
{
    std::function<QCoro::Task<AppUpdateCheckResult>()> checkForUpdate;
    std::function<QCoro::Task<QString>(AppUpdateManifest, UpdateService::Progress)> downloadUpdate;
    std::function<QCoro::Task<>(AppUpdateManifest, QString)> launchInstaller;
    // Ends the program; the updater waits for that before it touches the installation.
    std::function<void(int exitCode)> exitApplication;
    // False: the dialog tells how to update through the package manager and downloads nothing.
    // Tests set it to run the updater's path where it cannot really run.
    bool updaterCanRun = UpdateService::updaterCanRun();

    // The shared UpdateService, and QCoreApplication::exit.
    static SoftwareUpdateOps real();
};

// A run that holds the bus. While one runs, the program must not end for an update: a servo would
// be left in its boot loader, in learning or in a half-numbered state.
// The run that holds the bus at the moment it is asked, when that run must end before the program
// may (the owner table's self-update column); none while no such run holds it.
using BusRunQuery = std::function<std::optional<BusUse>()>;

struct SoftwareInfoDialogState
{
    bool checking = false;
    bool downloading = false;
    std::optional<double> downloadProgress;  // 0..1; none while the size is unknown
    std::optional<AppUpdateCheckResult> checkResult;
    std::optional<QString> errorText;
};

// The running version and the place to check for, download and install a new release. Opened by
// a click on the app bar logo; a click outside closes it, even during a download (which then still
// completes and starts the updater, but the program keeps running).
class SoftwareInfoDialog : public OverlayDialog
{
    Q_OBJECT
public:
    // busRun tells which run holds the bus at the moment it is asked; none given: nothing ever does.
    SoftwareInfoDialog(QWidget *window, bool isJapanese, SoftwareUpdateOps ops = SoftwareUpdateOps::real(),
                       BusRunQuery busRun = {});

    // Creates the dialog on the window and opens it.
    static SoftwareInfoDialog *openOn(QWidget *window, bool isJapanese, BusRunQuery busRun,
                                      SoftwareUpdateOps ops = SoftwareUpdateOps::real());

    // Why "Download & Update" is refused while the run holds the bus; empty for none.
    QString _busRunRefusal(std::optional<BusUse> run) const;

    const SoftwareInfoDialogState &state() const { return _state; }
    QPushButton *closeButton() const { return _close; }

    // Handlers of "Check for Updates" / "Check Again" and of "Download & Update".
    void _checkForUpdate();
    void _downloadAndInstall();

    QString _help(const QString &english, const QString &japanese) const { return _isJapanese ? japanese : english; }

private:
    enum class AreaCase { Downloading, Checking, NoResult, UpdateAvailable, Latest };

    class FlagGuard;

    static QCoro::Task<> _runCheck(QPointer<SoftwareInfoDialog> self, SoftwareUpdateOps ops);
    static QCoro::Task<> _runDownload(QPointer<SoftwareInfoDialog> self, SoftwareUpdateOps ops,
                                      AppUpdateManifest manifest);
    std::optional<BusUse> currentBusRun() const { return _busRun ? _busRun() : std::nullopt; }

    AreaCase areaCase() const;
    void redraw();
    void updateDownloadArea();
    QWidget *_buildUpdateArea(const std::optional<AppUpdateCheckResult> &checkResult);
    QWidget *_infoRow(const QString &label, const QString &value);
    QPushButton *areaButton(const QString &text, const QIcon &icon, void (SoftwareInfoDialog::*handler)());
    bool isShown() const { return !isFinished(); }

    SoftwareUpdateOps _ops;
    BusRunQuery _busRun;
    bool _isJapanese;
    SoftwareInfoDialogState _state;

    QVBoxLayout *_layout = nullptr;
    QWidget *_area = nullptr;
    std::optional<AreaCase> _builtCase;
    QLabel *_downloadText = nullptr;
    QProgressBar *_downloadBar = nullptr;
    QLabel *_error = nullptr;
    QPushButton *_close = nullptr;
};

} // namespace zelk
