#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace zelk::net {

// The vendor's web server, shared by the firmware catalogue and the self-update. Built in as
// https://ZELK_FIRMWARE_HOST; `--server URL` replaces it for one run (a mirror on a bench laptop,
// demos, tests). The server's own path, if any, is a prefix in front of the fixed paths the
// clients use ("/Downloadable/...").
QUrl builtInVendorServer();
QUrl vendorServer();
void setVendorServer(const QUrl &server);

// The fixed path (beginning with '/') on the vendor's server, keeping the server's prefix.
QUrl vendorUrl(const QString &path);

// "localhost" or a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(const QString &host);

// Same scheme, host and port (the scheme's default port when none is given).
bool sameOrigin(const QUrl &a, const QUrl &b);

// Checks a `--server` value: an https address, or http only for a loopback host (nothing leaves
// the machine unencrypted). No user name, query or fragment. On failure, *error says why.
std::optional<QUrl> parseVendorServer(const QString &text, QString *error);

} // namespace zelk::net
