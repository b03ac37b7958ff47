#include "LLMInferenceWrapper.h"
#include "ModelLoader.h"

bool LLMInferenceWrapper::load_model(const QStringList& roleLines) {
    Q_UNUSED(roleLines);
    return false;
}
