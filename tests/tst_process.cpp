#include <QtTest>

class Testprocess : public QObject {
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Testprocess)
#include "tst_process.moc"
