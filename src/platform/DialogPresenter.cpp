/*
 * Keeps the one presenter that Dialogs() hands out, falling back to one that logs each box as a
 * warning and returns at once, so callers never block while none is installed.
 */
#include "DialogPresenter.h"

#include <QtDebug>

namespace Platform {

namespace {

class DebugOutputPresenter : public DialogPresenter {
public:
    void ShowMessage(const QString& title, const QString& text, DialogIcon) override {
        qWarning().noquote() << title << ":" << text;
    }
    bool AskYesNo(const QString& title, const QString& text) override {
        qWarning().noquote() << title << ":" << text << "(answered No)";
        return false;
    }
    QString SaveFileName(const QString& title, const QString&, const QString&) override {
        qWarning().noquote() << title << "(cancelled)";
        return {};
    }
};

DebugOutputPresenter fallbackPresenter;
// Not owned, so a presenter must be replaced or reset with SetDialogs(nullptr) before it is
// destroyed; otherwise Dialogs() would return a dangling reference.
DialogPresenter* current = nullptr;

}  // namespace

DialogPresenter& Dialogs() {
    return current != nullptr ? *current : fallbackPresenter;
}

void SetDialogs(DialogPresenter* presenter) {
    current = presenter;
}

}  // namespace Platform
