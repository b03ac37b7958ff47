#include <QtTest>

class Testmodelload : public QObject {
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Testmodelload)
#include "tst_modelload.moc"
