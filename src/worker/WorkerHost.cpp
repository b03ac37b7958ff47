/*
 * Shows a notice as a box with a fallback title, builds the wording of error texts, and collects
 * texts without repeats.
 */
#include "WorkerHost.h"

#include <QCoreApplication>

#include "platform/DialogPresenter.h"

void WorkerHost::ShowNotice(const Notice& notice) {
    const QString title = notice.title.isEmpty() ? QCoreApplication::applicationName() : notice.title;
    Platform::Dialogs().ShowMessage(
        title, notice.text,
        notice.kind == Notice::Kind::Error ? Platform::DialogIcon::Error : Platform::DialogIcon::Information);
}

QString Notice::ErrorText(const QString& description) {
    return QStringLiteral("An error occurred: ") + description;
}

void Notices::Add(const QString& text) {
    // The search keeps first-seen order: adding A, B, A leaves A, B.
    if (!texts_.contains(text)) texts_ << text;
}
