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

}  // namespace Platform
