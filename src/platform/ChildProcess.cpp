#include "ChildProcess.h"

namespace Platform {
std::unique_ptr<ChildProcess> StartHiddenProcess(const QString&, const QString&) { return nullptr; }
}  // namespace Platform
