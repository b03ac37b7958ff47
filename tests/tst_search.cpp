// Searching the saved chats: the search field at the top of the history panel driven by clicks and
// key presses through the window, Ctrl+F, picking and deleting filtered rows, and the cache of
// conversation texts behind it.
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>

#include "support/FormRig.h"
#include "worker/HistorySearch.h"
#include "worker/HistoryStore.h"

namespace {

const QString kFolder = QStringLiteral("assets/chathistory/r.state/");

// One saved conversation of the fixture: its title and its messages (user and assistant in
// turn).
struct Saved {
    QString number;
    QString title;
    QStringList messages;
};

// Oldest first, as the index lists them; the list shows them the other way round.
const QList<Saved> kSaved = {
    {"N1", "猫の話", {"猫を飼い始めたよ", "名前は何にしたの？", "Strasse って名前"}},
    {"N2", "買い物リスト", {"単三のabc電池を買う", "メモはカタカナで書いておくね", "Hauptstraße で買う"}},
    {"N3", "Weather today", {"明日は雨かな", "傘を持って行ってね☔"}},
};

QByteArray ConversationFile(const QStringList& messages) {
    std::vector<ChatMessage> entries;
    for (int i = 0; i < messages.size(); ++i)
        entries.push_back({i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), messages[i], true});
    return HistoryStore::ConversationDocument(entries).toUtf8();
}

void WriteHistory(FormRig& rig) {
    std::vector<HistoryEntry> index;
    for (const Saved& s : kSaved) {
        index.push_back({QStringLiteral("2026/01/01 10:00"), s.number, s.title, s.number + "_history.json"});
        rig.Write(kFolder + s.number + "_history.json", ConversationFile(s.messages));
    }
    rig.Write(kFolder + "HistoryList.json", HistoryStore::HistoryListDocument(index).toUtf8());
}

// Types `text` one key at a time through the window into the focused widget, each key carrying
// its character as the keyboard (or an input method) hands it over.
void Type(QWidget* window, const QString& text) {
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, window->windowHandle(), Qt::Key_unknown, QString(c),
                            Qt::NoModifier);
}

