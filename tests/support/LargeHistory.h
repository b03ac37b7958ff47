#pragma once

// A large conversation (900 entries with quotes, slashes and backslashes) and a 2,000-entry
// history list: what the kill-safety writer saves and what the history test expects back.

#include "worker/LLMInferenceWrapper.h"

inline void LargeHistory(LLMInferenceWrapper& w) {
    for (int i = 0; i < 900; ++i) {
        ChatMessage& e = w.Conversation[static_cast<size_t>(i)];
        e.role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
        e.content =
            QString::number(i) + u' ' + QString(1000, QChar(0x3042 + i % 80)) + QStringLiteral("\n\"/\\");
        e.view = i % 3 != 0;
    }
    w.MessageCount = 900;
    for (int i = 0; i < 2000; ++i) {
        HistoryEntry& e = w.HistoryList[static_cast<size_t>(i)];
        e.Date = QStringLiteral("2024/01/02 03:04");
        e.Number = QString(30, QChar(u'A' + i % 26));
        e.Title = QString::number(i) + QString(100, QChar(0x3044));
        e.HistoryJsonFileName = e.Number + QStringLiteral("_history.json");
    }
    w.HistoryCount = 2000;
}
