#include "LLMInferenceWrapper.h"

void LLMInferenceWrapper::StartServer() {}
void LLMInferenceWrapper::StopServer() {}
