#include <QtTest>

class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
