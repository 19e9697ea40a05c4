#include "file_choice.h"

#include <QCoroFuture>
#include <QFileDialog>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QUrl>

#include <memory>

namespace zelk {

QCoro::Task<std::optional<QString>> chooseFileWithSystemDialog(QWidget *parent, FileChoice choice)
{
    // Parented to the window and window-modal; it goes when the window goes.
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

    // Waits for the answer or for the dialog going away with its window, whichever comes first: a
    // wait on the finished signal alone would never end in the second case.
    struct Outcome
    {
        QPromise<void> promise;
        int result = QDialog::Rejected;
        bool done = false;
        void finish(int r)
        {
            if (done)
                return;
            done = true;
            result = r;
            promise.finish();
        }
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->promise.start();
    QFuture<void> answered = outcome->promise.future();
    QObject::connect(dialog, &QDialog::finished, dialog, [outcome](int result) { outcome->finish(result); });
    QObject::connect(dialog, &QObject::destroyed, [outcome] { outcome->finish(QDialog::Rejected); });
    dialog->open();
    co_await qCoro(answered).waitForFinished();
    if (!dialog || outcome->result != QDialog::Accepted)
        co_return std::nullopt;
    const QList<QUrl> urls = dialog->selectedUrls();
    dialog->deleteLater();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        co_return std::nullopt;
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

} // namespace zelk
