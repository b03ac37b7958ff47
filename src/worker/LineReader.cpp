/*
 * Hands out socket text one line per call, trying buffered data first, then the reasons to give
 * up, then a short wait.
 */
#include "LineReader.h"

#include <QAbstractSocket>

#include <algorithm>

LineReader::LineReader(QAbstractSocket& socket, int timeoutMs, std::function<bool()> stopRequested)
    : socket_(socket), timeoutMs_(timeoutMs), stopRequested_(std::move(stopRequested)) {
    sinceLastLine_.start();
}

LineReader::Status LineReader::ReadLine(QString& line) {
    line.clear();
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (socket_.canReadLine()) {
            QByteArray raw = socket_.readLine();
            raw.chop(1);  // the LF
            if (raw.endsWith('\r')) raw.chop(1);
            if (raw.size() > kMaxLineBytes) return Status::Failed;
            line = QString::fromUtf8(raw);
            sinceLastLine_.restart();
            return Status::Line;
        }
        // No LF within the longest allowed line: the line is too long.
        if (socket_.bytesAvailable() > kMaxLineBytes + 1) return Status::Failed;
        // Checked after the buffer, so whole lines received before the peer closed are still
        // delivered one by one; an unfinished rest yields Failed.
        if (socket_.state() != QAbstractSocket::ConnectedState) return Status::Failed;
        if (stopRequested_ && stopRequested_()) return Status::Failed;
        // On a time-out the bytes of a partial line stay in the socket, and the next call can
        // still complete that line.
        const qint64 left = timeoutMs_ - waited.elapsed();
        if (left <= 0) return Status::Timeout;
        socket_.waitForReadyRead(static_cast<int>(std::min<qint64>(left, kWaitSliceMs)));
    }
}

bool LineReader::ClosedAndDrained() const {
    return socket_.state() != QAbstractSocket::ConnectedState && socket_.bytesAvailable() == 0;
}
