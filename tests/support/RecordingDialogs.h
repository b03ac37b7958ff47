#pragma once

#include <QStringList>

#include "platform/DialogPresenter.h"

// Records every box instead of showing it; answers questions with `answer`. Installs itself
// for its lifetime.
class RecordingDialogs : public Platform::DialogPresenter {
public:
    RecordingDialogs() { Platform::SetDialogs(this); }
    ~RecordingDialogs() override { Platform::SetDialogs(nullptr); }
    void ShowMessage(const QString& title, const QString& text, Platform::DialogIcon) override {
        messages << title + u'|' + text;
    }
    bool AskYesNo(const QString& title, const QString& text) override {
        questions << title + u'|' + text;
        return answer;
    }
    QString SaveFileName(const QString& title, const QString& filterName, const QString& pattern) override {
        saveDialogs << title + u'|' + filterName + u'|' + pattern;
        return saveAnswer;
    }
    QStringList messages;
    QStringList saveDialogs;
    QString saveAnswer;  // the path "chosen"; empty: cancelled
    QStringList questions;
    bool answer = false;
};
