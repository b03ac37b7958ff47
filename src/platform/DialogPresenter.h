#pragma once

#include <QString>

namespace Platform {

enum class DialogIcon { Information, Error, Question };

// Every modal box of the application goes through one replaceable presenter, so tests record
// the message instead of blocking on a box. Call on the GUI thread only.
class DialogPresenter {
public:
    virtual ~DialogPresenter() = default;
    // A modal box with a single OK button.
    virtual void ShowMessage(const QString& title, const QString& text, DialogIcon icon) = 0;
    // A modal Yes/No question; true for Yes.
    virtual bool AskYesNo(const QString& title, const QString& text) = 0;
    // A modal "save as" file dialog; `filterName` names the one pattern `pattern`. Returns the
    // chosen path, or an empty string when the user cancels (what a presenter without file
    // dialogs answers).
    virtual QString SaveFileName(const QString& title, const QString& filterName, const QString& pattern) {
        Q_UNUSED(title);
        Q_UNUSED(filterName);
        Q_UNUSED(pattern);
        return {};
    }
};

// The presenter in use; never null. Without one installed, messages go to the debug output
// and questions are answered No.
DialogPresenter& Dialogs();
// Installs a presenter (not owned); nullptr restores the default.
void SetDialogs(DialogPresenter* presenter);

}  // namespace Platform
