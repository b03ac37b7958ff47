#pragma once

// The chat screen driven as a person drives it, with a running worker talking to a stand-in
// server: shared by the tests of real input.
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QtTest>

#include "support/FormRig.h"

// Types Japanese text into the focused input box as an input method commits it.
inline void Commit(QWidget* box, const QString& text) {
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(box, &commit);
}

inline void ShowOn(TForm1& f, int screen) {
    f.TabControl1->setCurrentIndex(screen);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
}

// A chat screen with a running worker talking to a stand-in, the first role's files in
// `r.state`, ready for a message typed into the input box.
struct ChatSession {
    explicit ChatSession(const QStringList& server) : standIn({}, server), rig(standIn.port) {
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
        InferenceWrapper->CurrentHistoryLimit = -1;
        f.FirstTimeTimerTimer();  // starts the worker
        ShowOn(f, TForm1::kChat);
    }
    // Types `text` into the input box and presses Enter, as a person sends a message.
    void Send(const QString& text) {
        TForm1& f = *rig.form;
        ClickAt(f.Memo1);
        f.Memo1->clear();
        Commit(f.Memo1, text);
        QTest::keyClick(f.windowHandle(), Qt::Key_Return);
    }
    QString SavedFile() const {
        return rig.dir.filePath(QStringLiteral("assets/chathistory/r.state/")) +
               InferenceWrapper->CurrentHistoryFile;
    }
    StandIn standIn;
    FormRig rig;
};
