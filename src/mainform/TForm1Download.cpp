// Leaving the notices screen: check the model files, then either the download or the server
// start-up sequence.
#include <QFileInfo>

#include "Pictures.h"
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

void TForm1::BuildDownloadScreen() {
    QWidget* page = TabItem[kDownload];
    Rectangle4 =
        MakeBackground(page, {QColor(0xFF430A6B), QColor(0xFF3CA9C6), {0, 0.8501}, {1, 0.1499}, 0.0031, 1},
                       {kDesignWidth, kDesignHeight});
    Rectangle4->AnimateFillTo({QColor(0xFF010EBE), QColor(0xFF6F07A5), {1, 0.5882}, {0, 0.4118}}, 5000);
    Rectangle4->setCursor(Qt::WaitCursor);
    Image11 = MakeImage(page, {24, 24, 33, 25}, Pictures::BackArrow, true);
    Image11->setVisible(false);
    connect(Image11, &ImageControl::clicked, this, &TForm1::Image8Click);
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
            AddLog(QStringLiteral("LLM"),
                   QStringLiteral("Model list line refused: not a plain file name: ") + line);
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
