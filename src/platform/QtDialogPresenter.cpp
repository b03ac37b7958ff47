/*
 * Shows messages and questions as parentless QMessageBox dialogs; exec() runs a nested event loop,
 * so each call returns only after the box closes.
 */
#include "QtDialogPresenter.h"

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
    // Escape or the close button also gives false: QMessageBox then reports No, its only button
    // with a rejecting role.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace Platform
