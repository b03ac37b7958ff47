#include "LLMInferenceWrapper.h"

void LLMInferenceWrapper::StartNewHistory(const QString& stateFile, const QString& prompt) {
    Q_UNUSED(stateFile);
    Q_UNUSED(prompt);
}

void LLMInferenceWrapper::SaveHistory(const QString& stateFile, const QString& historyFile) {
    Q_UNUSED(stateFile);
    Q_UNUSED(historyFile);
}
