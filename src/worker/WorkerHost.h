#pragma once

#include <QString>

// What the worker needs from the window. The main form implements it; tests use a recording
// stand-in. Every call arrives on the GUI thread, inside a hand-off, while the worker waits.
class WorkerHost {
public:
    virtual ~WorkerHost() = default;

    // Turns the talking-character animation on at the start of a turn and off at its end.
    virtual void SetCharacterAnimation(bool running) = 0;
    // A reply piece arrived: arm the voice timer.
    virtual void ArmVoiceTimer() = 0;
    // One debug-log entry.
    virtual void AddLog(const QString& category, const QString& text) = 0;
    // The history list changed: refill the history list box.
    virtual void FillHistoryList() = 0;
    // A message was not taken (for example the conversation buffer is full); tell the user.
    virtual void MessageRefused(const QString& reason) = 0;
    // A turn brought no complete reply: `hint` tells the user why, in plain Japanese.
    virtual void TurnFailed(const QString& hint) { (void)hint; }
};
