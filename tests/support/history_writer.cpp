// A child program for the history tests. In its working folder it writes a large conversation
// index and a large conversation file through the worker's history save code, over and over,
// printing "saved" after each pair, until it is killed. The tests kill it at chosen moments and
// check that what is left on disk is always whole. The content must match LargeHistory() in
// tst_history.cpp.
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include "support/LargeHistory.h"
#include "worker/LLMInferenceWrapper.h"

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
