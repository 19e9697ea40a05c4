/*
 * Shows the logo, the running version and an update area that leads the user from checking for a
 * release to downloading it and starting the updater. Widgets follow one state record: the
 * operations change it and redraw() rebuilds or refreshes the area that areaCase() picks from it.
 * Checks and downloads are coroutines that can outlive the dialog, so after each wait they test a
 * QPointer and isShown() before touching it. FlagGuard marks an operation as running and, when it
 * ends, clears the mark and redraws. A run on the bus blocks the download at its start and the
 * program's exit at its end.
 */
#include "software_info_dialog.h"

#include "log.h"
#include "widgets/zelk_dividerline.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// The logo image is compiled into the ui library; its initialiser must be called explicitly.
static void initLogoResource()
{
    // The macro declares an external function, so it is expanded at global scope; inside namespace
    // zelk the name would not match the generated one and linking would fail.
    Q_INIT_RESOURCE(assets);
}

namespace zelk {

namespace {

// The button and progress bar style sheets repeat this colour as the literal #a6d3a0, so a change
// here has to be made there too.
const QColor kAccent(0xA6, 0xD3, 0xA0);
const QColor kGrey(0x9E, 0x9E, 0x9E);
const QColor kError(0xFF, 0x6B, 0x6B);

QLabel *smallText(const QString &text, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont f = label->font();
    // The floating-point size keeps the fraction: a 10 pt font becomes 8.5 pt.
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    return label;
}

enum class Icon { Update, Check, Download };

// Small line icons in the accent colour, drawn on a 24 x 24 grid.
QPixmap iconPixmap(Icon icon, int size, qreal ratio)
{
    // The bitmap is allocated in device pixels and then tagged with the ratio, so painting stays
    // in logical units: size 24 at ratio 1.5 gives 36 x 36 pixels.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so it is cleared before the antialiased lines are drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit grid to the requested size, pen included: at size 18 the factor is 0.75 and
    // the 2-unit pen becomes 1.5 wide.
    painter.scale(size / 24.0, size / 24.0);
    painter.setPen(QPen(kAccent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
    // starts at 60 degrees and sweeps 290, which leaves a 70-degree gap at the upper right for the
    // arrow head.
    case Icon::Update: {
        // A circular arrow.
        painter.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 290 * 16);
        QPainterPath head;
        head.moveTo(14.5, 2.5);
        head.lineTo(18.5, 5.2);
        head.lineTo(14.8, 8.6);
        painter.drawPath(head);
        break;
    }
    case Icon::Check:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
        break;
    case Icon::Download:
        painter.drawLine(QPointF(12, 3), QPointF(12, 15));
        painter.drawPolyline(QPolygonF({QPointF(7, 10), QPointF(12, 15), QPointF(17, 10)}));
        painter.drawLine(QPointF(5, 20), QPointF(19, 20));
        break;
    }
    return pixmap;
}

QLabel *iconLabel(Icon icon, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(iconPixmap(icon, 24, parent->devicePixelRatioF()));
    label->setFixedSize(24, 24);
    return label;
}

// A small spinning arc while the check runs.
class Spinner : public QWidget
{
public:
    explicit Spinner(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(20, 20);
        // The timer is a child of the spinner, so it stops and goes away with it when redraw()
        // discards the area.
        auto *timer = new QTimer(this);
        timer->setInterval(40);
        connect(timer, &QTimer::timeout, this, [this] {
            // 24 degrees every 40 ms makes 15 steps, or 600 ms, for a full turn; the modulo keeps
            // the angle below 360.
            _angle = (_angle + 24) % 360;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(kAccent, 2.5, Qt::SolidLine, Qt::RoundCap));
        // The inset of 2 keeps the 2.5-wide pen, which reaches 1.25 beyond the path, inside the
        // widget. The negated start angle makes the arc turn clockwise, with a quarter of the
        // circle left open.
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -_angle * 16, 270 * 16);
    }

private:
    int _angle = 0;
};

} // namespace

// ---------------------------------------------------------------- operations

SoftwareUpdateOps SoftwareUpdateOps::real()
{
    // The lambdas capture the pointer to the single service instance and not a dialog, so copies
    // of these operations stay usable in a coroutine after the dialog is gone.
    UpdateService *service = &UpdateService::instance();
    return {
        [service] { return service->checkForUpdate(); },
        [service](AppUpdateManifest manifest, UpdateService::Progress onProgress) {
            return service->downloadUpdate(std::move(manifest), std::move(onProgress));
        },
        [service](AppUpdateManifest manifest, QString packageFile) {
            return service->launchInstaller(std::move(manifest), std::move(packageFile));
        },
        [](int exitCode) { QCoreApplication::exit(exitCode); },
    };
}

// Sets a flag of the dialog's state for the life of an operation and clears it on every way out,
// unless the operation ended the program (then the dialog keeps showing what it did).
class SoftwareInfoDialog::FlagGuard
{
public:
    // Takes a pointer to the member, so one class serves both `checking` and `downloading`. It
    // does not redraw: the coroutines first reset the old error and progress, then redraw once.
    FlagGuard(SoftwareInfoDialog *dialog, bool SoftwareInfoDialogState::*flag) : _dialog(dialog), _flag(flag)
    {
        dialog->_state.*flag = true;
    }
    ~FlagGuard()
    {
        // A dialog that was destroyed or closed while the operation ran is left alone; there is
        // nothing to show any more.
        if (_keep || !_dialog || !_dialog->isShown())
            return;
        _dialog->_state.*_flag = false;
        // Progress belongs to one download; the next one must not start with the bar where this
        // one ended.
        if (_flag == &SoftwareInfoDialogState::downloading)
            _dialog->_state.downloadProgress.reset();
        _dialog->redraw();
    }
    void keep() { _keep = true; }
    FlagGuard(const FlagGuard &) = delete;
    FlagGuard &operator=(const FlagGuard &) = delete;

private:
    QPointer<SoftwareInfoDialog> _dialog;
    bool SoftwareInfoDialogState::*_flag;
    bool _keep = false;
};

// ---------------------------------------------------------------- dialog

SoftwareInfoDialog::SoftwareInfoDialog(QWidget *window, bool isJapanese, SoftwareUpdateOps ops, BusRunQuery busRun)
    : OverlayDialog(window, isJapanese ? QStringLiteral("ソフトウェア情報") : QStringLiteral("Software Information")),
      _ops(std::move(ops)), _busRun(std::move(busRun)), _isJapanese(isJapanese)
{
    // Has to run before the logo is loaded from its ":/" path below; until the resource is
    // registered that path does not exist and the pixmap would be null.
    initLogoResource();
    setObjectName(QStringLiteral("softwareInfoDialog"));
    // No visible title: the logo heads the card. The title stays the dialog's accessible name.
    for (QLabel *label : findChildren<QLabel *>())
        label->hide();

    auto *content = new QWidget(this);
    _layout = new QVBoxLayout(content);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(10);

    auto *logo = new QLabel(content);
    const qreal ratio = devicePixelRatioF();
    QPixmap image(QStringLiteral(":/zelk_programmer_ex_appbar.png"));
    // Scaled to device pixels so that the logo stays sharp: at ratio 2 the image is 820 x 112 and
    // still fills the 410 x 56 label exactly.
    image = image.scaled(QSize(410, 56) * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(ratio);
    logo->setPixmap(image);
    logo->setFixedSize(410, 56);
    logo->setAccessibleName(QStringLiteral("ZELK SERVO PROGRAMMER EX"));
    _layout->addWidget(logo, 0, Qt::AlignHCenter);

    QLabel *powered = smallText(QStringLiteral("Powered by NORVIK 2026"), kGrey, content);
    powered->setWordWrap(false);
    _layout->addWidget(powered, 0, Qt::AlignHCenter);
    _layout->addWidget(new ZelkDivider(Qt::Horizontal, 4, content));
    _layout->addWidget(_infoRow(_help(QStringLiteral("Application Version"), QStringLiteral("アプリバージョン")),
                                UpdateService::runningVersion));
    _layout->addWidget(new ZelkDivider(Qt::Horizontal, 4, content));

    // The error line stays in the layout for the dialog's life, even while hidden, because
    // redraw() uses its index as the place to insert the update area.
    _error = smallText(QString(), kError, content);
    _error->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _error->hide();
    _layout->addWidget(_error);

    setContent(content);
    _close = addButton(_help(QStringLiteral("Close"), QStringLiteral("閉じる")), 0);
    // Builds the first update area. It comes last because redraw() uses _layout, _error and _close
    // without testing them.
    redraw();
}

// Here busRun comes before ops, while the constructor takes them the other way round.
SoftwareInfoDialog *SoftwareInfoDialog::openOn(QWidget *window, bool isJapanese, BusRunQuery busRun,
                                               SoftwareUpdateOps ops)
{
    auto *dialog = new SoftwareInfoDialog(window, isJapanese, std::move(ops), std::move(busRun));
    dialog->open();
    return dialog;
}

// An empty string means that the update may go on; callers test only isEmpty(). No run gives an
// empty string, and kinds of run without a text of their own get the general message about who
// holds the bus.
QString SoftwareInfoDialog::_busRunRefusal(std::optional<BusUse> run) const
{
    if (!run)
        return {};
    switch (*run) {
    case BusUse::FirmwareUpdate:
    case BusUse::KeepSettingsUpdate:
    case BusUse::WholeBusUpdate:
        return _help(QStringLiteral("Finish the firmware update before updating the application."),
                     QStringLiteral("ファームウェア更新を完了してからアプリを更新してください。"));
    case BusUse::SynchroLearning:
        return _help(QStringLiteral("Finish the synchro learning before updating the application."),
                     QStringLiteral("シンクロ学習を完了してからアプリを更新してください。"));
    case BusUse::IsThisYou:
        return _help(QStringLiteral("Finish IS THIS YOU before updating the application."),
                     QStringLiteral("IS THIS YOU を完了してからアプリを更新してください。"));
    case BusUse::AutoTravel:
        return _help(QStringLiteral("Finish the auto travel setup before updating the application."),
                     QStringLiteral("自動設定を完了してからアプリを更新してください。"));
    case BusUse::ProfileWrite:
        return _help(QStringLiteral("Wait until the file is written to the servo before updating the application."),
                     QStringLiteral("ファイルのサーボへの書き込みが終わってからアプリを更新してください。"));
    default:
        return busHolderMessage(*run, _isJapanese);
    }
}

// The row is created without a parent; adding it to a layout gives it one, which then owns it.
QWidget *SoftwareInfoDialog::_infoRow(const QString &label, const QString &value)
{
    auto *row = new QWidget();
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *name = new QLabel(label, row);
    name->setStyleSheet(QStringLiteral("color: %1;").arg(kGrey.name()));
    name->setMinimumWidth(160);
    auto *text = new QLabel(value, row);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Assistive technology reads the label as the name of the value field and the value as its
    // description, so the two are heard together.
    text->setAccessibleName(label);
    text->setAccessibleDescription(value);
    name->setBuddy(text);
    layout->addWidget(name);
    layout->addWidget(text, 1);
    return row;
}

QPushButton *SoftwareInfoDialog::areaButton(const QString &text, const QIcon &icon, void (SoftwareInfoDialog::*handler)())
{
    // '&' is shown as it is, not taken as a keyboard mnemonic ("Download & Update").
    auto *button = new QPushButton(icon, QString(text).replace(u'&', QStringLiteral("&&")));
    button->setCursor(Qt::PointingHandCursor);
    // The accessible name keeps the single '&', where the visible text holds "Download && Update".
    button->setAccessibleName(text);
    button->setStyleSheet(QStringLiteral("QPushButton { color: #a6d3a0; background: transparent;"
                                         " border: 1px solid #a6d3a0; border-radius: 16px; padding: 6px 14px; }"
                                         "QPushButton:hover { background: rgba(166,211,160,30); }"
                                         "QPushButton:focus { border: 2px solid #a6d3a0; }"));
    connect(button, &QPushButton::clicked, this, handler);
    return button;
}

// The order decides. A running operation goes before a stored result, because "Check Again" leaves
// the old result in place: the area shows the spinner meanwhile, and if the check fails the
// earlier result appears again.
SoftwareInfoDialog::AreaCase SoftwareInfoDialog::areaCase() const
{
    if (_state.downloading)
        return AreaCase::Downloading;
    if (_state.checking)
        return AreaCase::Checking;
    if (!_state.checkResult)
        return AreaCase::NoResult;
    return _state.checkResult->updateAvailable ? AreaCase::UpdateAvailable : AreaCase::Latest;
}

// The case comes from _state, yet the result is read from the parameter without a test in the two
// cases that need it. The caller must therefore pass _state.checkResult itself, which areaCase()
// has found to be set there.
QWidget *SoftwareInfoDialog::_buildUpdateArea(const std::optional<AppUpdateCheckResult> &checkResult)
{
    auto *area = new QWidget();
    auto *column = new QVBoxLayout(area);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);
    auto *line = new QHBoxLayout();
    line->setSpacing(10);
    column->addLayout(line);
    // Both pointed into the previous area, which redraw() is about to delete. Outside the download
    // case they stay null, and updateDownloadArea() then does nothing.
    _downloadText = nullptr;
    _downloadBar = nullptr;

    switch (areaCase()) {
    case AreaCase::Downloading: {
        _downloadText = new QLabel(area);
        line->addWidget(_downloadText, 1);
        _downloadBar = new QProgressBar(area);
        _downloadBar->setTextVisible(false);
        _downloadBar->setFixedHeight(6);
        _downloadBar->setStyleSheet(QStringLiteral(
            "QProgressBar { background: #2e3a2e; border: none; border-radius: 3px; }"
            "QProgressBar::chunk { background: #a6d3a0; border-radius: 3px; }"));
        column->addWidget(_downloadBar);
        column->addWidget(smallText(_help(QStringLiteral("The application will close and restart automatically."),
                                          QStringLiteral("ダウンロード後、アプリを終了して自動的に再起動します。")),
                                    kGrey, area));
        // Fills in the text and the bar's range now, since the widgets were created empty.
        updateDownloadArea();
        break;
    }
    case AreaCase::Checking: {
        const QString text = _help(QStringLiteral("Checking for updates..."), QStringLiteral("アップデートを確認中..."));
        auto *spinner = new Spinner(area);
        spinner->setAccessibleName(text);
        line->addWidget(spinner);
        line->addWidget(new QLabel(text, area), 1);
        break;
    }
    case AreaCase::NoResult:
        line->addWidget(new QLabel(_help(QStringLiteral("Check server for the latest release."),
                                         QStringLiteral("サーバ上の本ソフトウェア最新版を確認します。")),
                                   area),
                        1);
        line->addWidget(areaButton(_help(QStringLiteral("Check for Updates"), QStringLiteral("更新を確認")),
                                   QIcon(iconPixmap(Icon::Update, 18, devicePixelRatioF())),
                                   &SoftwareInfoDialog::_checkForUpdate));
        break;
    case AreaCase::UpdateAvailable: {
        const AppUpdateManifest &manifest = checkResult->manifest;
        line->addWidget(iconLabel(Icon::Update, area));
        auto *headline = new QLabel(_help(QStringLiteral("New version %1 is available."),
                                          QStringLiteral("新しいバージョン %1 が利用できます。"))
                                        .arg(manifest.version),
                                    area);
        headline->setWordWrap(true);
        QFont bold = headline->font();
        bold.setBold(true);
        headline->setFont(bold);
        line->addWidget(headline, 1);
        // Notes are optional, and notes made of white space alone would leave an empty gap.
        if (manifest.notes && !manifest.notes->trimmed().isEmpty()) {
            QLabel *notes = smallText(*manifest.notes, kGrey, area);
            notes->setTextFormat(Qt::PlainText);
            notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(notes);
        }
        // Without a usable updater the area ends with instructions instead of a download button.
        // One arg() call replaces every %1, so the version appears both in the sentence and in the
        // package file name.
        if (!_ops.updaterCanRun) {
            QLabel *how = new QLabel(
                _help(QStringLiteral("This program cannot update itself on this system. Install version %1 through "
                                     "your package manager. For the Debian package:\n"
                                     "sudo apt install ./zelk-servo-programmer_%1_*.deb"),
                      QStringLiteral("このシステムではアプリを自動更新できません。バージョン %1 はパッケージマネージャーから"
                                     "インストールしてください。Debian パッケージの場合:\n"
                                     "sudo apt install ./zelk-servo-programmer_%1_*.deb"))
                    .arg(manifest.version),
                area);
            how->setObjectName(QStringLiteral("packageManagerUpdate"));
            how->setWordWrap(true);
            how->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            how->setAccessibleName(how->text());
            column->addWidget(how);
            break;
        }
        auto *buttons = new QHBoxLayout();
        buttons->addStretch(1);
        buttons->addWidget(areaButton(_help(QStringLiteral("Download & Update"), QStringLiteral("ダウンロードして更新")),
                                      QIcon(iconPixmap(Icon::Download, 18, devicePixelRatioF())),
                                      &SoftwareInfoDialog::_downloadAndInstall));
        column->addLayout(buttons);
        break;
    }
    // The version shown is the one in the check's manifest, not UpdateService::runningVersion.
    case AreaCase::Latest:
        line->addWidget(iconLabel(Icon::Check, area));
        line->addWidget(new QLabel(_help(QStringLiteral("You are using the latest version (%1)."),
                                         QStringLiteral("最新版です (%1)。"))
                                       .arg(checkResult->manifest.version),
                                   area),
                        1);
        line->addWidget(areaButton(_help(QStringLiteral("Check Again"), QStringLiteral("再確認")),
                                   QIcon(iconPixmap(Icon::Update, 18, devicePixelRatioF())),
                                   &SoftwareInfoDialog::_checkForUpdate));
        break;
    }
    return area;
}

void SoftwareInfoDialog::updateDownloadArea()
{
    if (!_downloadText || !_downloadBar)
        return;
    if (_state.downloadProgress) {
        // The clamp covers a server that sends more bytes than it announced. A progress of 0.254
        // reads 25% and, on the finer scale of 1000 below, sets the bar to 254.
        const int percent = int(std::lround(std::clamp(*_state.downloadProgress, 0.0, 1.0) * 100.0));
        _downloadText->setText(_help(QStringLiteral("Downloading update... %1%"),
                                     QStringLiteral("アップデートをダウンロード中... %1%"))
                                   .arg(percent));
        _downloadBar->setRange(0, 1000);
        _downloadBar->setValue(int(std::lround(std::clamp(*_state.downloadProgress, 0.0, 1.0) * 1000.0)));
    } else {
        _downloadText->setText(_help(QStringLiteral("Downloading update..."), QStringLiteral("アップデートをダウンロード中...")));
        _downloadBar->setRange(0, 0); // indeterminate
    }
    // The bar has no visible text of its own, so its accessible name follows the label at each
    // update.
    _downloadBar->setAccessibleName(_downloadText->text());
}

// Brings the widgets in line with _state and is to be called after each change of it. Outside a
// continuing download the area is replaced as a whole, even when the case is the same, since the
// version or notes may differ.
void SoftwareInfoDialog::redraw()
{
    const AreaCase now = areaCase();
    if (now == AreaCase::Downloading && _builtCase == now) {
        // Progress only: keep the widgets, so the bar does not flicker on every chunk.
        updateDownloadArea();
    } else {
        // Read before the old area is hidden, because hiding a focused widget moves the focus
        // away.
        const bool focusInside = _area && _area->isAncestorOf(QApplication::focusWidget());
        if (_area) {
            // Not deleted at once: this may run inside a click of one of its buttons.
            _area->hide();
            _area->deleteLater();
        }
        _area = _buildUpdateArea(_state.checkResult);
        _area->setParent(_layout->parentWidget());
        // Inserted just before the error line, so messages stay below the area however often it is
        // rebuilt.
        _layout->insertWidget(_layout->indexOf(_error), _area);
        _area->show(); // at once, not on the layout's next turn
        _builtCase = now;
        // Keyboard focus would otherwise be lost with the old button. It goes to the first button
        // of the new area or, as with the spinner, to the dialog itself.
        if (focusInside) {
            if (auto *button = _area->findChild<QPushButton *>())
                button->setFocus(Qt::OtherFocusReason);
            else
                setFocus(Qt::OtherFocusReason);
        }
    }
    // The manifest's version and notes and the server's messages are text, never markup.
    for (QLabel *label : findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    _error->setText(_state.errorText.value_or(QString()));
    _error->setVisible(_state.errorText.has_value());
    // Close is unavailable during a download, and stays so after FlagGuard::keep(), when the
    // program is about to end.
    _close->setEnabled(!_state.downloading);

    // The card is sized when it is placed; have it placed again around the new content.
    if (QWidget *window = parentWidget(); window && isVisible()) {
        // A resize event with equal old and new sizes, delivered before sendEvent() returns. Other
        // event filters on the window see it too, so they must tolerate a resize that changes
        // nothing.
        QResizeEvent resize(window->size(), window->size());
        QCoreApplication::sendEvent(window, &resize);
    }
}

// ---------------------------------------------------------------- operations

void SoftwareInfoDialog::_checkForUpdate()
{
    // One operation at a time: both write to the same state and error line.
    if (_state.checking || _state.downloading)
        return;
    // Started at once; it runs to its end on its own.
    auto running = _runCheck(QPointer<SoftwareInfoDialog>(this), _ops);
}

void SoftwareInfoDialog::_downloadAndInstall()
{
    // Repeats the conditions under which the button is built, so the handler does not rely on the
    // area being up to date when it is called.
    if (_state.downloading || _state.checking || !_state.checkResult || !_state.checkResult->updateAvailable
        || !_ops.updaterCanRun)
        return;
    // The updater ends the program: not while a run holds the bus, which would be cut off half way.
    if (const QString refusal = _busRunRefusal(currentBusRun()); !refusal.isEmpty()) {
        // No guard exists yet at this point, so the refusal has to be drawn here.
        _state.errorText = refusal;
        redraw();
        return;
    }
    auto running = _runDownload(QPointer<SoftwareInfoDialog>(this), _ops, _state.checkResult->manifest);
}

// The arguments are taken by value and live in the coroutine's frame, so the operations remain
// valid across the wait even if the dialog is deleted.
QCoro::Task<> SoftwareInfoDialog::_runCheck(QPointer<SoftwareInfoDialog> self, SoftwareUpdateOps ops)
{
    // Declared first, so it is destroyed after the code below has stored the result or error, and
    // its redraw shows both. Up to the first co_await the code runs inside the caller's call, so
    // self needs no test yet.
    FlagGuard checking(self, &SoftwareInfoDialogState::checking);
    self->_state.errorText.reset();
    self->redraw();

    std::optional<AppUpdateCheckResult> result;
    QString error;
    try {
        result = co_await ops.checkForUpdate();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("Unknown error.");
    }
    if (!self || !self->isShown())
        co_return; // the dialog was closed: nobody to tell
    if (result) {
        self->_state.checkResult = std::move(result);
    } else {
        logLine(QStringLiteral("Update check failed: ") + error);
        // The earlier checkResult is kept, so the error appears below the last known answer.
        self->_state.errorText = error;
    }
    // The guard clears `checking` and redraws.
}

QCoro::Task<> SoftwareInfoDialog::_runDownload(QPointer<SoftwareInfoDialog> self, SoftwareUpdateOps ops,
                                               AppUpdateManifest manifest)
{
    FlagGuard downloading(self, &SoftwareInfoDialogState::downloading);
    // With no progress the bar is indeterminate until the first report with a known total.
    self->_state.downloadProgress.reset();
    self->_state.errorText.reset();
    self->redraw();

    // Called during the download, perhaps after the dialog has closed, hence the QPointer copy and
    // the test.
    const UpdateService::Progress onProgress = [self](qint64 received, qint64 total) {
        if (!self || !self->isShown())
            return;
        // A total below 1 means that the size is unknown; this also avoids dividing by zero. 512
        // of 2048 bytes gives 0.25.
        if (total >= 1)
            self->_state.downloadProgress = double(received) / double(total);
        else
            self->_state.downloadProgress.reset();
        self->redraw();
    };

    QString error;
    try {
        const QString package = co_await ops.downloadUpdate(manifest, onProgress);
        // Once downloaded, the updater is started even when the dialog was closed meanwhile: it
        // waits for the program to end before it changes anything.
        co_await ops.launchInstaller(manifest, package);
        logLine(QStringLiteral("Updater started for version ") + manifest.version);
        // With the dialog closed the program is not ended here; the updater is already waiting and
        // goes on once the user quits.
        if (self && self->isShown()) {
            // A run that took the bus during the download still keeps the program: the updater
            // waits, and installs once the user quits.
            if (const QString refusal = self->_busRunRefusal(self->currentBusRun()); !refusal.isEmpty()) {
                self->_state.errorText = refusal;
                co_return; // the guard clears `downloading` and redraws
            }
            // Must precede the exit call, which only asks the event loop to stop and then returns.
            // Without it the guard would bring back the download button and enable Close in the
            // last moments.
            downloading.keep();
            ops.exitApplication(0);
        }
        co_return;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("Unknown error.");
    }
    // Reached when either the download or the start of the updater throws. It is logged even if
    // the dialog is closed, unlike a failed check.
    logLine(QStringLiteral("Update failed: ") + error);
    if (self && self->isShown())
        self->_state.errorText = error;
    // The guard clears `downloading` and the progress, and redraws.
}

} // namespace zelk
