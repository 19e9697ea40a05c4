#include "file_choice.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QPointer>
#include <QUrl>

namespace zelk {

QCoro::Task<std::optional<QString>> chooseFileWithSystemDialog(QWidget *parent, FileChoice choice)
{
    // Parented to the window, which outlives the caller's wait for the answer; window-modal.
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr, choice.title);
    const bool save = choice.mode == FileChoice::Mode::Save;
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (!choice.nameFilter.isEmpty())
        dialog->setNameFilter(choice.nameFilter);
    if (save) {
        dialog->setDefaultSuffix(choice.defaultSuffix);
        dialog->selectFile(choice.suggestedName);
    }
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> urls = dialog->selectedUrls();
    dialog->deleteLater();
    if (result != QDialog::Accepted || urls.size() != 1 || !urls.first().isLocalFile())
        co_return std::nullopt;
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

} // namespace zelk
