#include "testservers.h"
#include "tst_session_sessionrig.h"

#include <QStorageInfo>
#include <QtTest>

// Mirrors that fail in the ways mirrors fail, sessions that give up, and the two local reasons
// to stop: a download directory that cannot be written and a disk that is too small.
class TestSessionFailover : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void failover_data();
    void failover();
    void noMirrorEndsFromTheEventLoop();
    void disconnectionReturnsTheFile();
    void localFileErrorEndsAndRestartResumes();
    void notEnoughDiskSpace();

private:
    QStringList requestedFrom(const QString& kind, int from = 0) const;

    QTemporaryDir served;
    NginxServer nginx;
    VsftpdServer locked; // password user only
    FaultServer fault;
    ProductTree product;
    QMap<QString, QString> urls;
};

namespace
{
const QString badName = "a-first.bin"; // sorts first, so stream 0 gets it after the index
const QString bad = "a/" + badName;

void addRow(const char* tag, const QStringList& mirrors, int streams, int givenUp,
            const QStringList& lines = {})
{
    QTest::newRow(tag) << mirrors << streams << givenUp << lines;
}
} // namespace

QStringList TestSessionFailover::requestedFrom(const QString& kind, int from) const
{
    return nginx.requestedPaths().mid(from).filter(QRegularExpression("^/" + kind + "/"));
}

void TestSessionFailover::initTestCase()
{
    QVERIFY(served.isValid());
    product.add("a", badName, ProductTree::randomBytes(50000, 11))
        .add("a", "b.bin", ProductTree::randomBytes(20000, 12))
        .add("b", "c.bin", ProductTree::randomBytes(30000, 13));
    const QString www = served.filePath("www");
    product.write(www + "/good", "12", "vm3");
    // Same index; the first file has other bytes of the same length, is cut short or is absent.
    QByteArray other = product.files[0].content;
    other[0] = char(other[0] ^ 1);
    QVERIFY(writeFile(product.write(www + "/corrupt", "12", "vm3") + "/" + bad, other));
    QVERIFY(writeFile(product.write(www + "/short", "12", "vm3") + "/" + bad, other.left(1000)));
    QVERIFY(QFile::remove(product.write(www + "/missing", "12", "vm3") + "/" + bad));
    QVERIFY(QFile::remove(product.write(www + "/noindex", "12", "vm3") + "/vm3.ini"));
    makeTreeWorldReadable(www);
    QVERIFY(QDir().mkpath(served.filePath("ftp")));

    QVERIFY2(nginx.start(www), qPrintable(nginx.output()));
    QVERIFY2(locked.start(served.filePath("ftp"), true, false), qPrintable(locked.output()));
    QVERIFY(fault.start());
    for (const char* kind : {"good", "corrupt", "short", "missing", "noindex"})
        urls[kind] = nginx.baseUrl() + "/" + kind;
    urls["badlogin"] = QString("ftp://%1:wrong-password@127.0.0.1:%2/good")
                           .arg(locked.userName())
                           .arg(locked.port());
    urls["refused"] = QString("http://127.0.0.1:%1/good").arg(testservers::freePort());
    urls["gopher"] = QString("gopher://127.0.0.1:%1/good").arg(nginx.port());
}

void TestSessionFailover::failover_data()
{
    QTest::addColumn<QStringList>("mirrors");
    QTest::addColumn<int>("streams");
    QTest::addColumn<int>("givenUp");       // streams that log "can't continue"; 0: it finishes
    QTest::addColumn<QStringList>("lines"); // patterns the log shows in this order

    const QString error = "Stream 0 reported error: ERROR: ";
    const QString changed = "Stream 0 change mirror to 1";
    addRow("wrong checksum", {"corrupt", "good"}, 1, 0,
           {error + "Wrong checksum for .*/" + bad, changed, "Stream 0 connected",
            "Stream 0, " + badName + " OK"});
    addRow("wrong length", {"short", "good"}, 1, 0,
           {error + "Wrong length of .*/" + bad + " \\(1000 while required 50000\\)", changed});
    addRow("404", {"missing", "good"}, 1, 0, {error + ".*", changed, "Stream 0 connected"});
    addRow(
        "ftp login refused", {"badlogin", "good"}, 2, 0,
        {"Stream 0 got error .*", changed, "Stream 0 connected", "Download file list retrieved."});
    addRow("unsupported scheme", {"gopher", "good"}, 3, 0,
           {"Stream 0 got error .*gopher.*", changed, "Download file list retrieved.",
            "Stream 1 got error .*gopher.*", "Stream 1 change mirror to 1"});
    addRow("no index on the first mirror", {"noindex", "good"}, 2, 0,
           {error + ".*", changed, "Stream 0 connected", "Download file list retrieved."});

    addRow("one mirror without the file, one stream", {"missing"}, 1, 1);
    // The second stream still has the mirror when the first gives up; it takes the file back
    // and fails on it too.
    addRow("one mirror without the file, two streams", {"missing"}, 2, 2);
    addRow("every connection fails", {"refused", "badlogin", "gopher"}, 3, 1);
    addRow("no mirror has the index", {"noindex", "refused"}, 2, 1);
}

