// The first-run model download: leaving the notices screen checks the model files, then either
// the download screen fetches the missing ones or the server start-up sequence is armed.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <utility>

#include "Pictures.h"
#include "TDownloadThread.h"
#include "TForm1.h"
#include "platform/DialogPresenter.h"
#include "worker/Files.h"
#include "worker/HistoryStore.h"
#include "worker/ModelLoader.h"

QStringList DownloadFileNames;
QStringList DownloadUrls;
int DownloadIndex = 0;
TDownloadThread* CurrentDownload = nullptr;

namespace {

const QString kModelFolder = QStringLiteral("backend/assets/models/");
const QString kModelList = QStringLiteral("assets/model.ini");
const QString kLogCategory = QStringLiteral("LLM");
const QColor kWhite(0xFF, 0xFF, 0xFF);

// Ends the current download: a running one is cancelled, the thread joined and freed.
void ReleaseCurrentDownload() {
    delete CurrentDownload;
    CurrentDownload = nullptr;
}

// Keeps the download screen's detail line current (bytes, speed, the last failure) between the
// controller's one-second ticks. A child of the form: when the form goes, a running download is
// cancelled and joined with it, so closing the application mid-download neither hangs nor
// leaves a thread running into shutdown.
class DownloadMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr int kRefreshMs = 500;
    static constexpr qint64 kSpeedWindowMs = 3000;

    DownloadMonitor(QLabel* detail, QObject* parent) : QObject(parent), detail_(detail) {
        setObjectName(QStringLiteral("DownloadMonitor"));
        timer_.setInterval(kRefreshMs);
        connect(&timer_, &QTimer::timeout, this, &DownloadMonitor::Refresh);
        clock_.start();
    }
    ~DownloadMonitor() override { ReleaseCurrentDownload(); }

    // A new attempt has started: its speed is measured afresh.
    void Watch() {
        samples_.clear();
        timer_.start();
        Refresh();
    }
    void Failed(const QString& reason) {
        if (CurrentDownload != nullptr) {  // where the failed attempt stopped
            received_ = CurrentDownload->BytesReceived();
            total_ = CurrentDownload->BytesTotal();
        }
        speed_ = -1;
        lastFailure_ = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
        Show();
    }
    void Succeeded() { lastFailure_.clear(); }
    void Stop() { timer_.stop(); }

private:
    void Refresh() {
        if (CurrentDownload == nullptr) return;
        const qint64 now = clock_.elapsed();
        received_ = CurrentDownload->BytesReceived();
        total_ = CurrentDownload->BytesTotal();
        // A server that ignored the resume restarts the count.
        if (!samples_.empty() && received_ < samples_.back().second) samples_.clear();
        samples_.emplace_back(now, received_);
        while (samples_.size() > 2 && now - samples_.front().first > kSpeedWindowMs) samples_.pop_front();
        speed_ = -1;
        const qint64 span = now - samples_.front().first;
        if (span >= kRefreshMs / 2) {
            speed_ =
                static_cast<double>(received_ - samples_.front().second) * 1000.0 / static_cast<double>(span);
        }
        Show();
    }
    void Show() { detail_->setText(DownloadDetailText(received_, total_, speed_, lastFailure_)); }

    QLabel* detail_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::deque<std::pair<qint64, qint64>> samples_;  // (ms, bytes) over the last few seconds
    qint64 received_ = 0;
    qint64 total_ = -1;
    double speed_ = -1;
    QString lastFailure_;
};

}  // namespace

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

    Label7 = MakeTextLabel(page, QStringLiteral("初回起動なので、いろいろ準備するからちょっとまってね"),
                           {200, 120, 577, 49}, 24, kWhite);
    Label8 = MakeTextLabel(page, QStringLiteral("ダウンロード内容"), {200, 177, 577, 49}, 24, kWhite);
    Label9 = MakeTextLabel(page, QStringLiteral("3B 言語モデル"), {376, 177, 577, 49}, 24, kWhite);
    // Label8's text runs past x 376 in most fonts; the file name starts a small gap after it.
    const int label8End = Label8->x() + Label8->fontMetrics().horizontalAdvance(Label8->text());
    Label9->setContentsMargins(std::max(0, label8End + 12 - Label9->x()), 0, 0, 0);
    Image12 = MakeImage(page, {336, 256, 265, 64}, Pictures::Logo);
    ProgressBar1 = new QProgressBar(page);
    ProgressBar1->setGeometry(200, 328, 537, 20);
    ProgressBar1->setOrientation(Qt::Horizontal);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    Label26 = MakeTextLabel(page, QStringLiteral("モデルをダウンロードしています。"), {336, 356, 473, 49}, 24,
                            kWhite);
    // The detail line sits under Label26, where the completion text appears once it is hidden.
    DownloadDetail =
        MakeLabel(page, QString(), {200, 403, 537, 40}, 14, kWhite, Qt::AlignHCenter | Qt::AlignTop);
    DownloadDetail->setWordWrap(true);
    Label10 = MakeTextLabel(page, QStringLiteral("完了したよ →をおしてね"), {288, 405, 409, 49}, 36, kWhite);
    Label10->setVisible(false);
    Image13 = MakeImage(page, {413, 472, 100, 89}, Pictures::ForwardArrow, true);
    Image13->setVisible(false);
    Image10 = MakeImage(page, {16, 16, 25, 25}, Pictures::CloseIcon, true);

    new DownloadMonitor(DownloadDetail, this);
    connect(&DownloadTimer, &QTimer::timeout, this, &TForm1::DownloadTimerTimer);
    connect(Image13, &ImageControl::clicked, this, &TForm1::Image13Click);
    connect(Image10, &ImageControl::clicked, this, &QWidget::close);
}

