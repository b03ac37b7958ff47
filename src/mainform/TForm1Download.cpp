// Leaving the notices screen: check the model files, then either the download or the server
// start-up sequence.
#include <QFileInfo>

#include "TForm1.h"
#include "worker/HistoryStore.h"
#include "worker/ModelLoader.h"
#include "worker/TextList.h"

QStringList DownloadFileNames;
QStringList DownloadUrls;
int DownloadIndex = 0;

namespace {
const QString kModelFolder = QStringLiteral("backend/assets/models/");
}

void TForm1::Image9Click() {
    TabMovingTimer.Tag = kDownload;
    QStringList lines;
    ReadTextListFile(QStringLiteral("assets/model.ini"), lines);
    DownloadFileNames.clear();
    DownloadUrls.clear();
    bool missing = false;
    for (const QString& line : lines) {
        const QStringList fields = ModelLoader::SplitRoleFields(line);
        if (fields.size() != 2) continue;
        // A name from the list becomes a path: it must stay inside the model folder.
        if (!HistoryStore::IsPlainFileName(fields[0])) {
            AddLog(QStringLiteral("LLM"), QStringLiteral("Model list line refused: not a plain file name: ") + line);
            continue;
        }
        DownloadFileNames << fields[0];
        DownloadUrls << fields[1];
        if (!QFileInfo(kModelFolder + fields[0]).isFile()) missing = true;
    }
    if (missing) {
        DownloadTimer.Enable();
    } else {
        TabMovingTimer.Tag = kStarting;
        BackendProcessTimer.Enable();
    }
    TabMovingTimer.Enable();
}
