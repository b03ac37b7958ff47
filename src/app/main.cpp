#include <QApplication>
#include <QFont>
#include <exception>

#include "mainform/TForm1.h"
#include "platform/DialogPresenter.h"
#include "platform/QtDialogPresenter.h"
#include "worker/LLMInferenceWrapper.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The worker exists before the form and outlives it.
    InferenceWrapper = new LLMInferenceWrapper();
    QApplication::setApplicationName(QStringLiteral("pelune.ai"));
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji")});
    QApplication::setFont(font);

    Platform::QtDialogPresenter dialogs;
    Platform::SetDialogs(&dialogs);

    int rc = 0;
    try {
        TForm1 form;
        form.show();
        rc = QApplication::exec();
        // Stop the worker while the form it hands off to still exists: pending hand-offs are
        // dropped and open reads give up, so this returns promptly even mid-reply.
        InferenceWrapper->Terminate();
        InferenceWrapper->wait();
    } catch (const std::exception& e) {
        Platform::Dialogs().ShowMessage(QApplication::applicationName(), QString::fromLocal8Bit(e.what()),
                                        Platform::DialogIcon::Error);
        rc = 1;
    } catch (...) {
        Platform::Dialogs().ShowMessage(QApplication::applicationName(), QString(),
                                        Platform::DialogIcon::Error);
        rc = 1;
    }
    Platform::SetDialogs(nullptr);
    // Destroying the worker also ends any server process it started.
    delete InferenceWrapper;
    InferenceWrapper = nullptr;
    return rc;
}
