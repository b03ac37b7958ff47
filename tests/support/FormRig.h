#pragma once

// Shared fixtures for tests of the main form: a form in a working folder of its own with a
// worker that is never started, and the stand-in server on an ephemeral port.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <memory>

#include "mainform/TForm1.h"
#include "support/RecordingDialogs.h"
#include "support/StandInLauncher.h"
#include "worker/LLMInferenceWrapper.h"

// Presses and releases `button` at `control`'s centre (or at `at` inside it), through the
// window, as a person's click arrives.
inline void ClickAt(QWidget* control, std::optional<QPoint> at = std::nullopt,
                    Qt::MouseButton button = Qt::LeftButton) {
    QWidget* window = control->window();
    const QPoint inWindow = control->mapTo(window, at.value_or(control->rect().center()));
    QTest::mouseClick(window->windowHandle(), button, {}, inWindow);
}

// Puts `entries` into the worker's buffer as the conversation (every entry shown, the rest of
// the buffer emptied), as a turn or a loaded history would.
inline void SetConversation(const QList<ChatLayout::ShownEntry>& entries) {
    LLMInferenceWrapper& w = *InferenceWrapper;
    for (size_t i = 0; i < w.Conversation.size(); ++i) {
        ChatMessage& e = w.Conversation[i];
        e = ChatMessage();
        if (i >= static_cast<size_t>(entries.size())) continue;
        e.role =
            entries[static_cast<qsizetype>(i)].user ? QStringLiteral("user") : QStringLiteral("assistant");
        e.content = entries[static_cast<qsizetype>(i)].content;
        e.view = true;
    }
    w.MessageCount = static_cast<int>(entries.size());
    ++w.ConversationVersion;
}

// `n` exchanges "u1", "a1", ... "u<n>", "a<n>".
inline QList<ChatLayout::ShownEntry> Exchanges(int n) {
    QList<ChatLayout::ShownEntry> entries;
    for (int i = 1; i <= n; ++i) {
        entries.append({true, QStringLiteral("u%1").arg(i)});
        entries.append({false, QStringLiteral("a%1").arg(i)});
    }
    return entries;
}

// The bubble the last layout pass used for the `newest`-th newest shown message of one role;
// null pointers when it showed fewer.
inline ChatBubble ShownBubble(const TForm1& f, bool user, int newest = 0) {
    const QList<ChatBubble> shown = f.Chat->Shown(user);
    return newest < shown.size() ? shown[newest] : ChatBubble();
}

// The text of that bubble, or nothing.
inline QString ShownText(const TForm1& f, bool user, int newest = 0) {
    const ChatBubble b = ShownBubble(f, user, newest);
    return b.Memo != nullptr ? b.Memo->Text() : QString();
}

// The bubbles of both pools that are visible in the chat area (whether or not inside its
// rectangle).
inline QList<ChatBubble> VisibleBubbles(const TForm1& f) {
    QList<ChatBubble> out;
    for (bool user : {true, false})
        for (const ChatBubble& b : f.Chat->Pool(user))
            if (b.Rect->isVisibleTo(f.Rectangle10)) out << b;
    return out;
}

// A form in a working folder of its own, with a worker that is never started.
struct FormRig {
    explicit FormRig(quint16 serverPort = 1) {
        previousDir = QDir::currentPath();
        InferenceWrapper = new LLMInferenceWrapper(QStringLiteral("127.0.0.1"), serverPort);
    }
    void Create() { form = std::make_unique<TForm1>(dir.path()); }
    ~FormRig() {
        form.reset();
        delete InferenceWrapper;
        InferenceWrapper = nullptr;
        QDir::setCurrent(previousDir);
    }
    void Write(const QString& name, const QByteArray& bytes) {
        QDir(dir.path()).mkpath(QFileInfo(name).path());
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString LogFile() {
        QFile f(dir.filePath(QStringLiteral("log.txt")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll());
    }
    int CurrentPage() const { return form->TabControl1->currentIndex(); }
    QPropertyAnimation* LastFade() const {
        const auto fades = form->TabControl1->findChildren<QPropertyAnimation*>();
        return fades.isEmpty() ? nullptr : fades.last();
    }

    QTemporaryDir dir;
    QString previousDir;
    RecordingDialogs dialogs;
    std::unique_ptr<TForm1> form;
};

// The stand-in server on an ephemeral port, with a model folder holding the named files.
struct StandIn {
    explicit StandIn(const QStringList& modelFiles, const QStringList& extraArgs = {}) {
        QDir(dir.path()).mkpath(QStringLiteral("assets/models"));
        for (const QString& name : modelFiles) {
            QFile f(dir.filePath(QStringLiteral("assets/models/") + name));
            if (f.open(QIODevice::WriteOnly)) f.write("stand-in");
        }
        port = LaunchStandIn(process, extraArgs, dir.path());
    }
    ~StandIn() {
        process.kill();
        process.waitForFinished();
    }
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
};
