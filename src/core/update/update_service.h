#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace zelk {

// What latest.json says about the newest release.
struct AppUpdateManifest
{
    QString version;                // trimmed, never empty
    QUrl packageUri;                // absolute
    std::optional<QString> sha256;  // trimmed; a blank value counts as none
    std::optional<QString> notes;

    bool operator==(const AppUpdateManifest &) const = default;
};

struct AppUpdateCheckResult
{
    bool updateAvailable = false;
    AppUpdateManifest manifest;
};

// A failure of the self-update with one English sentence for the user; what() is that sentence.
class UpdateException : public std::runtime_error
{
public:
    explicit UpdateException(const QString &message);
    QString message() const { return QString::fromUtf8(what()); }
};

// Checks the vendor's server for a newer release of this program, downloads its package into a
// fresh temporary folder and starts the updater script, which replaces the installation once the
// program has ended. No state; one shared instance serves the program.
//
// Failures: UpdateException with the messages users see; errors this client has no wording for
// (a dropped connection, a file that cannot be written) pass on as they are.
class UpdateService
{
public:
    static const QString runningVersion;          // project()'s version in CMakeLists.txt, "1.0.1"
    static const QByteArray userAgent;
    static const QString tempFolderPrefix;        // "zelk_sp_update_"
    static const QString packageFileName;         // "ZELK_Servo_Programmer_EX_update.zip"
    static const QString scriptFileName;          // "apply_update.ps1"
    static constexpr std::chrono::milliseconds timeout{15000};
    // latest.json is a few hundred bytes; anything this large is not one.
    static constexpr qint64 maxManifestBytes = 1048576;
    // The package: several times the size of a full installation (about 40 MB), so it only stops a
    // server that streams without end.
    static constexpr qint64 maxPackageBytes = 256 * 1024 * 1024;

    static UpdateService &instance();

    // https://<vendor server>/Downloadable/ZELK_Servo_Programmer_EX/ and its latest.json.
    static QUrl _baseUri();
    static QUrl _manifestUri();

    QCoro::Task<AppUpdateCheckResult> checkForUpdate();

    // Gives the path of the downloaded package. onProgress(received, total) follows every chunk;
    // total is -1 when the server announced no length. The package is checked against the
    // manifest's SHA-256 before it is handed out; a manifest without one is refused. The package is
    // fetched over https (plain http only from this machine), at most maxPackageBytes and never
    // more than announced; on any failure its temporary folder is removed.
    using Progress = std::function<void(qint64 received, qint64 total)>;
    QCoro::Task<QString> downloadUpdate(AppUpdateManifest manifest, Progress onProgress);

    // Writes the updater script next to the package and starts it detached; completes once it runs.
    QCoro::Task<> launchInstaller(AppUpdateManifest manifest, QString packageFile);

    // The given version against the running one: negative, 0 or positive.
    static int _compareVersions(const QString &version);
    static QList<qint64> _versionParts(const QString &version);
    // Removes the folder and everything in it, if it exists; never fails.
    static void _deleteQuietly(const QString &folder);

    // Reads latest.json's text (the part of checkForUpdate after the fetch).
    static AppUpdateManifest _parseManifest(const QByteArray &body);
    // The package's address as fetched: "v" set to the manifest's version, other parameters kept.
    static QUrl _packageRequestUri(const AppUpdateManifest &manifest);
    // The updater script as compiled into the program.
    static QByteArray _updaterScript();

    // The program launchInstaller starts: Windows PowerShell by its full system path,
    // %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe (never a bare name, which the
    // search path would resolve, a powershell.exe in the program's or the current folder first),
    // unless a test put a stand-in there. An empty text restores the real one.
    static QString systemPowerShell(const QString &systemRoot);
    static QString updaterProgram();
    static void setUpdaterProgram(const QString &program);

    // Whether this program can update itself here: the updater is a Windows PowerShell script, so
    // only on Windows. Elsewhere (a Linux package) the package manager updates it.
    static constexpr bool updaterCanRun()
    {
#ifdef Q_OS_WIN
        return true;
#else
        return false;
#endif
    }
};

} // namespace zelk
