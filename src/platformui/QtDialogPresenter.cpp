#include "QtDialogPresenter.h"

#include <QFileDialog>
#include <QMessageBox>

namespace Platform {

namespace {

QMessageBox::Icon BoxIcon(DialogIcon icon) {
    switch (icon) {
        case DialogIcon::Information:
            return QMessageBox::Information;
        case DialogIcon::Error:
            return QMessageBox::Critical;
        case DialogIcon::Question:
            return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

void QtDialogPresenter::ShowMessage(const QString& title, const QString& text, DialogIcon icon) {
    QMessageBox box(BoxIcon(icon), title, text, QMessageBox::Ok);
    box.exec();
}

bool QtDialogPresenter::AskYesNo(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString QtDialogPresenter::SaveFileName(const QString& title, const QString& filterName,
                                        const QString& pattern) {
    // No default suffix: the caller decides the extension of the file it writes.
    return QFileDialog::getSaveFileName(nullptr, title, QString(),
                                        filterName + QStringLiteral(" (") + pattern + u')');
}

}  // namespace Platform
