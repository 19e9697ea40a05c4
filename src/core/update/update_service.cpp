/*
 * Finds a newer release, fetches its package and hands it to a detached PowerShell script.
 * checkForUpdate reads latest.json through _parseManifest and compares its version with the
 * running one; the manifest then goes to downloadUpdate, which gives a package path, and both go
 * to launchInstaller. The package's folder ties the last two steps together: a successful download
 * leaves it in place, and the script is written there and runs from there. Nothing here ends the
 * program, so the caller has to do that once launchInstaller has completed.
 */
#include "update/update_service.h"

#include "net/http_get.h"
#include "net/vendor_server.h"
#include "zelk_version.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QUrlQuery>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// The updater script is compiled into this static library; its initialiser must be called
// explicitly, or the linker drops it.
static void initUpdateResources()
{
    // Q_INIT_RESOURCE declares an external function and cannot be used inside a namespace, so this
    // helper has to stay outside zelk.
    Q_INIT_RESOURCE(update_scripts);
}

namespace zelk {

const QString UpdateService::runningVersion = QStringLiteral(ZELK_VERSION);
// The two adjacent literals are joined at compile time, which works only while ZELK_VERSION is a
// string literal.
const QByteArray UpdateService::userAgent = QByteArrayLiteral("Maroden-ZELK-Servo-Programmer/" ZELK_VERSION);
const QString UpdateService::tempFolderPrefix = QStringLiteral("zelk_sp_update_");
const QString UpdateService::packageFileName = QStringLiteral("ZELK_Servo_Programmer_EX_update.zip");
const QString UpdateService::scriptFileName = QStringLiteral("apply_update.ps1");

// The text is stored as UTF-8, and message() decodes it as UTF-8 again, so non-ASCII characters
// survive the round trip through what().
UpdateException::UpdateException(const QString &message) : std::runtime_error(message.toStdString()) {}

namespace {

QString &updaterProgramOverride()
{
    // Created on first use and shared by setUpdaterProgram, which writes through the reference,
    // and updaterProgram, which reads it. Empty means no override.
    static QString program;
    return program;
}

QString serverHost() { return net::vendorServer().host(); }

net::HttpGetRequest requestFor(const QUrl &url)
{
    net::HttpGetRequest request;
    request.url = url;
    request.headers = {{QByteArrayLiteral("user-agent"), UpdateService::userAgent},
                       {QByteArrayLiteral("cache-control"), QByteArrayLiteral("no-cache")}};
    // No limit for a whole body is set here. checkForUpdate adds one for the small manifest; a
    // package may well need longer than these 15 seconds.
    request.connectTimeout = UpdateService::timeout;
    request.headTimeout = UpdateService::timeout;
    request.chunkTimeout = UpdateService::timeout;
    return request;
}

UpdateException invalidFormat() { return UpdateException(QStringLiteral("latest.json has an invalid format.")); }

// A key's value in its text form: a string as it is, other values as JSON writes them (2, 1.5,
// true); none when the key is absent or null.
std::optional<QString> textOf(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (value.isString())
        return value.toString();
    // QJsonDocument takes an array or object at its top level, not a bare value. The value is
    // therefore wrapped, written and unwrapped: 1.5 becomes "[1.5]", and dropping the first and
    // last byte leaves "1.5".
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// A plain runtime_error, not an UpdateException, so callers can tell local file trouble from the
// failures that have a sentence for the user.
std::runtime_error fileError(const char *what, const QString &why)
{
    return std::runtime_error(what + why.toStdString());
}

bool isSha256Hex(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return hex.match(text).hasMatch();
}

} // namespace

UpdateService &UpdateService::instance()
{
    static UpdateService service;
    return service;
}

QUrl UpdateService::_baseUri() { return net::vendorUrl(QStringLiteral("/Downloadable/ZELK_Servo_Programmer_EX/")); }

// The base address has to end in a slash: resolved() replaces whatever follows the last one, so
// without it the program's own directory would be lost.
QUrl UpdateService::_manifestUri() { return _baseUri().resolved(QUrl(QStringLiteral("latest.json"))); }

// Cuts the text at the first '-' or '+', splits the rest at dots and keeps the digits of each
// piece. "v1.0.2+7" gives 1, 0, 2. A piece without digits, or one too large for 64 bits, counts as
// 0.
QList<qint64> UpdateService::_versionParts(const QString &version)
{
    static const QRegularExpression suffix(QStringLiteral("[-+]"));
    static const QRegularExpression nonDigits(QStringLiteral("[^0-9]"));
    const QString core = version.trimmed().section(suffix, 0, 0);
    QList<qint64> parts;
    for (QString piece : core.split(u'.')) {
        piece.remove(nonDigits);
        bool ok = false;
        const qint64 value = piece.toLongLong(&ok);
        parts.append(ok ? value : 0);
    }
    return parts;
}

// Compares number by number, so 1.0.10 is newer than 1.0.9, which a text comparison would get
// wrong. Suffixes play no part: 1.0.1+7 equals 1.0.1 and is not offered as an update.
int UpdateService::_compareVersions(const QString &version)
{
    const QList<qint64> given = _versionParts(version);
    const QList<qint64> running = _versionParts(runningVersion);
    const qsizetype length = std::max(given.size(), running.size());
    for (qsizetype i = 0; i < length; ++i) {
        // The shorter version is filled up with zeros, so 1.1 equals 1.1.0 and is older than
        // 1.1.1.
        const qint64 a = i < given.size() ? given[i] : 0;
        const qint64 b = i < running.size() ? running[i] : 0;
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

void UpdateService::_deleteQuietly(const QString &folder)
{
    // Needed for more than speed: QDir takes an empty path as the current directory, which would
    // then be deleted with its contents. downloadUpdate relies on this to switch its guard off.
    if (folder.isEmpty())
        return;
    QDir dir(folder);
    if (dir.exists())
        dir.removeRecursively();
}

AppUpdateManifest UpdateService::_parseManifest(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder converts lazily, when its result is turned into a QString. With auto here,
    // hasError() would be asked before any byte had been decoded.
    const QString text = decoder(body);
    if (decoder.hasError())
        throw invalidFormat();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw invalidFormat();
    const QJsonObject object = document.object();

    AppUpdateManifest manifest;
    manifest.version = textOf(object, QStringLiteral("version")).value_or(QString()).trimmed();
    // "url" is a fallback for a "package" that is absent or null. A "package" that is present but
    // blank does not fall back; it ends in the exception below.
    std::optional<QString> package = textOf(object, QStringLiteral("package"));
    if (!package)
        package = textOf(object, QStringLiteral("url"));
    const QString address = package.value_or(QString()).trimmed();
    if (manifest.version.isEmpty() || address.isEmpty())
        throw UpdateException(QStringLiteral("latest.json must contain \"version\" and \"package\"."));
    // The version is shown, compared and put into a command line the user may copy: only a plain
    // version is taken.
    static const QRegularExpression plainVersion(QStringLiteral("^[0-9A-Za-z.+~-]{1,32}$"));
    if (!plainVersion.match(manifest.version).hasMatch())
        throw UpdateException(QStringLiteral("latest.json names a version that is not a plain version number "
                                             "(digits, letters and . + ~ -, at most 32 characters)."));

    const QUrl parsed(address, QUrl::StrictMode);
    if (!parsed.isValid())
        throw invalidFormat();
    // An address without a scheme is taken relative to the manifest's directory: "a.zip" lands
    // beside latest.json, "/a.zip" at the root of the host. A full address is kept and may name
    // another host.
    manifest.packageUri = parsed.scheme().isEmpty() ? _baseUri().resolved(parsed) : parsed;

    if (const auto sha = textOf(object, QStringLiteral("sha256")); sha && !sha->trimmed().isEmpty())
        manifest.sha256 = sha->trimmed();
    manifest.notes = textOf(object, QStringLiteral("notes"));
    return manifest;
}

QUrl UpdateService::_packageRequestUri(const AppUpdateManifest &manifest)
{
    QUrl url = manifest.packageUri;
    QUrlQuery query(url);
    // Removed before adding, so an address that already carries a "v" ends up with one value, not
    // two.
    query.removeAllQueryItems(QStringLiteral("v"));
    // Encoded here: QUrlQuery leaves '+' (1.0.2+7) as it is, and servers read that as a blank.
    query.addQueryItem(QStringLiteral("v"), QString::fromLatin1(QUrl::toPercentEncoding(manifest.version)));
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

QCoro::Task<AppUpdateCheckResult> UpdateService::checkForUpdate()
{
    QUrl url = _manifestUri();
    // The millisecond time makes the address differ from call to call, so a cache between here and
    // the server has no stored copy to answer with.
    url.setQuery(QStringLiteral("t=%1").arg(QDateTime::currentMSecsSinceEpoch()));
    net::HttpGetRequest request = requestFor(url);
    request.maxBodyBytes = maxManifestBytes;
    // latest.json is small: its whole read gets the one limit, however the server spaces its bytes.
    request.bodyTimeout = UpdateService::timeout;

    net::HttpResponse response;
    try {
        response = co_await net::httpGet(std::move(request));
    } catch (const net::NetworkError &e) {
        switch (e.kind()) {
        case net::NetworkError::Kind::Timeout:
            throw UpdateException(QStringLiteral("The update server did not respond. Please check your internet connection."));
        case net::NetworkError::Kind::Connection:
            throw UpdateException(
                QStringLiteral("Could not connect to %1. Please check your internet connection.").arg(serverHost()));
        case net::NetworkError::Kind::Tls:
            throw UpdateException(QStringLiteral("A secure connection to %1 could not be established.").arg(serverHost()));
        case net::NetworkError::Kind::Other:
            // Leaves the switch for the bare throw below, which passes on the original exception
            // with its type and text unchanged.
            break;
        }
        throw;
    } catch (const net::BodyTooLargeError &) {
        throw invalidFormat();
    }
    if (!response.isSuccess())
        throw UpdateException(QStringLiteral("Update information could not be loaded (HTTP %1).").arg(response.status));

    AppUpdateCheckResult result;
    result.manifest = _parseManifest(response.body);
    // Strictly greater: an equal or older version on the server is no update, so a downgrade is
    // not offered.
    result.updateAvailable = _compareVersions(result.manifest.version) > 0;
    co_return result;
}

// The parameters are taken by value because the coroutine outlives the call expression: references
// to a caller's temporaries would dangle after the first suspension.
QCoro::Task<QString> UpdateService::downloadUpdate(AppUpdateManifest manifest, Progress onProgress)
{
    // A package that cannot be checked is not worth fetching: the updater would refuse it anyway.
    if (!manifest.sha256 || !isSha256Hex(*manifest.sha256))
        throw UpdateException(QStringLiteral("The update package cannot be verified: latest.json gives no valid \"sha256\"."));

    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(tempFolderPrefix + QStringLiteral("XXXXXX")));
    if (!folder.isValid())
        throw fileError("Could not create a temporary folder: ", folder.errorString());
    // The updater works in this folder after the program has ended; only a failed download removes it.
    folder.setAutoRemove(false);
    const QString folderPath = folder.path();
    const QString packagePath = QDir(folderPath).filePath(packageFileName);
    // Removes the folder on every way out but success, also when the waiting coroutine is destroyed.
    struct FolderGuard
    {
        QString path;
        ~FolderGuard() { _deleteQuietly(path); }
    } guard{folderPath};

    try {
        // Declared inside the try block, after the guard, so on a failure the file is closed
        // before the guard removes the folder. Windows would not delete a file that is still open.
        QFile file(packagePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw fileError("Could not write the update package: ", file.errorString());
        QCryptographicHash hash(QCryptographicHash::Sha256);

        net::HttpGetRequest request = requestFor(_packageRequestUri(manifest));
        request.maxBodyBytes = maxPackageBytes;
        // Captures locals by reference. They live in the coroutine's frame, which stays alive
        // while the request is awaited, so the callback must not be kept beyond that.
        request.onChunk = [&](const QByteArray &chunk, qint64 received, qint64 contentLength) {
            if (file.write(chunk) != chunk.size())
                throw fileError("Could not write the update package: ", file.errorString());
            // Hashed as it arrives, so the package need not be read again or held in memory. The
            // bytes hashed are the ones just accepted by write().
            hash.addData(chunk);
            if (onProgress)
                onProgress(received, contentLength);
        };
        const net::HttpResponse response = co_await net::httpGet(std::move(request));
        if (!response.isSuccess())
            throw UpdateException(
                QStringLiteral("The update package could not be downloaded (HTTP %1).").arg(response.status));
        // Data may still sit in QFile's buffer, so a full disk can show up first here. close()
        // reports no result, hence the explicit flush.
        if (!file.flush())
            throw fileError("Could not write the update package: ", file.errorString());
        file.close();

        // Checked before the hash, so an empty reply is reported as empty and not as damaged.
        const QFileInfo written(packagePath);
        if (!written.exists() || written.size() == 0)
            throw UpdateException(QStringLiteral("The downloaded update package is empty."));
        // toHex() writes lower-case digits while the manifest may use either case, so the expected
        // value is lowered first.
        if (QString::fromLatin1(hash.result().toHex()) != manifest.sha256->toLower())
            throw UpdateException(
                QStringLiteral("The downloaded update package is damaged: its SHA-256 does not match latest.json."));
    } catch (const net::BodyTooLargeError &) {
        throw UpdateException(QStringLiteral("The update package is larger than %1 MB; it was not downloaded.")
                                  .arg(maxPackageBytes / (1024 * 1024)));
    } catch (const net::NetworkError &e) {
        switch (e.kind()) {
        case net::NetworkError::Kind::Timeout:
            throw UpdateException(QStringLiteral("The update download timed out. Please try again."));
        case net::NetworkError::Kind::Connection:
        case net::NetworkError::Kind::Tls:
            throw UpdateException(QStringLiteral("The update package could not be downloaded from %1.").arg(serverHost()));
        case net::NetworkError::Kind::Other:
            break;
        }
        throw;
    }
    // The last step before returning: from here on the folder belongs to the caller. A step that
    // can fail has to go above this line, or its failure would leave the folder behind.
    guard.path.clear();
    co_return packagePath;
}

QByteArray UpdateService::_updaterScript()
{
    initUpdateResources();
    QFile script(QStringLiteral(":/update/apply_update.ps1"));
    if (!script.open(QIODevice::ReadOnly))
        throw std::runtime_error("The updater script is missing from the program.");
    return script.readAll();
}

QString UpdateService::systemPowerShell(const QString &systemRoot)
{
    // Trailing separators are dropped so that the joined path has a single one: both "C:\Windows"
    // and "C:\Windows\" give "C:\Windows\System32\...".
    QString root = systemRoot;
    while (root.endsWith(u'\\') || root.endsWith(u'/'))
        root.chop(1);
    return root + QStringLiteral("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

QString UpdateService::updaterProgram()
{
    const QString &program = updaterProgramOverride();
    if (!program.isEmpty())
        return program;
    QString root;
#ifdef Q_OS_WIN
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    // On success the length excludes the closing null and is below MAX_PATH. 0 means failure, and
    // a larger value is the size the buffer should have had, with no usable text in it.
    if (length > 0 && length < MAX_PATH)
        root = QString::fromWCharArray(buffer, int(length));
#endif
    // Reached with an empty root when the system call failed or the build is not for Windows; the
    // fixed path is the last resort.
    if (root.isEmpty())
        root = qEnvironmentVariable("SystemRoot");
    if (root.isEmpty())
        root = QStringLiteral("C:\\Windows");
    return systemPowerShell(root);
}

void UpdateService::setUpdaterProgram(const QString &program) { updaterProgramOverride() = program; }

QCoro::Task<> UpdateService::launchInstaller(AppUpdateManifest manifest, QString packageFile)
{
    const QString exePath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QString installDir = QDir::toNativeSeparators(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    const QFileInfo package(packageFile);
    const QString workFolder = package.absolutePath();
    const QString scriptPath = QDir(workFolder).filePath(scriptFileName);

    // Written whole, then put in place: an existing script is replaced, never half-overwritten.
    QSaveFile script(scriptPath);
    // The chain stops at the first failure. Without a successful commit() QSaveFile discards its
    // temporary file, so no partial script appears under the final name.
    if (!script.open(QIODevice::WriteOnly) || script.write(_updaterScript()) < 0 || !script.commit())
        throw fileError("Could not write the updater script: ", script.errorString());

    QProcess process;
    process.setProgram(updaterProgram());
    // PowerShell's own options have to come before -File: whatever follows the script path is
    // passed to the script as its parameters. Renaming one of those here means renaming it in
    // apply_update.ps1 too.
    process.setArguments({QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                          QStringLiteral("-File"), QDir::toNativeSeparators(scriptPath),
                          QStringLiteral("-ParentPid"), QString::number(QCoreApplication::applicationPid()),
                          QStringLiteral("-ZipPath"), QDir::toNativeSeparators(package.absoluteFilePath()),
                          QStringLiteral("-InstallDir"), installDir,
                          QStringLiteral("-ExePath"), exePath,
                          QStringLiteral("-ExpectedSha256"), manifest.sha256.value_or(QString())});
    // Not the installation folder: the updater must not hold it open while replacing its files.
    process.setWorkingDirectory(workFolder);
    // Detached, so the updater survives both this local QProcess and the program itself. Success
    // means that the process was started, not that the update worked.
    if (!process.startDetached())
        throw UpdateException(QStringLiteral("Could not start the updater: %1").arg(process.errorString()));
    // Nothing is awaited here, but co_return is what makes this function a coroutine and lets its
    // exceptions reach the caller through the task.
    co_return;
}

} // namespace zelk
