// The first-run model download: the download thread against a scripted local HTTP server, and
// the download controller driven through the real form's handlers.
#include <QDirIterator>
#include <QMutex>
#include <QProgressBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <memory>

#include "mainform/TDownloadThread.h"
#include "mainform/TLogger.h"
#include "support/FormRig.h"

namespace {

// One scripted answer of the test server.
struct Answer {
    // Respond switches on the kind to build the status line and choose the body. kServe is the one
    // kind that weighs If-Range; kRangeAnyway and kShortRange use the asked start without it, and
    // the others look at neither header.
    enum Kind {
        kServe,        // the body; a Range request gets 206 with the rest of it unless its If-Range names
                       // another version (then 200 with the whole body)
        kRangeAnyway,  // as kServe, but a Range request gets 206 whatever its If-Range says
        kIgnoreRange,  // the whole body with 200, whatever was asked
        kWrongRange,   // 206 with the whole body labelled as starting at byte 0
        kShortRange,   // 206 with the asked range up to byte `cut` only
        kStatus,       // `status` with `body` (an error page)
        kCloseEarly,   // 200 announcing the whole body, then the connection closes after `cut` bytes
        kStall,        // 200 announcing the whole body, `cut` bytes, then silence
        kRedirect,     // 302 to `location`
    };
    // The defaults let an Answer be built without arguments, which Qt's meta type system needs for
    // the test data columns.
    Kind kind = kServe;
    QByteArray body;
    // Read by kStatus alone; the other kinds have their status written out in Respond.
    int status = 200;
    // An offset into the whole body. For kShortRange it is the end of the range, exclusive: asked
    // from 1000 with cut 100000, bytes 1000 to 99999 go out. For kCloseEarly and kStall it is the
    // number of leading bytes sent.
    qint64 cut = 0;
    // Left empty, the 302 goes out without a Location header.
    QByteArray location;
    // The version's validators, sent with the answer when set.
    QByteArray etag;
    QByteArray lastModified;
};

}  // namespace

// The macro specializes a Qt template and so has to stand at global scope, which is why the
// unnamed namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(QList<Answer>)

