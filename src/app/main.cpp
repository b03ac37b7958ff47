#include <QApplication>
#include <QFont>
#include <exception>

#include "mainform/TForm1.h"
#include "platform/DialogPresenter.h"
#include "platform/InstanceLock.h"
#include "platform/TerminationSignals.h"
#include "platformui/QtDialogPresenter.h"
#include "worker/LLMInferenceWrapper.h"

namespace {
// Exit status of a copy that found another one running in its folder.
constexpr int kAlreadyRunning = 3;
}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The worker exists before the form and outlives it.
    InferenceWrapper = new LLMInferenceWrapper();
    QApplication::setApplicationName(QStringLiteral("pelune.ai"));
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji")});
    QApplication::setFont(font);

    // The boxes' buttons and the file dialog speak Japanese like the rest of the window.
    Platform::InstallQtTranslations();
    Platform::QtDialogPresenter dialogs;
    Platform::SetDialogs(&dialogs);

    // A second copy in the same folder says so and ends before it touches a file or starts a
    // server.
    const Platform::InstanceLock instance(QCoreApplication::applicationDirPath());
    if (instance.Result() == Platform::InstanceLock::Outcome::OtherRunning) {
        Platform::Dialogs().ShowMessage(QApplication::applicationName(),
                                        QStringLiteral("pelune.ai はすでに起動しています。"
                                                       "同じフォルダーのアプリは一つだけ動かせます。"),
                                        Platform::DialogIcon::Information);
        Platform::SetDialogs(nullptr);
        delete InferenceWrapper;
        InferenceWrapper = nullptr;
        return kAlreadyRunning;
    }

    int rc = 0;
    try {
        TForm1 form;
        // Logout, shutdown and `kill` close the window the way its close button does: the turn
        // in progress is saved and the server stopped.
        Platform::CatchTerminationRequests([&form] { form.EndRequested(); });
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &form, &TForm1::EndRequested,
                         Qt::DirectConnection);
        form.show();
        rc = QApplication::exec();
        // The event loop can also end without a close (the session ends): close now, while the
        // form the worker hands off to still exists.
        if (!form.Closed()) form.close();
        InferenceWrapper->FinishBeforeExit();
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
