/*
 * Puts up message boxes and a save dialog that block the caller until the user answers, and swaps
 * Qt's own texts for Japanese ones. InstallQtTranslations needs the application object: it
 * searches that object's folder and installs on it. The dialog methods keep no state; the
 * translator is the only thing that outlives a call.
 */
#include "QtDialogPresenter.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>
#include <memory>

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
    // Reached only by a value outside the enumerators above.
    return QMessageBox::NoIcon;
}

}  // namespace

void QtDialogPresenter::ShowMessage(const QString& title, const QString& text, DialogIcon icon) {
    QMessageBox box(BoxIcon(icon), title, text, QMessageBox::Ok);
    box.exec();
}

bool QtDialogPresenter::AskYesNo(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
    // Escape or the close button counts as No, the box's only rejecting button, so the result is
    // then false.
    return box.exec() == QMessageBox::Yes;
}

// "Text" and "*.txt" make the filter "Text (*.txt)". A cancelled dialog returns an empty string.
QString QtDialogPresenter::SaveFileName(const QString& title, const QString& filterName,
                                        const QString& pattern) {
    // No default suffix: the caller decides the extension of the file it writes.
    return QFileDialog::getSaveFileName(nullptr, title, QString(),
                                        filterName + QStringLiteral(" (") + pattern + u')');
}

bool InstallQtTranslations() {
    // Set only after a successful load, so a later call returns at once, while a failed one leaves
    // it null and the next call searches again.
    static QTranslator* installed = nullptr;
    if (installed != nullptr) return true;
    auto translator = std::make_unique<QTranslator>();
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    const QString folders[] = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                               QCoreApplication::applicationDirPath() + QStringLiteral("/translations")};
    // "qt_ja" is the catalogue windeployqt writes (and Debian's names qtbase_ja inside it);
    // "qtbase_ja" alone holds the texts of the boxes and dialogs.
    for (const QString& folder : folders) {
        for (const QString& name : {QStringLiteral("qt"), QStringLiteral("qtbase")}) {
            if (!translator->load(japanese, name, QStringLiteral("_"), folder)) continue;
            // installTranslator takes no ownership, so the pointer is released here and the
            // translator lives until the process ends.
            installed = translator.release();
            QCoreApplication::installTranslator(installed);
            return true;
        }
    }
    return false;
}

}  // namespace Platform