void TForm1::Image9Click() {
    const Result<QStringList> lines = Files::ReadTextListFile(kModelList);
    if (!lines) {
        // The lists keep their content and no screen change is requested.
        ShowNotice(Notice::Error(lines.Error()));
        return;
    }
    DownloadFileNames.clear();
    DownloadUrls.clear();
    bool missing = false;
    for (const QString& line : *lines) {
        const QStringList fields = Files::SplitCommaFields(line);
        if (fields.size() != 2) continue;
        // A name from the list becomes a path: it must stay inside the model folder.
        if (!Files::IsPlainFileName(fields[0])) {
            AddLog(kLogCategory, QStringLiteral("Model list line refused: not a plain file name: ") + line);
            continue;
        }
        DownloadFileNames << fields[0];
        DownloadUrls << fields[1];
        if (!QFileInfo(kModelFolder + fields[0]).isFile()) missing = true;
    }
    ProgressBar1->setRange(0, static_cast<int>(DownloadUrls.size()));
    if (missing) {
        Label10->setVisible(false);
        Image13->setVisible(false);
        DownloadTimer.Enable();
    } else {
        BackendProcessTimer.Enable();
    }
    RequestScreen(missing ? kDownload : kStarting);
}

void TForm1::DownloadTimerTimer() {
    DownloadTimer.Disable();
    auto* monitor =
        findChild<DownloadMonitor*>(QStringLiteral("DownloadMonitor"), Qt::FindDirectChildrenOnly);
    switch (DownloadTimer.Tag) {
        // Start the download of the current file (DownloadIndex), or, past the last one, finish.
        case kStartDownload: {
            // The 1-based number of the file being started; past the last file the bar is full.
            ProgressBar1->setValue(std::min(DownloadIndex + 1, ProgressBar1->maximum()));
            if (DownloadIndex >= DownloadUrls.size()) {
                AddLog(kLogCategory, QStringLiteral("Model Download FInished"));
                DownloadTimer.Tag = kDownloadsDone;
                break;
            }
            ReleaseCurrentDownload();  // never two downloads at once
            const QString& name = DownloadFileNames[DownloadIndex];
            AddLog(kLogCategory, QStringLiteral("Start Model Download sequence"));
            AddLog(kLogCategory, QStringLiteral("DownloadTarget ") + name);
            Label9->setText(name);
            CurrentDownload = new TDownloadThread(DownloadUrls[DownloadIndex], kModelFolder + name);
            CurrentDownload->Status.store(TDownloadThread::kRunning);
            CurrentDownload->start();
            if (monitor != nullptr) monitor->Watch();
            DownloadTimer.Tag = kAwaitDownload;
            break;
        }
        // A download runs: a failed one starts again; once its file is present, the next file.
        case kAwaitDownload: {
            if (CurrentDownload == nullptr) {  // nothing to wait for: start the entry again
                DownloadTimer.Tag = kStartDownload;
                break;
            }
            const int status = CurrentDownload->Status.load(std::memory_order_acquire);
            if (status == TDownloadThread::kFailed) {
                AddLog(kLogCategory, QStringLiteral("Download Error. Retry."));
                if (monitor != nullptr) monitor->Failed(CurrentDownload->LastError());
                ReleaseCurrentDownload();
                DownloadTimer.Tag = kStartDownload;
            } else if (status == TDownloadThread::kFinished) {
                AddLog(kLogCategory, QStringLiteral("Download OK"));
                if (QFileInfo(kModelFolder + DownloadFileNames[DownloadIndex]).isFile()) {
                    AddLog(kLogCategory, QStringLiteral("File Exists"));
                    ReleaseCurrentDownload();
                    if (monitor != nullptr) monitor->Succeeded();
                    DownloadTimer.Tag = kStartDownload;
                    ++DownloadIndex;
                }
            }
            break;
        }
        // Every file is present: the completion is shown and the timer stays off.
        case kDownloadsDone:
            if (monitor != nullptr) monitor->Stop();
            DownloadDetail->setVisible(false);
            Label10->setVisible(true);
            Image13->setVisible(true);
            return;  // done: the timer stays off
        default:
            break;
    }
    DownloadTimer.Enable();
}

void TForm1::Image13Click() {
    BackendProcessTimer.Enable();
    RequestScreen(kStarting);
}

#include "TForm1Download.moc"
