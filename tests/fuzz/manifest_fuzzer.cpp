// libFuzzer target: latest.json and the version comparison. Any body ends in a manifest whose
// fields keep their promises, or in one of the two messages a user sees, never a crash; any
// version text compares consistently with the running version.
#include "update/update_service.h"

#include "fuzz_support.h"

#include <QString>
#include <QUrlQuery>

using namespace zelk;

namespace {

// Reduces a comparison result to -1, 0 or 1, so that only its direction is compared and not its
// size.
int sign(int v) { return (v > 0) - (v < 0); }

void checkVersion(const QString &version)
{
    const QList<qint64> parts = UpdateService::_versionParts(version);
    fuzz::check(!parts.isEmpty(), "a version without parts");
    for (qint64 p : parts)
        fuzz::check(p >= 0, "a negative version part");
    const QList<qint64> running = UpdateService::_versionParts(UpdateService::runningVersion);
    int expected = 0;
    // The leftmost difference decides, and a missing part counts as 0: {1, 2} equals {1, 2, 0},
    // while {1, 10} is above {1, 9}.
    for (qsizetype i = 0; i < std::max(parts.size(), running.size()) && expected == 0; ++i) {
        const qint64 a = i < parts.size() ? parts[i] : 0;
        const qint64 b = i < running.size() ? running[i] : 0;
        // Two comparisons instead of a - b: a 64-bit difference of 2^32 would narrow to 0 in an
        // int and pass for equal.
        expected = (a > b) - (a < b);
    }
    fuzz::check(sign(UpdateService::_compareVersions(version)) == expected, "comparison disagrees with the parts");
    // Trailing zero parts and surrounding blanks change nothing.
    fuzz::check(UpdateService::_compareVersions(QStringLiteral("  ") + version + QStringLiteral(" "))
                    == UpdateService::_compareVersions(version),
                "blanks around a version changed its order");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    // The raw body is tried as a version first, so the comparison sees arbitrary text even when
    // the body is no manifest.
    checkVersion(QString::fromUtf8(body));
    try {
        const AppUpdateManifest manifest = UpdateService::_parseManifest(body);
        fuzz::check(!manifest.version.isEmpty() && manifest.version == manifest.version.trimmed(), "version not trimmed");
        fuzz::check(manifest.packageUri.isValid() && !manifest.packageUri.scheme().isEmpty(), "package address not absolute");
        // The hash may be absent, but one that is present must hold text.
        if (manifest.sha256)
            fuzz::check(!manifest.sha256->isEmpty() && *manifest.sha256 == manifest.sha256->trimmed(), "sha256 not trimmed");
        checkVersion(manifest.version);
        const QUrl request = UpdateService::_packageRequestUri(manifest);
        fuzz::check(request.scheme() == manifest.packageUri.scheme() && request.host() == manifest.packageUri.host()
                        && request.port() == manifest.packageUri.port(),
                    "the version parameter moved the package elsewhere");
        // The value is read back decoded, so a version with '&' or '%' in it must have been
        // escaped when the request was built; a bare '&' would cut the parameter short.
        fuzz::check(QUrlQuery(request).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded) == manifest.version,
                    "the version parameter does not carry the version");
    } catch (const UpdateException &e) {
        const QString message = e.message();
        fuzz::check(message == QStringLiteral("latest.json has an invalid format.")
                        || message == QStringLiteral("latest.json must contain \"version\" and \"package\"."),
                    "an unknown message");
    }
    return 0;
}
