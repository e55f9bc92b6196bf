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
    void givingUp_data();
    void givingUp();
    void noMirrorEndsFromTheEventLoop();
    void disconnectionReturnsTheFile();
    void localFileErrorEndsAndRestartResumes();
    void notEnoughDiskSpace();

private:
    QString mirrorUrl(const QString& kind) const { return mirrorUrls.value(kind); }
    QStringList requestedFrom(const QString& kind) const;

    QTemporaryDir served;
    NginxServer nginx;
    VsftpdServer vsftpd; // anonymous, serves "good"
    VsftpdServer locked; // password user only
    FaultServer fault;
    quint16 closedPort = 0;
    ProductTree product;
    QMap<QString, QString> mirrorUrls;
};

namespace
{
const int endMs = 60000;
const QString badName = "a-first.bin"; // sorts first, so stream 0 gets it after the index
} // namespace

QStringList TestSessionFailover::requestedFrom(const QString& kind) const
{
    const QString prefix = "/" + kind + "/";
    QStringList out;
    for (const QString& p : nginx.requestedPaths()) {
        if (p.startsWith(prefix))
            out << p;
    }
    return out;
}

void TestSessionFailover::initTestCase()
{
    QVERIFY(served.isValid());
    product.add("a", badName, ProductTree::randomBytes(50000, 11))
        .add("a", "b.bin", ProductTree::randomBytes(20000, 12))
        .add("b", "c.bin", ProductTree::randomBytes(30000, 13))
        .add("b", "d.txt", "four\n");
    const QString www = served.filePath("www");
    product.write(www + "/good", "12", "vm3");
    product.write(served.filePath("ftp/good"), "12", "vm3");

    // Same index, one file with other bytes of the same length.
    const QString corrupt = product.write(www + "/corrupt", "12", "vm3");
    QByteArray other = product.files[0].content;
    other[0] = char(other[0] ^ 1);
    QVERIFY(writeFile(corrupt + "/a/" + badName, other));
    const QString cut = product.write(www + "/short", "12", "vm3");
    QVERIFY(writeFile(cut + "/a/" + badName, product.files[0].content.left(1000)));
    const QString missing = product.write(www + "/missing", "12", "vm3");
    QVERIFY(QFile::remove(missing + "/a/" + badName));
    const QString noindex = product.write(www + "/noindex", "12", "vm3");
    QVERIFY(QFile::remove(noindex + "/vm3.ini"));
    makeTreeWorldReadable(www);

    QVERIFY2(nginx.start(www), qPrintable(nginx.output()));
    QVERIFY2(vsftpd.start(served.filePath("ftp")), qPrintable(vsftpd.output()));
    QVERIFY2(locked.start(served.filePath("ftp"), true, false), qPrintable(locked.output()));

    // The fault server has the index and the files but resets in the middle of the first one.
    QVERIFY(fault.start());
    const QString indexText = QString::fromLatin1(readFile(www + "/good/12/vm3.ini"));
    fault.setRoute("/reset/12/vm3.ini", FaultRoute::ok(indexText.toLatin1()));
    for (const ProductFile& f : product.files) {
        const QByteArray bytes = product.mirrorBytes(f);
        fault.setRoute("/reset/12/" + f.mirrorPath(), f.name == badName
                                                          ? FaultRoute::resetAt(bytes, 1000)
                                                          : FaultRoute::ok(bytes));
    }
    closedPort = testservers::freePort();
    for (const char* kind : {"good", "corrupt", "short", "missing", "noindex"})
        mirrorUrls[kind] = nginx.baseUrl() + "/" + kind;
    mirrorUrls["ftp"] = vsftpd.baseUrl() + "/good";
    mirrorUrls["badlogin"] = QString("ftp://%1:wrong-password@127.0.0.1:%2/good")
                                 .arg(locked.userName())
                                 .arg(locked.port());
    mirrorUrls["reset"] = fault.baseUrl() + "/reset";
    mirrorUrls["refused"] = QString("http://127.0.0.1:%1/good").arg(closedPort);
    mirrorUrls["ftprefused"] = QString("ftp://127.0.0.1:%1/good").arg(closedPort);
    mirrorUrls["gopher"] = QString("gopher://127.0.0.1:%1/good").arg(nginx.port());
}

