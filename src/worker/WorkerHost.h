#pragma once

#include <QString>
#include <QStringList>

#include "Result.h"

// Something the user is told in a box: a saved chat that cannot be read or written, a server
// program that cannot be started or stopped, a model listing that is no JSON.
struct Notice {
    enum class Kind { Information, Error };
    Kind kind = Kind::Information;
    QString text;
    QString title;  // empty: the application's name

    // How a failure of a file or a list is told: "An error occurred: " and the description.
    static QString ErrorText(const QString& description);
    // That text as an error box.
    static Notice Error(const QString& description) { return {Kind::Error, ErrorText(description), {}}; }
};

// What one operation has to tell the user: each distinct text once, in the order found.
class Notices {
public:
    Notices() = default;
    explicit Notices(const Result<>& result) { Add(result); }
    void Add(const QString& text);
    void Add(const Result<>& result) {
        if (!result) Add(result.Error());
    }
    const QStringList& Texts() const { return texts_; }

private:
    QStringList texts_;
};

// What the worker needs from the window. The main form implements it; tests use a recording
// stand-in. Every call arrives on the GUI thread, inside a hand-off, while the worker waits.
class WorkerHost {
public:
    virtual ~WorkerHost() = default;

    // Turns the talking-character animation on at the start of a turn and off at its end.
    virtual void SetCharacterAnimation(bool running) = 0;
    // A reply piece arrived: arm the voice timer.
    virtual void ArmVoiceTimer() = 0;
    // The reply is complete in the buffer. Called before the turn logs it and writes its files
    // (a flush to disk), so a view can show the reply's last piece first.
    virtual void ReplyComplete() {}
    // One debug-log entry.
    virtual void AddLog(const QString& category, const QString& text) = 0;
    // The history list changed: refill the history list box.
    virtual void FillHistoryList() = 0;
    // A message was not taken (for example the conversation buffer is full); tell the user.
    virtual void MessageRefused(const QString& reason) = 0;
    // A turn brought no complete reply: `hint` tells the user why, in plain Japanese.
    virtual void TurnFailed(const QString& hint) { (void)hint; }
    // The conversation or the index could not be saved at a turn's end: `hint` says so.
    virtual void SavingFailed(const QString& hint) { (void)hint; }
    // The index is being rebuilt from `total` conversation files off the GUI thread, `done` of
    // them read; FillHistoryList follows when the list is complete.
    virtual void HistoryRebuildProgress(int done, int total) {
        (void)done;
        (void)total;
    }
    // Tells the user something. The default is a modal box through Platform::Dialogs(), which
    // is how the main form shows them too; a host may show them its own way.
    virtual void ShowNotice(const Notice& notice);
};

// The host of a worker that has no window: nothing is shown but the notices, which go to
// Platform::Dialogs() as boxes.
class NoWindowHost : public WorkerHost {
public:
    void SetCharacterAnimation(bool) override {}
    void ArmVoiceTimer() override {}
    void AddLog(const QString&, const QString&) override {}
    void FillHistoryList() override {}
    void MessageRefused(const QString&) override {}
};