void TestSessionFailover::failover()
{
    QFETCH(QStringList, mirrors);
    QFETCH(int, streams);
    QFETCH(int, givenUp);
    QFETCH(QStringList, lines);

    const int before = nginx.requestedPaths().size();
    const int loginsBefore = locked.failedLoginCount();
    SessionRig rig;
    QStringList entries;
    for (const QString& m : mirrors)
        entries << urls[m];
    QVERIFY2(rig.run(entries, streams), rig.dump());
    QTest::qWait(100); // events still queued for the released session must find nothing
    QCOMPARE(rig.signalsAfterEnd, 0);
    QCOMPARE(rig.switches.size(), rig.count("Stream \\d+ change mirror to \\d+"));
    if (givenUp > 0) {
        QVERIFY2(rig.cancelled == 1 && rig.finished == 0, rig.dump());
        QCOMPARE(rig.count("Stream \\d+ can't continue - all mirrors reported error"), givenUp);
        QVERIFY(rig.log.last().endsWith("can't continue - all mirrors reported error"));
        QCOMPARE(rig.markedAtEnd, QList<bool>(mirrors.size(), true));
        return;
    }
    QVERIFY2(rig.finished == 1 && rig.cancelled == 0, rig.dump());
    QVERIFY2(rig.inOrder(lines), rig.dump());
    QCOMPARE(rig.markedAtEnd, (QList<bool>{true, false}));
    QCOMPARE(rig.switches.value(0, -1), 0);
    QCOMPARE(rig.log.last(), QString("Download finished."));
    QCOMPARE(rig.wrongCopies(product), QStringList());
    // The failing mirror was asked once for what it failed on, the good one supplied it.
    const QString failed = mirrors[0] == "noindex" ? "12/vm3.ini" : "12/" + bad;
    if (mirrors[0] != "badlogin" && mirrors[0] != "gopher")
        QCOMPARE(timesRequested(requestedFrom(mirrors[0], before), failed), 1);
    QCOMPARE(timesRequested(requestedFrom("good", before), failed), 1);
    if (mirrors[0] == "badlogin")
        QVERIFY(locked.failedLoginCount() > loginsBefore);
}

void TestSessionFailover::noMirrorEndsFromTheEventLoop()
{
    SessionRig rig;
    QVERIFY(rig.writeConfig({}, 1) && !rig.start());
    // Never inside startUpdate: the owner may not be ready to release the session yet.
    QVERIFY(!rig.ended() && rig.log.isEmpty());
    QTRY_COMPARE(rig.cancelled, 1);
    QTest::qWait(50);
    QCOMPARE(rig.cancelled + rig.finished, 1);
    QCOMPARE(rig.log.size(), 1);
    QVERIFY(rig.log.first().contains(rig.mirrorsFile));
}

