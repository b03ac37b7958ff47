#pragma once

#include "platform/DialogPresenter.h"

namespace Platform {

// Shows the application's boxes as modal QMessageBoxes without a parent window.
class QtDialogPresenter : public DialogPresenter {
public:
    void ShowMessage(const QString& title, const QString& text, DialogIcon icon) override;
    bool AskYesNo(const QString& title, const QString& text) override;
    QString SaveFileName(const QString& title, const QString& filterName, const QString& pattern) override;
};

// Loads Qt's own Japanese texts (qt_ja or qtbase_ja: the buttons of message boxes, the file
// dialog), the language of the rest of the application, from Qt's translations folder (Debian's
// qt6-translations-l10n; on Windows, the translations folder windeployqt puts next to the
// program). Returns false, and leaves Qt's English texts, when they cannot be found.
bool InstallQtTranslations();

}  // namespace Platform