void TestSessionFailover::failover_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("streams");
    QTest::addColumn<QStringList>("lines"); // patterns the log shows in this order
    QTest::addColumn<QString>("badPath");   // where the first mirror was asked for the bad file

    const QString bad = "a/" + badName;
    QTest::newRow("wrong checksum")
        << "corrupt" << 1
        << QStringList{"Stream 0 reported error: ERROR: Wrong checksum for .*/a/" + badName,
                       "Stream 0 change mirror to 1", "Stream 0 connected",
                       "Stream 0, " + badName + " OK"}
        << bad;
    QTest::newRow("wrong length")
        << "short" << 1
        << QStringList{"Stream 0 reported error: ERROR: Wrong length of .*/a/" + badName +
                           " \\(1000 while required 50000\\)",
                       "Stream 0 change mirror to 1"}
        << bad;
    QTest::newRow("404") << "missing" << 1
                         << QStringList{"Stream 0 reported error: ERROR: .*",
                                        "Stream 0 change mirror to 1", "Stream 0 connected"}
                         << bad;
    QTest::newRow("connection reset mid-body")
        << "reset" << 1
        << QStringList{"Stream 0 reported error: ERROR: .*", "Stream 0 change mirror to 1"}
        << QString();
    QTest::newRow("ftp login refused")
        << "badlogin" << 2
        << QStringList{"Stream 0 got error .*", "Stream 0 change mirror to 1", "Stream 0 connected",
                       "Download file list retrieved."}
        << QString();
    // HTTP has no connect step of its own: the refusal comes with the first request.
    QTest::newRow("http connection refused")
        << "refused" << 2
        << QStringList{"Stream 0 reported error: ERROR: .*", "Stream 0 change mirror to 1",
                       "Download file list retrieved.", "Stream 1 reported error: ERROR: .*",
                       "Stream 1 change mirror to 1"}
        << QString();
    QTest::newRow("ftp connection refused")
        << "ftprefused" << 2
        << QStringList{"Stream 0 got error .*", "Stream 0 change mirror to 1",
                       "Download file list retrieved.", "Stream 1 got error .*",
                       "Stream 1 change mirror to 1"}
        << QString();
    QTest::newRow("unsupported scheme")
        << "gopher" << 3
        << QStringList{"Stream 0 got error .*gopher.*", "Stream 0 change mirror to 1",
                       "Download file list retrieved.", "Stream 1 got error .*gopher.*",
                       "Stream 1 change mirror to 1"}
        << QString();
    QTest::newRow("no index on the first mirror")
        << "noindex" << 2
        << QStringList{"Stream 0 reported error: ERROR: .*", "Stream 0 change mirror to 1",
                       "Stream 0 connected", "Download file list retrieved."}
        << QString();
}

void TestSessionFailover::failover()
{
    QFETCH(QString, first);
    QFETCH(int, streams);
    QFETCH(QStringList, lines);
    QFETCH(QString, badPath);

    const int goodBefore = requestedFrom("good").size();
    const int firstBefore = requestedFrom(first).size();
    SessionRig rig;
    QVERIFY(rig.writeMirrors({MirrorEntry{mirrorUrl(first)}, MirrorEntry{mirrorUrl("good")}}));
    QVERIFY(rig.writeSettings(streams));
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), endMs);
    QVERIFY2(rig.finished == 1 && rig.cancelled == 0, qPrintable(rig.log.join('\n')));
    QVERIFY2(rig.inOrder(lines), qPrintable(rig.log.join('\n')));
    QCOMPARE(rig.markedAtEnd, (QList<bool>{true, false}));
    QVERIFY(!rig.switches.isEmpty());
    QCOMPARE(rig.switches.first(), 0);
    QCOMPARE(rig.switches.size(), rig.count("Stream \\d+ change mirror to \\d+"));
    QCOMPARE(rig.log.last(), QString("Download finished."));

    for (const ProductFile& f : product.files)
        QCOMPARE(readFile(rig.downloadDir + "/" + f.mirrorPath()), product.mirrorBytes(f));
    if (!badPath.isEmpty()) {
        // The first mirror was asked for the bad file once; the good one supplied it.
        QCOMPARE(timesRequested(requestedFrom(first).mid(firstBefore), badPath), 1);
        QCOMPARE(timesRequested(requestedFrom("good").mid(goodBefore), badPath), 1);
    }
    if (first == "noindex") {
        QCOMPARE(timesRequested(requestedFrom(first).mid(firstBefore), "12/vm3.ini"), 1);
        QCOMPARE(timesRequested(requestedFrom("good").mid(goodBefore), "12/vm3.ini"), 1);
    }
    if (first == "badlogin")
        QVERIFY(locked.failedLoginCount() >= 1);
    if (first == "reset")
        QVERIFY(fault.requests().contains("GET /reset/12/a/" + badName + " HTTP/1.1"));
}

