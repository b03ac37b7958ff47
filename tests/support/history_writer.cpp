// A child program for the history tests. In its working folder it writes a large conversation
// index and a large conversation file through the worker's history save code, over and over,
// printing "saved" after each pair, until it is killed. The tests kill it at chosen moments and
// check that what is left on disk is always whole. The content must match LargeHistory() in
// tst_history.cpp.
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include "worker/LLMInferenceWrapper.h"

namespace {

void LargeHistory(LLMInferenceWrapper& w) {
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString state = QStringLiteral("kill.state");
    auto w = std::make_unique<LLMInferenceWrapper>(QStringLiteral("127.0.0.1"), 1);
    LargeHistory(*w);
    for (;;) {
        w->WriteHistoryList(state);
        w->SaveHistory(state, w->HistoryList[0].HistoryJsonFileName);
        std::fputs("saved\n", stdout);
        std::fflush(stdout);
    }
}
