/*
 * Keeps the worker's callbacks in lists and a counter, so a test can check them without a window.
 * Animation switches and history fills share `events`, which preserves their order relative to
 * each other.
 */
#pragma once

#include <QList>
#include <QPair>
#include <QStringList>

#include <functional>

#include "worker/WorkerHost.h"

// Records what the worker hands to the window.
class RecordingHost : public WorkerHost {
public:
    void SetCharacterAnimation(bool running) override {
        events << (running ? QStringLiteral("animation on") : QStringLiteral("animation off"));
    }
    void ArmVoiceTimer() override { ++voiceArmed; }
    void ReplyComplete() override {
        // The callback is optional: calling an empty std::function would throw.
        if (onReplyComplete) onReplyComplete();
    }
    void AddLog(const QString& category, const QString& text) override {
        // Both lists grow together, so logs[i] belongs to categories[i].
        logs << text;
        categories << category;
    }
    void FillHistoryList() override { events << QStringLiteral("fill history"); }
    void MessageRefused(const QString& reason) override { refusals << reason; }
    void TurnFailed(const QString& hint) override { failures << hint; }
    // Goes into the same list as TurnFailed, so only the hint text tells the two apart.
    void SavingFailed(const QString& hint) override { failures << hint; }
    void HistoryRebuildProgress(int done, int total) override { progress << qMakePair(done, total); }

    QStringList events;
    QStringList logs;
    QStringList categories;
    QStringList refusals;
    QStringList failures;
    QList<QPair<int, int>> progress;  // of a rebuild of the index off the GUI thread
    int voiceArmed = 0;
    std::function<void()> onReplyComplete;
};