void TestSessionFailover::givingUp_data()
{
    QTest::addColumn<QStringList>("mirrors");
    QTest::addColumn<int>("streams");
    QTest::addColumn<int>("givenUp"); // streams that log "can't continue"

    QTest::newRow("one mirror without the file, one stream") << QStringList{"missing"} << 1 << 1;
    // The second stream still has the mirror when the first gives up; it takes the file back
    // and fails on it too.
    QTest::newRow("one mirror without the file, two streams") << QStringList{"missing"} << 2 << 2;
    QTest::newRow("two mirrors, both corrupt") << QStringList{"corrupt", "short"} << 1 << 1;
    QTest::newRow("every connection fails")
        << QStringList{"ftprefused", "badlogin", "gopher"} << 3 << 1;
    QTest::newRow("no mirror has the index") << QStringList{"noindex", "refused"} << 2 << 1;
}

void TestSessionFailover::givingUp()
{
    QFETCH(QStringList, mirrors);
    QFETCH(int, streams);
    QFETCH(int, givenUp);

    SessionRig rig;
    QList<MirrorEntry> entries;
    for (const QString& m : mirrors)
        entries << MirrorEntry{mirrorUrl(m)};
    QVERIFY(rig.writeMirrors(entries));
    QVERIFY(rig.writeSettings(streams));
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), endMs);
    QTest::qWait(100);
    QVERIFY2(rig.cancelled == 1 && rig.finished == 0, qPrintable(rig.log.join('\n')));
    QCOMPARE(rig.signalsAfterEnd, 0);
    QCOMPARE(rig.count("Stream \\d+ can't continue - all mirrors reported error"), givenUp);
    QVERIFY(rig.log.last().endsWith("can't continue - all mirrors reported error"));
    QCOMPARE(rig.markedAtEnd, QList<bool>(mirrors.size(), true));
    QVERIFY(rig.find("Download finished.") < 0);
}

void TestSessionFailover::noMirrorEndsFromTheEventLoop()
{
    SessionRig rig;
    QVERIFY(rig.writeMirrors({}));
    QVERIFY(rig.writeSettings(2));
    QVERIFY(!rig.start());
    // Never inside startUpdate: the owner may not be ready to release the session yet.
    QCOMPARE(rig.cancelled, 0);
    QVERIFY(rig.log.isEmpty());
    QTRY_COMPARE(rig.cancelled, 1);
    QCOMPARE(rig.log.size(), 1);
    QVERIFY(rig.log.first().contains(rig.mirrorsFile));
    QTest::qWait(50);
    QCOMPARE(rig.cancelled, 1);
    QCOMPARE(rig.finished, 0);
}

void TestSessionFailover::disconnectionReturnsTheFile()
{
    // A mirror that sends the first file slowly enough to be mid-transfer when the stream
    // reports that its connection went away.
    const QString path = "/slow/12/a/" + badName;
    fault.setRoute("/slow/12/vm3.ini",
                   FaultRoute::ok(readFile(served.filePath("www/good/12/vm3.ini"))));
    for (const ProductFile& f : product.files)
        fault.setRoute("/slow/12/" + f.mirrorPath(), FaultRoute::ok(product.mirrorBytes(f)));
    fault.setRoute(path, FaultRoute::drip(product.mirrorBytes(product.files[0]), 100, 50));

    const int goodBefore = requestedFrom("good").size();
    SessionRig rig;
    QVERIFY(
        rig.writeMirrors({MirrorEntry{fault.baseUrl() + "/slow"}, MirrorEntry{mirrorUrl("good")}}));
    QVERIFY(rig.writeSettings(1));
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(fault.requests().contains("GET " + path + " HTTP/1.1"), endMs);
    QCOMPARE(rig.session->getStreams().at(0)->fileIndex, 0);
    QVERIFY(rig.session->getTask().getFlags(0) & TaskState::F_PENDING);

    // Wherever the stream goes next, the file arrives whole from there.
    fault.setRoute(path, FaultRoute::ok(product.mirrorBytes(product.files[0])));
    Q_EMIT rig.session->getStreams().at(0)->stream->disconnected();
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), endMs);
    QVERIFY2(rig.finished == 1, qPrintable(rig.log.join('\n')));
    QVERIFY2(
        rig.inOrder({"Stream 0 change mirror to (" + QRegularExpression::escape(fault.baseUrl()) +
                         "/slow|" + QRegularExpression::escape(nginx.baseUrl()) + "/good)/12",
                     "Stream 0 connected", "Stream 0, " + badName + " OK"}),
        qPrintable(rig.log.join('\n')));
    // Not a failure of the mirror: nothing marked, no switch announced.
    QCOMPARE(rig.markedAtEnd, (QList<bool>{false, false}));
    QVERIFY(rig.switches.isEmpty());
    for (const ProductFile& f : product.files)
        QCOMPARE(readFile(rig.downloadDir + "/" + f.mirrorPath()), product.mirrorBytes(f));
    const int asked = fault.requests().count("GET " + path + " HTTP/1.1") +
                      timesRequested(requestedFrom("good").mid(goodBefore), "a/" + badName);
    QCOMPARE(asked, 2);
}

