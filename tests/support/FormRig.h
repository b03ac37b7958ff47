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