// Empties the focused field as a person does: select everything, then Backspace.
void ClearField(QWidget* window) {
    QTest::keyClick(window->windowHandle(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window->windowHandle(), Qt::Key_Backspace);
}

QStringList Rows(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// The form on the chat screen with the fixture's saved chats listed and the history panel
// closed.
void ShowChat(FormRig& rig) {
    WriteHistory(rig);
    rig.Create();
    TForm1& f = *rig.form;
    f.FirstTimeTimer.Disable();
    InferenceWrapper->CurrentStateFile = QStringLiteral("r.state");
    InferenceWrapper->ReadHistoryList(QStringLiteral("r.state"));
    f.FillHistoryList();
    f.Timer6Timer();
    f.TabControl1->setCurrentIndex(TForm1::kChat);
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
}

// Waits until the search has read every changed file and the list shows what it found.
void WaitForTexts(TForm1& f) {
    const auto* search = f.findChild<HistorySearch*>();
    QVERIFY(search != nullptr);
    QTRY_VERIFY(!search->Refreshing());
}

}  // namespace

class TestSearch : public QObject {
    Q_OBJECT

private slots:
    // What the list shows for a query typed into the field, once the texts are in. Title hits
    // show at once, before any file is read.
    void filter_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<bool>("rewrite");  // search "傘" first, then change N3's messages
        QTest::newRow("title hit, other case") << "weather" << QStringList{"Weather today"} << false;
        QTest::newRow("title hit, Japanese") << "買い物" << QStringList{"買い物リスト"} << false;
        QTest::newRow("content hit") << "傘" << QStringList{"Weather today"} << false;
        QTest::newRow("title or content of two") << "の" << QStringList{"買い物リスト", "猫の話"} << false;
        QTest::newRow("full-width query") << "ＡＢＣ" << QStringList{"買い物リスト"} << false;
        QTest::newRow("half-width katakana query") << "ｶﾀｶﾅ" << QStringList{"買い物リスト"} << false;
        // ß and ẞ fold to "ss" (full case folding), so each spelling finds the other.
        QTest::newRow("ss finds ß") << "strasse" << QStringList{"買い物リスト", "猫の話"} << false;
        QTest::newRow("ß finds ss") << "Straße" << QStringList{"買い物リスト", "猫の話"} << false;
        QTest::newRow("capital ẞ finds both") << "STRAẞE" << QStringList{"買い物リスト", "猫の話"} << false;
        QTest::newRow("no hit: says so") << "存在しない" << QStringList{"見つかりませんでした"} << false;
        QTest::newRow("only spaces") << "  " << QStringList{"Weather today", "買い物リスト", "猫の話"}
                                     << false;
        QTest::newRow("changed file: new content found") << "曇り" << QStringList{"Weather today"} << true;
        QTest::newRow("changed file: old content gone")
            << "傘" << QStringList{"見つかりませんでした"} << true;
    }

    void filter() {
        QFETCH(QString, query);
        QFETCH(QStringList, rows);
        QFETCH(bool, rewrite);
        FormRig rig;
        ShowChat(rig);
        TForm1& f = *rig.form;
        ClickAt(f.Image26);
        QVERIFY(f.Rectangle20->isVisible());
        ClickAt(f.SearchField);
        QVERIFY(f.SearchField->hasFocus());
        if (rewrite) {
            Type(&f, QStringLiteral("傘"));
            WaitForTexts(f);
            QCOMPARE(Rows(f.ListBox1), QStringList{"Weather today"});
            rig.Write(kFolder + "N3_history.json", ConversationFile({"明日は晴れのち曇り", "よかったね"}));
            ClearField(&f);
        }

        Type(&f, query);
        QCOMPARE(f.SearchField->text(), query);
        for (const Saved& s : kSaved) {
            if (HistorySearch::Folded(s.title).contains(HistorySearch::Folded(query).trimmed()))
                QVERIFY2(Rows(f.ListBox1).contains(s.title), qPrintable(s.title));  // at once
        }
        WaitForTexts(f);
        QCOMPARE(Rows(f.ListBox1), rows);

        // Clearing the field shows every saved chat again.
        ClearField(&f);
        QCOMPARE(f.SearchField->text(), QString());
        QCOMPARE(Rows(f.ListBox1), (QStringList{"Weather today", "買い物リスト", "猫の話"}));
    }

    // Full case folding, character by character: a character whose folded form is more than one
    // character finds and is found by that form, in either case. Titles are matched without
    // reading a file.
    void fullCaseFolding_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("found");
        QTest::newRow("ß by ss") << "Gruß aus Köln"
                                 << "GRUSS" << true;
        QTest::newRow("ss by ß") << "STRASSENBAHN"
                                 << "straßen" << true;
        QTest::newRow("ss by ẞ") << "Strassenbahn"
                                 << "STRAẞEN" << true;
        QTest::newRow("ß by ẞ") << "Straßenbahn"
                                << "STRAẞEN" << true;
        QTest::newRow("one s is not ß") << "Straßenbahn"
                                        << "strasen" << false;
        QTest::newRow("ẞ among full-width letters and Japanese") << "ＳＴＲＡẞＥの地図"
                                                                 << "strasseの" << true;
        QTest::newRow("İ by i and combining dot") << "İstanbul" << QStringLiteral("i\u0307stanbul") << true;
        QTest::newRow("ǰ by J and combining caron") << "ǰ" << QStringLiteral("J\u030C") << true;
        QTest::newRow("ᾼ by alpha iota") << QStringLiteral("\u1FBC") << "ΑΙ" << true;
        QTest::newRow("ᾈ by ἀι") << QStringLiteral("\u1F88") << QStringLiteral("\u1F00\u03B9") << true;
        // Ligatures and ŉ fold to several characters too, already by their compatibility forms.
        QTest::newRow("ﬃ by ffi") << "oﬃce"
                                  << "OFFICE" << true;
        QTest::newRow("ŉ by apostrophe n") << QStringLiteral("\u0149") << QStringLiteral("\u02BCN") << true;
    }
    void fullCaseFolding() {
        QFETCH(QString, title);
        QFETCH(QString, query);
        QFETCH(bool, found);
        HistorySearch search;
        search.SetEntries({{QStringLiteral("other"), QString()}, {title, QString()}});
        QCOMPARE(search.Matching(query), found ? QList<int>{1} : QList<int>{});
    }

    // A filtered row opens its own conversation, the list refilled after a deletion keeps the
    // filter, and the context menu deletes the conversation of the row it was opened on.
    void filteredRowsPickAndDelete() {
        FormRig rig;
        ShowChat(rig);
        TForm1& f = *rig.form;
        ClickAt(f.Image26);
        ClickAt(f.SearchField);
        Type(&f, QStringLiteral("の"));  // N1 by its title, N2 by a message; not N3
        WaitForTexts(f);
        QCOMPARE(Rows(f.ListBox1), (QStringList{"買い物リスト", "猫の話"}));

        // Row 1 is the older of two here, but N1 of three in the index.
        ClickAt(f.ListBox1->viewport(), f.ListBox1->visualItemRect(f.ListBox1->item(1)).center());
        QCOMPARE(InferenceWrapper->CurrentHistoryFile, QStringLiteral("N1_history.json"));
        QCOMPARE(InferenceWrapper->Conversation[0].content, QStringLiteral("猫を飼い始めたよ"));

        // Delete N2 (row 0) through its context menu.
        rig.dialogs.answer = true;
        const QPoint row0 = f.ListBox1->visualItemRect(f.ListBox1->item(0)).center();
        ClickAt(f.ListBox1->viewport(), row0, Qt::RightButton);
        QTRY_VERIFY(f.PopupMenu2->isVisible());
        QTest::mouseClick(f.PopupMenu2, Qt::LeftButton, {},
                          f.PopupMenu2->actionGeometry(f.MenuItem12).center());
        QCOMPARE(rig.dialogs.questions.size(), 1);
        QStringList indexed;
        for (int i = 0; i < InferenceWrapper->HistoryCount; ++i)
            indexed << InferenceWrapper->HistoryList[static_cast<size_t>(i)].HistoryJsonFileName;
        QCOMPARE(indexed, (QStringList{"N1_history.json", "N3_history.json"}));
        QCOMPARE(f.SearchField->text(), QStringLiteral("の"));
        QCOMPARE(Rows(f.ListBox1), QStringList{"猫の話"});
        WaitForTexts(f);
        QCOMPARE(Rows(f.ListBox1), QStringList{"猫の話"});
    }

    // Ctrl+F on the chat screen opens the history panel (leaves it open when it is) and puts the
    // focus in the field, from wherever the focus was; on other screens it does nothing.
    void ctrlFFocusesTheField() {
        FormRig rig;
        ShowChat(rig);
        TForm1& f = *rig.form;
        ClickAt(f.Memo1);
        QVERIFY(f.Memo1->hasFocus());
        QVERIFY(f.Rectangle20->isHidden());
        for (int press = 0; press < 2; ++press) {
            QTest::keyClick(f.windowHandle(), Qt::Key_F, Qt::ControlModifier);
            QVERIFY(f.Rectangle20->isVisible());
            QCOMPARE(f.Image26->Tag, static_cast<int>(TForm1::kPanelOpen));
            QVERIFY(f.SearchField->hasFocus());
        }
        Type(&f, QStringLiteral("猫"));
        QCOMPARE(Rows(f.ListBox1), QStringList{"猫の話"});

        ClickAt(f.Image28);
        QVERIFY(f.Rectangle20->isHidden());
        f.TabControl1->setCurrentIndex(TForm1::kDeveloper);
        QTest::keyClick(f.windowHandle(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(f.Rectangle20->isHidden());
        QCOMPARE(f.Image26->Tag, static_cast<int>(TForm1::kPanelClosed));
    }

    // The cache: before a refresh only titles match; a file is read once and read again only
    // when its modification time or size changed; a file that is gone or not JSON leaves its
    // title.
    void textsAreCachedByTimeAndSize() {
        QTemporaryDir dir;
        const auto path = [&](const QString& name) { return dir.filePath(name); };
        const auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile file(path(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write("a.json", ConversationFile({"りんごを買った", "おいしそう"}));
        write("b.json", "not json");
        HistorySearch search;
        search.SetEntries({{"A", path("a.json")}, {"B", path("b.json")}, {"C", path("missing.json")}});
        QCOMPARE(search.Matching("りんご"), QList<int>{});
        QCOMPARE(search.Matching("c"), QList<int>{2});
        QSignalSpy changed(&search, &HistorySearch::TextsChanged);
        search.Refresh();
        QVERIFY(search.Refreshing());
        QVERIFY(changed.wait());
        QCOMPARE(search.Matching("りんご"), QList<int>{0});
        QCOMPARE(search.Matching("b"), QList<int>{1});
        QVERIFY(search.HasText(path("b.json")));
        QVERIFY(!search.HasText(path("missing.json")));

        // Same size, same time: not read again, so the old text stays.
        QFileInfo before(path("a.json"));
        const QDateTime time = before.lastModified();
        const QByteArray same = ConversationFile({"みかんを買った", "おいしそう"});
        QCOMPARE(same.size(), before.size());
        write("a.json", same);
        {
            QFile file(path("a.json"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
        }
        search.Refresh();
        QTRY_VERIFY(!search.Refreshing());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(search.Matching("りんご"), QList<int>{0});

        // Same size, a later time: read again.
        {
            QFile file(path("a.json"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(time.addSecs(5), QFileDevice::FileModificationTime));
        }
        search.Refresh();
        search.Refresh();  // asked again while it runs: one more pass follows
        QVERIFY(changed.wait());
        QTRY_VERIFY(!search.Refreshing());
        QCOMPARE(search.Matching("りんご"), QList<int>{});
        QCOMPARE(search.Matching("みかん"), QList<int>{0});
    }
};

QTEST_MAIN(TestSearch)
#include "tst_search.moc"