void TestSessionFailover::localFileErrorEndsAndRestartResumes()
{
    const int before = requestedFrom("good").size();
    SessionRig rig;
    QVERIFY(rig.writeMirrors({MirrorEntry{mirrorUrl("good")}, MirrorEntry{mirrorUrl("ftp")}}));
    QVERIFY(rig.writeSettings(1));
    // A directory where a downloaded file must go; root may write anywhere else.
    const QString blocked = rig.downloadDir + "/b/c.bin";
    QVERIFY(QDir().mkpath(blocked + "/in-the-way"));
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), endMs);
    QVERIFY2(rig.cancelled == 1 && rig.finished == 0, qPrintable(rig.log.join('\n')));
    QVERIFY2(rig.find("Stream 0 reported error: ERROR: failed creating .*/b/c\\.bin") >= 0,
             qPrintable(rig.log.join('\n')));
    QCOMPARE(rig.markedAtEnd, (QList<bool>{false, false}));
    QVERIFY(rig.switches.isEmpty());
    QVERIFY(rig.find("Stream \\d+ change mirror.*") < 0);
    // What was fetched before the fault stays for the restart.
    QCOMPARE(readFile(rig.downloadDir + "/a/" + badName), product.files[0].content);
    const QStringList first = requestedFrom("good").mid(before);
    QCOMPARE(timesRequested(first, "b/c.bin"), 0);

    // The disk is fixed; "Restart" runs a new session on the same directory.
    QVERIFY(QDir(blocked).removeRecursively());
    rig.log.clear();
    rig.progress.clear();
    rig.finished = rig.cancelled = rig.signalsAfterEnd = 0;
    const int restartBefore = requestedFrom("good").size();
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), endMs);
    QVERIFY2(rig.finished == 1, qPrintable(rig.log.join('\n')));
    const QStringList second = requestedFrom("good").mid(restartBefore);
    for (const ProductFile& f : product.files) {
        QCOMPARE(readFile(rig.downloadDir + "/" + f.mirrorPath()), product.mirrorBytes(f));
        QCOMPARE(timesRequested(second, f.mirrorPath()) + timesRequested(first, f.mirrorPath()), 1);
    }
}

void TestSessionFailover::notEnoughDiskSpace()
{
    const int before = requestedFrom("huge").size();
    // An index that announces more bytes than any test machine's disk holds.
    const quint64 huge = quint64(1) << 52;
    const QString dir = served.filePath("www/huge/12");
    QVERIFY(writeFile(dir + "/vm3.ini", "[a]\nsmall.bin=" + ProductTree::md5("x").toLatin1() +
                                            "::1\nhuge.bin=0123456789abcdef0123456789abcdef::" +
                                            QByteArray::number(huge) + "\n"));
    makeTreeWorldReadable(served.filePath("www/huge"));

    SessionRig rig;
    QVERIFY(rig.writeMirrors({MirrorEntry{nginx.baseUrl() + "/huge"}}));
    QVERIFY(rig.writeSettings(2));
    QVERIFY(rig.start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.ended(), endMs);
    QVERIFY2(rig.cancelled == 1 && rig.finished == 0, qPrintable(rig.log.join('\n')));
    const quint64 free = quint64(QStorageInfo(rig.downloadDir).bytesAvailable());
    const quint64 neededMb = (huge + 1 + 999999) / 1000000;
    const QRegularExpression re(
        QString("Not enough disk space: %1 MB needed, (\\d+) MB free\\.").arg(neededMb));
    const QRegularExpressionMatch m = re.match(rig.log.last());
    QVERIFY2(m.hasMatch(), qPrintable(rig.log.join('\n')));
    // The free space may move a little while the test runs.
    QVERIFY(qAbs(qint64(m.captured(1).toULongLong()) - qint64(free / 1000000)) < 1000);
    // Nothing but the index was fetched.
    const QStringList requested = requestedFrom("huge").mid(before);
    QCOMPARE(requested, QStringList{"/huge/12/vm3.ini"});
}

QTEST_GUILESS_MAIN(TestSessionFailover)
#include "tst_session_sessionfailover.moc"