void TestSessionFailover::disconnectionReturnsTheFile()
{
    // A mirror that sends the first file slowly enough to be mid-transfer when the stream
    // reports that its connection went away.
    const QString path = "/slow/12/" + bad;
    fault.setRoute("/slow/12/vm3.ini",
                   FaultRoute::ok(readFile(served.filePath("www/good/12/vm3.ini"))));
    for (const ProductFile& f : product.files)
        fault.setRoute("/slow/12/" + f.mirrorPath(), FaultRoute::ok(product.mirrorBytes(f)));
    fault.setRoute(path, FaultRoute::drip(product.mirrorBytes(product.files[0]), 100, 50));

    const int goodBefore = nginx.requestedPaths().size();
    SessionRig rig;
    QVERIFY(rig.writeConfig({fault.baseUrl() + "/slow", urls["good"]}, 1) && rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(fault.requests().contains("GET " + path + " HTTP/1.1"), 60000);
    QCOMPARE(rig.session->getStreams().at(0)->fileIndex, 0);
    QVERIFY(rig.session->getTask().getFlags(0) & TaskState::F_PENDING);

    // Wherever the stream goes next, the file arrives whole from there.
    fault.setRoute(path, FaultRoute::ok(product.mirrorBytes(product.files[0])));
    Q_EMIT rig.session->getStreams().at(0)->stream->disconnected();
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), 60000);
    QVERIFY2(rig.finished == 1, rig.dump());
    const QString mirrorUrls = QRegularExpression::escape(fault.baseUrl()) + "/slow|" +
                               QRegularExpression::escape(urls["good"]);
    QVERIFY2(rig.inOrder({"Stream 0 change mirror to (" + mirrorUrls + ")/12", "Stream 0 connected",
                          "Stream 0, " + badName + " OK"}),
             rig.dump());
    // Not a failure of the mirror: nothing marked, no switch announced.
    QCOMPARE(rig.markedAtEnd, (QList<bool>{false, false}));
    QVERIFY(rig.switches.isEmpty());
    QCOMPARE(rig.wrongCopies(product), QStringList());
    QCOMPARE(fault.requests().count("GET " + path + " HTTP/1.1") +
                 timesRequested(requestedFrom("good", goodBefore), bad),
             2);
}

void TestSessionFailover::localFileErrorEndsAndRestartResumes()
{
    const int before = nginx.requestedPaths().size();
    SessionRig rig;
    // A directory where a downloaded file must go; root may write anywhere else.
    const QString blocked = rig.downloadDir + "/b/c.bin";
    QVERIFY(QDir().mkpath(blocked + "/in-the-way"));
    QVERIFY2(rig.run({urls["good"], urls["good"]}, 1) && rig.cancelled == 1, rig.dump());
    QCOMPARE(rig.finished, 0);
    QVERIFY2(rig.count("Stream 0 reported error: ERROR: failed creating .*/b/c\\.bin") > 0,
             rig.dump());
    QCOMPARE(rig.markedAtEnd, (QList<bool>{false, false}));
    QCOMPARE(rig.count("Stream \\d+ change mirror.*") + rig.switches.size(), 0);
    // What was fetched before the fault stays for the restart.
    QCOMPARE(readFile(rig.downloadDir + "/" + bad), product.files[0].content);

    // The disk is fixed; "Restart" runs a new session on the same directory.
    QVERIFY(QDir(blocked).removeRecursively());
    rig.finished = rig.cancelled = 0;
    QVERIFY2(rig.run({urls["good"]}, 1) && rig.finished == 1, rig.dump());
    QCOMPARE(rig.wrongCopies(product), QStringList());
    QCOMPARE(misfetched(requestedFrom("good", before), product), QStringList());
}

void TestSessionFailover::notEnoughDiskSpace()
{
    const int before = nginx.requestedPaths().size();
    // An index that announces more bytes than any test machine's disk holds.
    const quint64 huge = quint64(1) << 52;
    const QString dir = served.filePath("www/huge/12");
    QVERIFY(writeFile(dir + "/vm3.ini", "[a]\nsmall.bin=" + ProductTree::md5("x").toLatin1() +
                                            "::1\nhuge.bin=0123456789abcdef0123456789abcdef::" +
                                            QByteArray::number(huge) + "\n"));
    makeTreeWorldReadable(served.filePath("www/huge"));

    SessionRig rig;
    QVERIFY2(rig.run({nginx.baseUrl() + "/huge"}, 2) && rig.cancelled == 1, rig.dump());
    QCOMPARE(rig.finished, 0);
    const quint64 free = quint64(QStorageInfo(rig.downloadDir).bytesAvailable());
    const QRegularExpression re(QString("Not enough disk space: %1 MB needed, (\\d+) MB free\\.")
                                    .arg((huge + 1 + 999999) / 1000000));
    const QRegularExpressionMatch m = re.match(rig.log.last());
    QVERIFY2(m.hasMatch(), rig.dump());
    // The free space may move a little while the test runs.
    QVERIFY(qAbs(qint64(m.captured(1).toULongLong()) - qint64(free / 1000000)) < 1000);
    QCOMPARE(requestedFrom("huge", before), QStringList{"/huge/12/vm3.ini"});
}

QTEST_GUILESS_MAIN(TestSessionFailover)
#include "tst_session_sessionfailover.moc"