namespace {

// Each of these builders fills Answer by position, so a member added to or moved within Answer
// must be followed in each of them. The validators stay empty here and are added by Versioned.
Answer Serve(const QByteArray& body) {
    return {Answer::kServe, body, 200, 0, {}, {}, {}};
}
Answer RangeAnyway(const QByteArray& body) {
    return {Answer::kRangeAnyway, body, 200, 0, {}, {}, {}};
}
Answer IgnoreRange(const QByteArray& body) {
    return {Answer::kIgnoreRange, body, 200, 0, {}, {}, {}};
}
Answer WrongRange(const QByteArray& body) {
    return {Answer::kWrongRange, body, 200, 0, {}, {}, {}};
}
Answer ShortRange(const QByteArray& body, qint64 cut) {
    return {Answer::kShortRange, body, 200, cut, {}, {}, {}};
}
Answer Status(int status, const QByteArray& page) {
    return {Answer::kStatus, page, status, 0, {}, {}, {}};
}
Answer CloseEarly(const QByteArray& body, qint64 cut) {
    return {Answer::kCloseEarly, body, 200, cut, {}, {}, {}};
}
Answer Stall(const QByteArray& body, qint64 cut) {
    return {Answer::kStall, body, 200, cut, {}, {}, {}};
}
Answer Redirect(const QByteArray& location) {
    return {Answer::kRedirect, {}, 302, 0, location, {}, {}};
}
// `a` with the validators of the version it serves.
Answer Versioned(Answer a, const QByteArray& etag, const QByteArray& lastModified = {}) {
    // `a` is a copy, so the caller's Answer stays as it was. Both validators are overwritten:
    // leaving out the date clears any date set before.
    a.etag = etag;
    a.lastModified = lastModified;
    return a;
}

// Whether an If-Range value names the version `a` serves, as a server decides it: a strong
// entity tag or the Last-Modified date, compared exactly; a weak tag never matches.
bool NamesVersion(const QByteArray& ifRange, const Answer& a) {
    // A strong tag begins with a quote and is compared whole: "v1" asked of an answer tagged "v2"
    // is false, and so is "v1" against W/"v1". Anything else is taken as a date unless it begins
    // with W/, and an answer without a date matches none.
    if (ifRange.startsWith('"')) return ifRange == a.etag;
    return !ifRange.startsWith("W/") && !a.lastModified.isEmpty() && ifRange == a.lastModified;
}

// Repeatable test content: the same size and seed give the same bytes, so a data function and its
// test can each build the body. From seed 'a' the first bytes are 'a' and 'h' (+7). The i / 251
// term shifts the 61-byte cycle by one every 251 bytes, so a piece joined at a wrong offset shows
// in a comparison. Two seeds such as 'a' and 'k' differ at each position.
QByteArray Pattern(int size, char seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return out;
}

// Lives on the server's thread: answers each request with the next scripted answer for its path
// (the last one repeats) and records the request and the status it got.
class ServerCore : public QObject {
public:
    // Has to run on the server's thread, because the QTcpServer and its sockets belong to the
    // thread that creates them; ScriptServer calls it there. Port 0 asks the system for a free
    // port. The result is 0 when listening fails, which the tests check through Port().
    quint16 Listen() {
        server_ = new QTcpServer(this);
        connect(server_, &QTcpServer::newConnection, this, [this] {
            // Several connections may be waiting by the time the slot runs, so it takes them until
            // none is left.
            while (QTcpSocket* s = server_->nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { OnData(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return server_->listen(QHostAddress::LocalHost, 0) ? server_->serverPort() : 0;
    }

    // Guards script, requests and answered, which the test's thread reads or sets while the
    // server's thread answers.
    QMutex mutex;
    // The answers still to give, by request path; OnData takes from the front.
    QHash<QString, QList<Answer>> script;
    QStringList requests;  // "<path> <Range header or ->[ <If-Range header>]"
    // Runs parallel to requests: OnData appends to both under one hold of the lock.
    QList<int> answered;   // the status of each answer

private:
    // Gathers the bytes of one connection until the blank line that ends the headers, since a
    // request may arrive in several pieces. A request body is not read, which is enough for the
    // plain fetches made here.
    void OnData(QTcpSocket* s) {
        QByteArray& pending = pending_[s];
        pending += s->readAll();
        const qsizetype end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        // Splitting at the line feed leaves a carriage return on each line, which the trimmed()
        // calls below take off.
        const QList<QByteArray> lines = pending.left(end).split('\n');
        pending.clear();
        // value() gives an empty array when a piece is absent, so a malformed request line ends as
        // an empty path and gets the 404 for a path without a script.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QString path = QString::fromLatin1(requestLine.value(1));
        QByteArray range, ifRange;
        for (const QByteArray& line : lines) {
            // Header names are matched in any case, as HTTP requires. The numbers 6 and 9 are the
            // lengths of "range:" and "if-range:"; an If-Range line does not start with "range:",
            // so the two tests do not mix.
            if (line.toLower().startsWith("range:")) range = line.mid(6).trimmed();
            if (line.toLower().startsWith("if-range:")) ifRange = line.mid(9).trimmed();
        }
        QMutexLocker lock(&mutex);
        // Gives for example `/f -` for a plain fetch and `/f bytes=70000- "v1"` for a resume; the
        // test tables compare with these strings.
        requests << path + u' ' + (range.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(range)) +
                        (ifRange.isEmpty() ? QString() : u' ' + QString::fromLatin1(ifRange));
        QList<Answer>& queue = script[path];
        // An answer is used up only while another follows it, so a request that the network layer
        // sends again still finds the last one.
        const Answer answer = queue.isEmpty()    ? Status(404, "no script")
                              : queue.size() > 1 ? queue.takeFirst()
                                                 : queue.first();
        // The lock is still held while Respond writes, so a test sees a request and its status
        // together. The price is that Requests(), Answered() and Script() may wait as long as
        // Respond does, including its wait for written bytes.
        answered << Respond(s, answer, range, ifRange);
    }

    // Returns the status sent.
    static int Respond(QTcpSocket* s, const Answer& a, const QByteArray& range, const QByteArray& ifRange) {
        const qint64 size = a.body.size();
        QByteArray head;
        QByteArray body = a.body;
        // -1 stands for "no range to honour" and leads to the whole body with 200 for the serving
        // kinds.
        qint64 from = -1;
        // Understands just the open-ended form: "bytes=1000-" gives 1000, while "bytes=0-99" does
        // not end in a dash and counts as no range.
        if (range.startsWith("bytes=") && range.endsWith('-')) from = range.mid(6).chopped(1).toLongLong();
        // A version that no longer matches turns the resume into a full answer. kRangeAnyway is
        // left out on purpose: it has to send a 206 of the wrong version for the client to notice.
        if (a.kind == Answer::kServe && !ifRange.isEmpty() && !NamesVersion(ifRange, a)) from = -1;
        switch (a.kind) {
            case Answer::kServe:
            case Answer::kRangeAnyway:
                if (from >= size) {
                    head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                           QByteArray::number(size) + "\r\n";
                    body.clear();
                } else if (from >= 0) {
                    // The last byte in Content-Range is inclusive, hence size - 1. From 123457 of
                    // 300000 the header reads "bytes 123457-299999/300000" and 176543 bytes
                    // follow.
                    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                           QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/' +
                           QByteArray::number(size) + "\r\n";
                    body = a.body.mid(from);
                } else {
                    head = "HTTP/1.1 200 OK\r\n";
                }
                break;
            case Answer::kIgnoreRange:
            case Answer::kCloseEarly:
            case Answer::kStall:
                // The body stays whole here, so Content-Length announces all of it even for the
                // two kinds that send just a beginning.
                head = "HTTP/1.1 200 OK\r\n";
                break;
            case Answer::kShortRange:
                // Needs a Range request, since `from` is -1 without one. The length sent matches
                // the range, so the transfer itself ends normally; that the file is incomplete
                // shows only in the total after the slash, as in "bytes 1000-99999/300000".
                head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) +
                       '-' + QByteArray::number(a.cut - 1) + '/' + QByteArray::number(size) + "\r\n";
                body = a.body.mid(from, a.cut - from);
                break;
            case Answer::kWrongRange:
                // Header and body agree with each other here; what does not fit is the start, 0
                // where the client asked for a later byte.
                head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                       QByteArray::number(size - 1) + '/' + QByteArray::number(size) + "\r\n";
                break;
            case Answer::kStatus:
                head = "HTTP/1.1 " + QByteArray::number(a.status) + " Scripted\r\n";
                break;
            case Answer::kRedirect:
                head = "HTTP/1.1 302 Found\r\n";
                if (!a.location.isEmpty()) head += "Location: " + a.location + "\r\n";
                body.clear();
                break;
        }
        // The validators go out with every kind, error pages and redirects included, when the
        // script sets them.
        if (!a.etag.isEmpty()) head += "ETag: " + a.etag + "\r\n";
        if (!a.lastModified.isEmpty()) head += "Last-Modified: " + a.lastModified + "\r\n";
        // Taken from `body` after the switch, because the cases above may have shortened or
        // emptied it.
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        s->write(head);
        // These two break the promise of Content-Length: with 300000 announced and cut 70000, the
        // client is left 230000 bytes short.
        if (a.kind == Answer::kCloseEarly || a.kind == Answer::kStall) {
            s->write(body.left(a.cut));
            s->waitForBytesWritten(5000);
            // Returning before disconnectFromHost keeps the connection open and silent, which is
            // what the stall limit and the closing test need.
            if (a.kind == Answer::kStall) return 200;  // held open until the server goes
        } else {
            s->write(body);
        }
        // Qt sends what is still buffered before it closes, so the body written above is not cut
        // off.
        s->disconnectFromHost();
        // "HTTP/1.1 " is nine characters long, so the next three are the status. Each head built
        // above starts that way.
        return head.mid(9, 3).toInt();
    }

    QTcpServer* server_ = nullptr;
    // What each connection has sent so far. Touched on the server's thread alone, so it needs no
    // lock.
    QHash<QTcpSocket*, QByteArray> pending_;
};

// A scripted HTTP server on 127.0.0.1, on a thread of its own.
class ScriptServer {
public:
    // The core has no parent, since Qt does not move an object with a parent to another thread.
    // The thread must be running before the blocking call, which waits for its event loop; once it
    // returns, port_ is set and the test may use Url().
    ScriptServer() {
        core_ = new ServerCore;
        core_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            core_, [this] { port_ = core_->Listen(); }, Qt::BlockingQueuedConnection);
    }
    // The core is deleted on its own thread, while the event loop still runs to take the call; its
    // server and sockets go with it, which also ends any stalled connection. Quitting the thread
    // first would leave the blocking call waiting for ever.
    ~ScriptServer() {
        QMetaObject::invokeMethod(
            core_, [this] { delete core_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 Port() const { return port_; }
    // `path` starts with a slash, the same string Script() takes as its key.
    QString Url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }
    // Replaces whatever answers the path still had. The record of requests goes on, so a test that
    // scripts a path again has to note where its own requests begin.
    void Script(const QString& path, const QList<Answer>& answers) {
        QMutexLocker lock(&core_->mutex);
        core_->script[path] = answers;
    }
    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on answering.
    QStringList Requests() {
        QMutexLocker lock(&core_->mutex);
        return core_->requests;
    }
    QList<int> Answered() {
        QMutexLocker lock(&core_->mutex);
        return core_->answered;
    }

private:
    QThread thread_;
    ServerCore* core_ = nullptr;
    quint16 port_ = 0;
};

// A missing file and an empty one both give an empty array; where the difference matters the tests
// check existence as well.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Relative to the rig's folder, with the final slash because file names are appended directly.
const QString kModels = QStringLiteral("backend/assets/models/");

const QByteArray kDate1("Mon, 01 Jan 2024 00:00:00 GMT");
const QByteArray kDate2("Tue, 02 Jan 2024 00:00:00 GMT");

// One download attempt of a resume test: the server's answer, the request it saw, the status it
// answered, and afterwards the validator file (null: none) and the part's size (-1: none).
struct Step {
    // The only answer scripted during this attempt, so a request sent again gets the same one.
    Answer answer;
    QString request;
    int answered = 0;
    // Null and empty differ here: the test takes null, written {} in the table, to mean that the
    // file must not exist.
    QByteArray validator;
    qint64 part = -1;
};

// The download lines of the log, in order.
QStringList DownloadLog() {
    // Matched exactly, capitals included, as the start of the logged text. The entry
    // "DownloadTarget " ends in a space because the file name follows it.
    static const QStringList kTexts{
        "Start Model Download sequence", "DownloadTarget ",        "Download OK", "File Exists",
        "Download Error. Retry.",        "Model Download FInished"};
    QStringList out;
    for (const QString& entry : Logger->LogLines) {
        // Drops everything up to and including the five characters of the tag, so times or other
        // prefixes do not enter the comparison.
        const QString text = entry.mid(entry.indexOf(QLatin1String("[LLM]")) + 5);
        for (const QString& known : kTexts) {
            // The whole text is kept, not just the known start, so the file name is compared too.
            // None of the known texts begins another, so a line is added at most once.
            if (text.startsWith(known)) out << text;
        }
    }
    return out;
}

// The log lines expected of one try: four when it succeeds, three when it fails. Tests join
// several of these to describe a whole sequence.
QStringList Attempt(const QString& name, bool ok) {
    QStringList lines{"Start Model Download sequence", "DownloadTarget " + name};
    lines << (ok ? QStringList{"Download OK", "File Exists"} : QStringList{"Download Error. Retry."});
    return lines;
}

// A form in its own folder with the given model list, left on the download path by the
// notices screen's arrow. The controller's timer is kept off: the test delivers its ticks.
struct DownloadRig : FormRig {
    // The list, the folder and the older copies are on disk before the form is created and before
    // the arrow's click acts on them. Pass modelFolder as false for a run with nowhere to store
    // files.
    explicit DownloadRig(const QByteArray& modelList, bool modelFolder = true,
                         const QStringList& present = {}) {
        Write(QStringLiteral("assets/model.ini"), modelList);
        if (modelFolder) QDir(dir.path()).mkpath(kModels);
        for (const QString& name : present) Write(kModels + name, "older copy");
        Create();
        form->FirstTimeTimer.Disable();
        // A global that keeps its value from the test before, so each rig starts it again at the
        // first entry.
        DownloadIndex = 0;
        form->Image9Click();
        // The click may have armed the timer. From here on the sequence moves only when Tick()
        // calls the handler, so its steps can be counted.
        form->DownloadTimer.Disable();
    }
    QString Model(const QString& name) const { return dir.filePath(kModels + name); }

    // One tick as the timer delivers it; returns whether the controller re-armed its timer.
    bool Tick() {
        // Calls the handler directly, notes whether it armed the timer again, then stops the
        // timer, so that event processing during a later wait cannot deliver an extra tick.
        form->DownloadTimerTimer();
        const bool armed = form->DownloadTimer.isActive();
        form->DownloadTimer.Disable();
        return armed;
    }
    // Ticks until the current download has reported its outcome and the controller has acted
    // on it.
    void Settle() {
        // Precondition: the last tick started a download and left the controller awaiting it. A
        // failed check returns from Settle alone, so a caller that goes on has to ask whether the
        // test has failed.
        QVERIFY(CurrentDownload != nullptr);
        QCOMPARE(form->DownloadTimer.Tag, int(TForm1::kAwaitDownload));
        // Waits with events running, at most 15 seconds, and gives the tick afterwards, so the
        // controller sees a final status on its first look.
        QTRY_VERIFY_WITH_TIMEOUT(CurrentDownload->Status.load() != TDownloadThread::kRunning, 15000);
        QVERIFY(Tick());
    }
    // Runs the sequence until the end is logged (kDownloadsDone); returns the bar's value after
    // each kStartDownload tick.
    QList<int> RunToEnd() {
        QList<int> progress;
        // The limit of 40 ticks keeps a download that fails over and over from holding the test
        // for ever; the comparisons that follow then report it.
        for (int ticks = 0; ticks < 40 && form->DownloadTimer.Tag != TForm1::kDownloadsDone; ++ticks) {
            // Read before the tick, because the tick moves the tag on to the next state.
            const int tag = form->DownloadTimer.Tag;
            if (!Tick()) return progress;
            if (tag == TForm1::kStartDownload) progress << form->ProgressBar1->value();
            if (form->DownloadTimer.Tag == TForm1::kAwaitDownload) {
                Settle();
                // Without this a failure inside Settle would be followed by more ticks and more
                // waiting.
                if (QTest::currentTestFailed()) return progress;
            }
        }
        return progress;
    }
};

// Every file under `root`, relative to it.
QStringList FilesUnder(const QString& root) {
    // Hidden files count and subfolders are searched, so a leftover part or validator shows up.
    // Empty folders do not appear. Sorting is needed because the iterator promises no order.
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

}  // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestDownload : public QObject {
    Q_OBJECT

private slots:
    void thread_data() {
        QTest::addColumn<QList<Answer>>("script");
        // Null and empty differ: a null array creates neither a part nor a validator.
        QTest::addColumn<QByteArray>("partBefore");  // null: no part file
        // 60000 in the rows that should not run into it, longer than the test's own 15 second
        // wait; the stall row uses 300 to fail quickly.
        QTest::addColumn<int>("stallMs");
        // 1 in the rows that complete and 2 in those that fail.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("fileAfter");  // null: no file at the target
        QTest::addColumn<qint64>("partAfter");      // -1: no part file
        QTest::addColumn<QString>("request");       // "<path> <Range> <If-Range>" of the first request

        // thread() builds the same body again for /real and for the sizes, so size and seed must
        // stay equal in both places.
        const QByteArray body = Pattern(300000, 'a');
        const QByteArray page("<html>not here</html>");
        // The request has no Range although a file exists at the target: a resume depends on the
        // part, not on an earlier finished copy.
        QTest::newRow("whole file replaces an older copy")
            << QList<Answer>{Serve(body)} << QByteArray() << 60000 << 1 << body << qint64(-1) << "/f -";
        QTest::newRow("404 page is not the file") << QList<Answer>{Status(404, page)} << QByteArray() << 60000
                                                  << 2 << QByteArray() << qint64(-1) << "/f -";
        // The error page must not be appended: the part keeps its 1000 bytes and its validator.
        QTest::newRow("500 keeps the part for a resume")
            << QList<Answer>{Status(500, page)} << body.left(1000) << 60000 << 2 << QByteArray()
            << qint64(1000) << "/f bytes=1000- \"t1\"";
        // 123457 bytes are there and the 206 brings the other 176543.
        QTest::newRow("resume appends the rest") << QList<Answer>{Serve(body)} << body.left(123457) << 60000
                                                 << 1 << body << qint64(-1) << "/f bytes=123457- \"t1\"";
        // The part is 11 bytes long, hence "bytes=11-". The 200 carries the file from its first
        // byte, so these 11 bytes have to be overwritten, not added to.
        QTest::newRow("range ignored restarts from zero")
            << QList<Answer>{IgnoreRange(body)} << QByteArray("stale bytes") << 60000 << 1 << body
            << qint64(-1) << "/f bytes=11- \"t1\"";
        // Appending bytes that start at 0 to a part of 5000 would spoil the file. The attempt
        // fails and removes the part, so the next one starts clean.
        QTest::newRow("mismatched Content-Range drops the part")
            << QList<Answer>{WrongRange(body)} << body.left(5000) << 60000 << 2 << QByteArray() << qint64(-1)
            << "/f bytes=5000- \"t1\"";
        // The 1000 bytes grow by 99000 to 100000. The transfer ended without an error, yet the
        // total of 300000 shows that the file is not complete.
        QTest::newRow("range ending short of the file is kept, not finished")
            << QList<Answer>{ShortRange(body, 100000)} << body.left(1000) << 60000 << 2 << QByteArray()
            << qint64(100000) << "/f bytes=1000- \"t1\"";
        // The five extra bytes make the request start at 300005, past the end, and the server
        // answers 416. Keeping the part would bring the same refusal at every attempt, so it goes.
        QTest::newRow("part larger than the file starts over next time")
            << QList<Answer>{Serve(body)} << body + "extra" << 60000 << 2 << QByteArray() << qint64(-1)
            << "/f bytes=300005- \"t1\"";
        QTest::newRow("connection closed mid-body keeps what arrived")
            << QList<Answer>{CloseEarly(body, 70000)} << QByteArray() << 60000 << 2 << QByteArray()
            << qint64(70000) << "/f -";
        // 4000 bytes arrive and then nothing; the 300 ms limit ends the attempt and the bytes stay
        // for a resume.
        QTest::newRow("stalled transfer fails") << QList<Answer>{Stall(body, 4000)} << QByteArray() << 300
                                                << 2 << QByteArray() << qint64(4000) << "/f -";
        QTest::newRow("redirect without a target") << QList<Answer>{Redirect({})} << QByteArray() << 60000
                                                   << 2 << QByteArray() << qint64(-1) << "/f -";
        // Only the first request is compared, the one to /f; the body comes from /real, which
        // thread() scripts.
        QTest::newRow("redirect followed")
            << QList<Answer>{Redirect("/real")} << QByteArray() << 60000 << 1 << body << qint64(-1) << "/f -";
    }

    // One fetch: what the target and the part hold afterwards, and what was asked. Every answer
    // carries the ETag "t1", which a part given beforehand has as its validator: the validator
    // is there exactly when the part is.
    void thread() {
        QFETCH(QList<Answer>, script);
        QFETCH(QByteArray, partBefore);
        QFETCH(int, stallMs);
        QFETCH(int, status);
        QFETCH(QByteArray, fileAfter);
        QFETCH(qint64, partAfter);
        QFETCH(QString, request);

        ScriptServer server;
        QVERIFY(server.Port() != 0);
        const QByteArray body = Pattern(300000, 'a');
        const QByteArray tag("\"t1\"");
        // The redirect and the error answers get the tag too, so no row depends on a missing
        // validator.
        for (Answer& a : script) a.etag = tag;
        server.Script(QStringLiteral("/f"), script);
        server.Script(QStringLiteral("/real"), {Versioned(Serve(body), tag)});
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("m.st"));
        const QString part = TDownloadThread::PartPath(target);
        const QString validator = TDownloadThread::ValidatorPath(target);
        // Gives every row an earlier copy, so that a failure can be seen to leave it alone and a
        // success to replace it.
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older copy");
        old.close();
        // Both files close at the end of this block, which puts their bytes on disk before the
        // download thread looks for them.
        if (!partBefore.isNull()) {
            QFile f(part);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(partBefore);
            QFile v(validator);
            QVERIFY(v.open(QIODevice::WriteOnly));
            // The validator file holds one header line: name, colon, space, value, line feed.
            v.write("ETag: " + tag + '\n');
        }

        TDownloadThread download(server.Url(QStringLiteral("/f")), target);
        // Set before start(), while no second thread can be reading it.
        download.StallTimeoutMs = stallMs;
        QCOMPARE(download.Status.load(), int(TDownloadThread::kRunning));
        download.start();
        // A download that hangs fails the test here instead of blocking the run.
        QVERIFY(download.wait(15000));

        QCOMPARE(download.Status.load(), status);
        // An error text is there exactly when the attempt failed.
        QCOMPARE(download.LastError().isEmpty(), status == TDownloadThread::kFinished);
        // A failed attempt leaves any earlier copy alone; a success replaces it.
        QCOMPARE(ReadFile(target), fileAfter.isNull() ? QByteArray("older copy") : fileAfter);
        QCOMPARE(QFileInfo(part).exists() ? QFileInfo(part).size() : qint64(-1), partAfter);
        QCOMPARE(ReadFile(validator), partAfter >= 0 ? "ETag: " + tag + '\n' : QByteArray());
        QCOMPARE(server.Requests().value(0), request);
        if (status == TDownloadThread::kFinished) {
            // Both counters speak of the whole file, also after a resume: with 123457 bytes
            // already there the result is 300000, not 176543.
            QCOMPARE(download.BytesReceived(), qint64(body.size()));
            QCOMPARE(download.BytesTotal(), qint64(body.size()));
        }
    }

    void resumeAcrossVersions_data() {
        QTest::addColumn<QByteArray>("oldPart");  // a part without a validator beforehand; null: none
        QTest::addColumn<QList<Step>>("steps");   // attempts in order: all fail but the last
        QTest::addColumn<QByteArray>("file");     // what the target holds at the end

        const QByteArray v1 = Pattern(200000, 'a');
        const QByteArray v2 = Pattern(200000, 'k');  // same size: only a validator tells them apart
        // The weak tags carry the same text as the strong ones behind W/, so a client that dropped
        // the prefix would be caught by the request it sends.
        const QByteArray tag1("\"v1\""), tag2("\"v2\""), weak1("W/\"v1\""), weak2("W/\"v2\"");
        const QByteArray byTag1 = "ETag: " + tag1 + '\n';
        const QByteArray byDate1 = "Last-Modified: " + kDate1 + '\n';
        const QString resumeByTag = QStringLiteral("/f bytes=70000- \"v1\"");
        const QString resumeByDate = "/f bytes=70000- " + QString::fromLatin1(kDate1);

        // The first attempt leaves 70000 bytes of v1 under "v1". The server now has "v2", so
        // If-Range does not match and a 200 brings all of v2, which replaces the old bytes.
        QTest::newRow("changed: new ETag, the whole new file")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), tag1), "/f -", 200, byTag1, 70000},
                           {Versioned(Serve(v2), tag2), resumeByTag, 200, {}, -1}}
            << v2;
        QTest::newRow("changed: new Last-Modified, the whole new file")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), {}, kDate1), "/f -", 200, byDate1, 70000},
                           {Versioned(Serve(v2), {}, kDate2), resumeByDate, 200, {}, -1}}
            << v2;
        // The part grows from 70000 to 120000 and then to 200000. The validator has to survive the
        // middle attempt, which fails after a correct 206, or the third could not resume.
        QTest::newRow("unchanged: ETag resumes, twice")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), tag1), "/f -", 200, byTag1, 70000},
                           {Versioned(ShortRange(v1, 120000), tag1), resumeByTag, 206, byTag1, 120000},
                           {Versioned(Serve(v1), tag1), "/f bytes=120000- \"v1\"", 206, {}, -1}}
            << v1;
        QTest::newRow("unchanged: Last-Modified resumes")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), {}, kDate1), "/f -", 200, byDate1, 70000},
                           {Versioned(Serve(v1), {}, kDate1), resumeByDate, 206, {}, -1}}
            << v1;
        // Nothing tells which version the 90000 bytes came from, so no Range is asked. They are
        // made from another seed, so any that were kept would show in the result.
        QTest::newRow("part without a validator: from zero")
            << Pattern(90000, 'z') << QList<Step>{{Versioned(Serve(v1), tag1), "/f -", 200, {}, -1}} << v1;
        // The 206 starts at the right byte, so only its ETag gives it away. That attempt fails and
        // removes part and validator; the third asks without a Range and gets a 200.
        QTest::newRow("If-Range ignored: 206 with another ETag is dropped")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), tag1), "/f -", 200, byTag1, 70000},
                           {Versioned(RangeAnyway(v2), tag2), resumeByTag, 206, {}, -1},
                           {Versioned(RangeAnyway(v2), tag2), "/f -", 200, {}, -1}}
            << v2;
        QTest::newRow("If-Range ignored: 206 with another Last-Modified is dropped")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), {}, kDate1), "/f -", 200, byDate1, 70000},
                           {Versioned(RangeAnyway(v2), {}, kDate2), resumeByDate, 206, {}, -1},
                           {Versioned(RangeAnyway(v2), {}, kDate2), "/f -", 200, {}, -1}}
            << v2;
        // A weak tag cannot be used in If-Range, so the validator file records the date and the
        // next request sends that.
        QTest::newRow("weak ETag: Last-Modified stands in")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), weak1, kDate1), "/f -", 200, byDate1, 70000},
                           {Versioned(Serve(v2), weak2, kDate2), resumeByDate, 200, {}, -1}}
            << v2;
        // No validator is written although 70000 bytes remain, so the next attempt asks for the
        // whole file. Had it sent a Range, this server would have answered 206 with bytes of v2.
        QTest::newRow("weak ETag alone: from zero")
            << QByteArray()
            << QList<Step>{{Versioned(CloseEarly(v1, 70000), weak1), "/f -", 200, {}, 70000},
                           {Versioned(RangeAnyway(v2), weak2), "/f -", 200, {}, -1}}
            << v2;
    }

    // Attempts one after another, each a new download as after a restart: a part is continued
    // only while the server's file is the version that began it.
    void resumeAcrossVersions() {
        QFETCH(QByteArray, oldPart);
        QFETCH(QList<Step>, steps);
        QFETCH(QByteArray, file);

        ScriptServer server;
        QVERIFY(server.Port() != 0);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("m.st"));
        const QString part = TDownloadThread::PartPath(target);
        const QString validator = TDownloadThread::ValidatorPath(target);
        if (!oldPart.isNull()) {
            QFile f(part);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(oldPart);
        }
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // One answer for this attempt, repeated if the request is sent again.
            server.Script(QStringLiteral("/f"), {step.answer});
            const qsizetype before = server.Requests().size();
            // A new object for each attempt, so what one attempt passes on to the next can come
            // only from the files on disk.
            TDownloadThread download(server.Url(QStringLiteral("/f")), target);
            download.start();
            QVERIFY(download.wait(15000));
            const bool last = i + 1 == steps.size();
            QVERIFY2(download.Status.load() == (last ? TDownloadThread::kFinished : TDownloadThread::kFailed),
                     qPrintable(QStringLiteral("attempt %1: %2").arg(i + 1).arg(download.LastError())));
            // The network layer may send the same request again within one attempt.
            QStringList requests = server.Requests().mid(before);
            requests.removeDuplicates();
            QCOMPARE(requests, QStringList{step.request});
            QCOMPARE(server.Answered().last(), step.answered);
            // Existence is checked apart from the content, because ReadFile gives the same for an
            // empty file as for none.
            QCOMPARE(QFileInfo::exists(validator), !step.validator.isNull());
            QCOMPARE(ReadFile(validator), step.validator);
            QCOMPARE(QFileInfo(part).exists() ? QFileInfo(part).size() : qint64(-1), step.part);
        }
        QCOMPARE(ReadFile(target), file);
        // After the last attempt neither the part nor the validator may remain beside the finished
        // file.
        QCOMPARE(FilesUnder(dir.path()), QStringList{"m.st"});
    }

    void threadErrors_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::newRow("not http") << "file:///etc/hostname"
                                  << "not an HTTP address";
        QTest::newRow("connection refused") << "http://127.0.0.1:%1/f"
                                            << "refused";
    }

    void threadErrors() {
        QFETCH(QString, url);
        QFETCH(QString, error);
        if (url.contains(QLatin1String("%1"))) {  // a loopback port that was just given up
            // Listening and closing again finds a port that was free a moment ago, so the
            // connection is refused; the server closes at the end of this block, before the
            // download starts.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            url = url.arg(closed.serverPort());
        }
        QTemporaryDir dir;
        TDownloadThread download(url, dir.filePath(QStringLiteral("m.st")));
        download.start();
        QVERIFY(download.wait(15000));
        QCOMPARE(download.Status.load(), int(TDownloadThread::kFailed));
        // Compared without regard to case and as a part of the text, since the wording around it
        // is not this test's concern.
        QVERIFY2(download.LastError().contains(error, Qt::CaseInsensitive), qPrintable(download.LastError()));
        QCOMPARE(FilesUnder(dir.path()), QStringList());
    }

    void detailText_data() {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        // A total of -1 means the size is not known and shows as "?"; a negative speed is left
        // out.
        QTest::newRow("nothing yet") << qint64(0) << qint64(-1) << -1.0 << QString() << "0 B / ?";
        // Units step by 1024: 1288490189 / 1073741824 is 1.2, and 12.3 * 1048576 bytes a second
        // reads as 12.3 MB/s.
        QTest::newRow("gigabytes") << qint64(1288490189) << qint64(3328599654) << 12.3 * 1048576 << QString()
                                   << "1.2 GB / 3.1 GB   12.3 MB/s";
        // A speed of 0 is shown, unlike a negative one, and the last error goes on a second line.
        QTest::newRow("retrying") << qint64(2048) << qint64(1048576) << 0.0 << "HTTP 404 Not Found"
                                  << "2.0 KB / 1.0 MB   0 B/s\n再試行中: HTTP 404 Not Found";
    }

    void detailText() {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(double, speed);
        QFETCH(QString, error);
        QFETCH(QString, text);
        QCOMPARE(DownloadDetailText(received, total, speed, error), text);
    }

    void listOutcome_data() {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<int>("screen");
        QTest::addColumn<QStringList>("names");
        // With each listed file present the download screen is skipped; nothing is fetched, so the
        // addresses need not answer.
        QTest::newRow("all present") << QByteArray("a.st,http://127.0.0.1:1/a\nb.st,http://127.0.0.1:1/b\n")
                                     << QStringList{"a.st", "b.st"} << int(TForm1::kStarting)
                                     << QStringList{"a.st", "b.st"};
        QTest::newRow("empty") << QByteArray() << QStringList{} << int(TForm1::kStarting) << QStringList{};
        // Four lines without a usable entry: no comma, blank, both fields empty, and a third field
        // with text. The outcome is that of an empty list.
        QTest::newRow("malformed only") << QByteArray("just text\r\n\r\n,\r\nx,y,z\r\n") << QStringList{}
                                        << int(TForm1::kStarting) << QStringList{};
        // An empty third field is accepted, so a.st stays; a third field with text drops b.st. The
        // names with a slash or a backslash are dropped and logged, because they could lead out of
        // the model folder.
        QTest::newRow("trailing comma, third field, separators")
            << QByteArray("a.st,http://h/a,\nb.st,http://h/b,x\n../c,http://h/c\nd\\e,http://h/d\n")
            << QStringList{} << int(TForm1::kDownload) << QStringList{"a.st"};
    }

    void listOutcome() {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, present);
        QFETCH(int, screen);
        QFETCH(QStringList, names);
        FormRig rig;
        rig.Write(QStringLiteral("assets/model.ini"), list);
        for (const QString& name : present) rig.Write(kModels + name, "x");
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        f.Image9Click();
        QCOMPARE(f.TabMovingTimer.Tag, screen);
        QVERIFY(f.TabMovingTimer.isActive());
        QCOMPARE(DownloadFileNames, names);
        QCOMPARE(DownloadUrls.size(), names.size());
        QCOMPARE(f.ProgressBar1->minimum(), 0);
        // The bar counts accepted entries, not lines of the file.
        QCOMPARE(f.ProgressBar1->maximum(), int(names.size()));
        // One of the two timers runs, depending on the screen: the downloads or the start of the
        // backend.
        QCOMPARE(f.DownloadTimer.isActive(), screen == TForm1::kDownload);
        QCOMPARE(f.BackendProcessTimer.isActive(), screen == TForm1::kStarting);
        QVERIFY(f.Label10->isHidden() && f.Image13->isHidden());
        if (screen == TForm1::kDownload) {
            QCOMPARE(Logger->LogLines.filter(QStringLiteral("not a plain file name")).size(), 2);
        }
        // Stops what the click armed before a tick can start a download or the backend.
        f.DownloadTimer.Disable();
        f.BackendProcessTimer.Disable();
    }

    void modelListUnreadable() {
        FormRig rig;
        rig.Create();
        TForm1& f = *rig.form;
        f.FirstTimeTimer.Disable();
        // Marker values: a failed read has to leave the lists as they were, not empty them.
        DownloadFileNames = QStringList{"kept.st"};
        DownloadUrls = QStringList{"http://127.0.0.1:1/kept"};
        f.Image9Click();
        QCOMPARE(rig.dialogs.messages.size(), 1);
        QVERIFY2(rig.dialogs.messages[0].startsWith(QCoreApplication::applicationName() +
                                                    QStringLiteral("|An error occurred: ")),
                 qPrintable(rig.dialogs.messages[0]));
        QVERIFY(rig.dialogs.messages[0].contains(QLatin1String("assets/model.ini")));
        QCOMPARE(DownloadFileNames, QStringList{"kept.st"});
        QCOMPARE(DownloadUrls, QStringList{"http://127.0.0.1:1/kept"});
        QVERIFY(!f.TabMovingTimer.isActive());
        // The tag still at -1 and no timer running mean that the user stays on this screen after
        // the message.
        QCOMPARE(f.TabMovingTimer.Tag, -1);
        QVERIFY(!f.DownloadTimer.isActive());
        QVERIFY(!f.BackendProcessTimer.isActive());
    }

    // Two files in list order; a file already present is fetched again and replaced. The end is
    // logged one tick before the completion text shows, and the arrow arms the start-up.
    void downloadsInOrder() {
        ScriptServer server;
        const QByteArray a = Pattern(250000, 'a');
        const QByteArray b = Pattern(1000, 'b');
        server.Script(QStringLiteral("/a"), {Serve(a)});
        server.Script(QStringLiteral("/b"), {Serve(b)});
        // Only a.st is missing, but that sends the whole list through the download, b.st included.
        // The lines end in CR LF to cover that form as well.
        DownloadRig rig(QStringLiteral("a.st,%1\r\nb.st,%2\r\n")
                            .arg(server.Url(QStringLiteral("/a")), server.Url(QStringLiteral("/b")))
                            .toUtf8(),
                        true, {"b.st"});
        TForm1& f = *rig.form;
        QCOMPARE(f.TabMovingTimer.Tag, int(TForm1::kDownload));  // a.st is missing
        QVERIFY(f.Label10->isHidden() && f.Image13->isHidden());

        // One value for each start tick: 1 for a.st, 2 for b.st, and 2 again for the tick that
        // finds the list used up and starts nothing.
        QCOMPARE(rig.RunToEnd(), (QList<int>{1, 2, 2}));
        QCOMPARE(f.ProgressBar1->value(), f.ProgressBar1->maximum());
        QCOMPARE(f.Label9->text(), QStringLiteral("b.st"));
        QCOMPARE(DownloadLog(),
                 Attempt("a.st", true) + Attempt("b.st", true) + QStringList{"Model Download FInished"});
        // No Range for b.st either, although an older copy is there.
        QCOMPARE(server.Requests(), (QStringList{"/a -", "/b -"}));
        QCOMPARE(ReadFile(rig.Model("a.st")), a);
        QCOMPARE(ReadFile(rig.Model("b.st")), b);
        QCOMPARE(FilesUnder(rig.dir.filePath(kModels)), (QStringList{"a.st", "b.st"}));
        QVERIFY(CurrentDownload == nullptr);
        QVERIFY(f.Label10->isHidden());

        QVERIFY(!rig.Tick());  // kDownloadsDone: completion shown, the timer stays off
        QCOMPARE(f.DownloadTimer.Tag, int(TForm1::kDownloadsDone));
        QVERIFY(!f.Label10->isHidden() && !f.Image13->isHidden());
        QVERIFY(f.DownloadDetail->isHidden());

        // Stopped first, so that finding it active below proves that the click armed it.
        f.TabMovingTimer.Disable();
        f.Image13Click();
        QCOMPARE(f.TabMovingTimer.Tag, int(TForm1::kStarting));
        QVERIFY(f.TabMovingTimer.isActive());
        QVERIFY(f.BackendProcessTimer.isActive());
        f.BackendProcessTimer.Disable();
    }

    void retry_data() {
        QTest::addColumn<Answer>("first");
        QTest::addColumn<QString>("second");  // the retry's request
        const QByteArray body = Pattern(200000, 'm');
        // An error page leaves no part behind, so the retry asks for the whole file again.
        QTest::newRow("404") << Status(404, "<h1>404</h1>") << "/m -";
        QTest::newRow("500") << Status(500, "<h1>500</h1>") << "/m -";
        // The 65536 bytes that arrived make the retry a resume, with the validator "m1" from the
        // first answer.
        QTest::newRow("closed mid-body, then resumed") << CloseEarly(body, 65536) << "/m bytes=65536- \"m1\"";
    }

    // A failed attempt is logged, leaves nothing at the final name and is fetched again from the
    // same entry; the retry completes the file.
    void retry() {
        QFETCH(Answer, first);
        QFETCH(QString, second);
        ScriptServer server;
        const QByteArray body = Pattern(200000, 'm');
        // The first request uses up the failing answer; from then on the server serves the file.
        server.Script(QStringLiteral("/m"), {Versioned(first, "\"m1\""), Versioned(Serve(body), "\"m1\"")});
        DownloadRig rig(QStringLiteral("m.st,%1\n").arg(server.Url(QStringLiteral("/m"))).toUtf8());
        TForm1& f = *rig.form;

        QVERIFY(rig.Tick());
        rig.Settle();
        // The controller goes back to the start state with the index unchanged, which is what
        // makes it fetch the same entry again.
        QCOMPARE(f.DownloadTimer.Tag, int(TForm1::kStartDownload));
        QCOMPARE(DownloadIndex, 0);
        QVERIFY(!QFileInfo::exists(rig.Model("m.st")));
        QVERIFY(CurrentDownload == nullptr);
        QVERIFY2(f.DownloadDetail->text().contains(QStringLiteral("再試行中: ")),
                 qPrintable(f.DownloadDetail->text()));

        // The failed attempt was ticked by hand above, so the two values are the retry's start and
        // the tick that finds the list used up.
        QCOMPARE(rig.RunToEnd(), (QList<int>{1, 1}));
        QCOMPARE(DownloadLog(),
                 Attempt("m.st", false) + Attempt("m.st", true) + QStringList{"Model Download FInished"});
        // The network layer may itself send a request again within the first attempt.
        QCOMPARE(server.Requests().first(), QStringLiteral("/m -"));
        QCOMPARE(server.Requests().last(), second);
        QCOMPARE(ReadFile(rig.Model("m.st")), body);
        QCOMPARE(FilesUnder(rig.dir.filePath(kModels)), QStringList{"m.st"});
    }

    // A server that ignores the resume: the retry rewrites the file from its first byte.
    void rangeIgnoredOnRetry() {
        ScriptServer server;
        const QByteArray body = Pattern(200000, 'r');
        // The ETag is the same in both answers, so a resume would be allowed, but the server sends
        // everything with 200. Appending it to the 50000 bytes would give a file of 250000.
        server.Script(QStringLiteral("/m"),
                      {Versioned(CloseEarly(body, 50000), "\"r1\""), Versioned(IgnoreRange(body), "\"r1\"")});
        DownloadRig rig(QStringLiteral("m.st,%1\n").arg(server.Url(QStringLiteral("/m"))).toUtf8());
        rig.RunToEnd();
        QCOMPARE(server.Requests().first(), QStringLiteral("/m -"));
        QCOMPARE(server.Requests().last(), QStringLiteral("/m bytes=50000- \"r1\""));
        QCOMPARE(ReadFile(rig.Model("m.st")), body);
        QCOMPARE(FilesUnder(rig.dir.filePath(kModels)), QStringList{"m.st"});
    }

    // Without the model folder nothing can be stored: every attempt fails, the same entry is
    // retried on every second tick, and nothing is written anywhere.
    void missingModelFolder() {
        ScriptServer server;
        server.Script(QStringLiteral("/m"), {Serve("model")});
        DownloadRig rig(QStringLiteral("m.st,%1\n").arg(server.Url(QStringLiteral("/m"))).toUtf8(), false);
        TForm1& f = *rig.form;
        // Taken after the form was created, so files that the start itself writes do not count as
        // a difference.
        const QStringList before = FilesUnder(rig.dir.path());
        for (int attempt = 0; attempt < 3; ++attempt) {
            // One tick starts the attempt and the one inside Settle handles its failure: two ticks
            // for each round.
            QVERIFY(rig.Tick());
            QCOMPARE(f.DownloadTimer.Tag, int(TForm1::kAwaitDownload));
            rig.Settle();
            QCOMPARE(f.DownloadTimer.Tag, int(TForm1::kStartDownload));
        }
        QCOMPARE(DownloadIndex, 0);
        // The bar stays at the first entry however often it is tried.
        QCOMPARE(f.ProgressBar1->value(), 1);
        QCOMPARE(DownloadLog(), Attempt("m.st", false) + Attempt("m.st", false) + Attempt("m.st", false));
        QCOMPARE(FilesUnder(rig.dir.path()), before);
        QVERIFY(!QFileInfo::exists(rig.dir.filePath(QStringLiteral("backend"))));
        // The attempt fails before any request goes out, since there is nowhere to put the answer.
        QVERIFY(server.Requests().isEmpty());
    }

    // While a file streams in, the detail line shows its bytes; destroying the form then cancels
    // and joins the download at once, leaving the part and its validator for the next start.
    void closingDuringDownload() {
        ScriptServer server;
        // 30000 of 100000 bytes and then silence, so the download is still running when the form
        // goes. The answer has a date and no ETag, so the validator file must hold the date.
        server.Script(QStringLiteral("/m"), {Versioned(Stall(Pattern(100000, 's'), 30000), {}, kDate1)});
        DownloadRig rig(QStringLiteral("m.st,%1\n").arg(server.Url(QStringLiteral("/m"))).toUtf8());
        TForm1& f = *rig.form;
        QVERIFY(rig.Tick());
        QVERIFY(CurrentDownload != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(CurrentDownload->BytesReceived(), qint64(30000), 10000);
        // 30000 / 1024 is 29.3 and 100000 / 1024 is 97.7. No tick is given while waiting, so the
        // line has to refresh without the download timer.
        QTRY_VERIFY_WITH_TIMEOUT(f.DownloadDetail->text().startsWith(QStringLiteral("29.3 KB / 97.7 KB")),
                                 5000);

        QElapsedTimer timer;
        timer.start();
        // Destroys the form while its download thread waits on a silent server. The thread has to
        // be cancelled and joined here, as waiting for the transfer would break the three second
        // limit below.
        rig.form.reset();
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(CurrentDownload == nullptr);
        QVERIFY(!QFileInfo::exists(rig.Model("m.st")));
        // All bytes received before the cancel must be on disk, or the next start would resume
        // from an earlier point than the line had shown.
        QCOMPARE(QFileInfo(TDownloadThread::PartPath(rig.Model("m.st"))).size(), qint64(30000));
        QCOMPARE(ReadFile(TDownloadThread::ValidatorPath(rig.Model("m.st"))),
                 "Last-Modified: " + kDate1 + '\n');
    }
};

// Runs each private slot as a test, once for each row where a matching _data slot exists. The
// include below is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestDownload)
#include "tst_download.moc"
