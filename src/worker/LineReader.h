#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>

class QAbstractSocket;

// Reads a blocking socket line by line, without an event loop: a line ends at LF, a CR right
// before the LF is dropped, the bytes are decoded as UTF-8. A line longer than kMaxLineBytes
// is a read error. A read that sees no complete line within the time-out yields Timeout (the
// caller treats it as an empty line). Waiting is done in short slices so that a stop request
// is noticed quickly.
class LineReader {
public:
    static constexpr qsizetype kMaxLineBytes = 16384;
    // The longest single wait of every blocking socket call of the worker, so that a stop
    // request is noticed within this time.
    static constexpr int kWaitSliceMs = 50;

    enum class Status { Line, Timeout, Failed };

    LineReader(QAbstractSocket& socket, int timeoutMs, std::function<bool()> stopRequested = {});

    Status ReadLine(QString& line);

    // The peer closed the connection and every received byte has been read.
    bool ClosedAndDrained() const;

    // Milliseconds since the last complete line arrived (or since the reader was made).
    qint64 MsSinceLastLine() const { return sinceLastLine_.elapsed(); }

private:
    QAbstractSocket& socket_;
    int timeoutMs_;
    std::function<bool()> stopRequested_;
    QElapsedTimer sinceLastLine_;
};
