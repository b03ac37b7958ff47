#include <QApplication>
#include <QDir>
#include <QFont>

#include "mainform/TForm1.h"
#include "worker/LLMInferenceWrapper.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Every relative path (assets, backend, log.txt) is resolved against the program's folder.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji")});
    QApplication::setFont(font);

    InferenceWrapper = new LLMInferenceWrapper();
    int rc = 0;
    {
        TForm1 form;
        form.show();
        rc = QApplication::exec();
        // Stop the worker while the form it hands off to still exists: pending hand-offs are
        // dropped and open reads give up, so this returns promptly even mid-reply.
        InferenceWrapper->Terminate();
        InferenceWrapper->wait();
        InferenceWrapper->SetHost(nullptr);
    }
    delete InferenceWrapper;
    InferenceWrapper = nullptr;
    return rc;
}
