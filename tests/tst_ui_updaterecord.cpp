#include "approottesting.h"
#include "producttree.h"
#include "updaterecord.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class TestUpdateRecord : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir* scratch = nullptr;
    QString iniDir;
    QString tempRoot;

    QString iniPath() const { return iniDir + "/update.ini"; }

    void writeRecord(const QVariant& version, const QVariant& dir, const QVariant& type)
    {
        QSettings settings(iniPath(), QSettings::IniFormat);
        if (version.isValid())
            settings.setValue("current/version", version);
        if (dir.isValid())
            settings.setValue("current/dir", dir);
        if (type.isValid())
            settings.setValue("current/type", type);
    }

    QString sectionText(const QString& group) const
    {
        const QString text = QString::fromUtf8(readFile(iniPath()));
        const int start = text.indexOf("[" + group + "]");
        if (start < 0)
            return QString();
        const int end = text.indexOf("\n[", start);
        return text.mid(start, end < 0 ? -1 : end - start).trimmed();
    }

private slots:
    void init()
    {
        scratch = new QTemporaryDir;
        QVERIFY(scratch->isValid());
        iniDir = scratch->filePath("install");
        tempRoot = scratch->filePath("tmp");
        QVERIFY(QDir().mkpath(iniDir));
        QVERIFY(QDir().mkpath(tempRoot));
    }

    void cleanup()
    {
        setAppRootPathForTesting(QString());
        delete scratch;
        scratch = nullptr;
    }

    void usability_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("dir"); // @ stands for the scratch temporary directory
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<bool>("dirUsable");

        const auto row = [](const char* name, const char* version, const char* dir,
                            const char* layout, bool usable, bool dirUsable) {
            QTest::newRow(name) << QString(version) << QString(dir) << QString(layout) << usable
                                << dirUsable;
        };
        row("usable", "57", "@/voxmere_temp_0", "dir", true, true);
        row("no update.ini", "57", "@/voxmere_temp_0", "noini", false, true);
        row("no version key", "", "@/voxmere_temp_0", "dir", false, true);
        row("version not decimal", "5a", "@/voxmere_temp_0", "dir", false, true);
        row("version is a path", "../57", "@/voxmere_temp_0", "dir", false, true);
        row("no dir key", "57", "", "dir", false, false);
        row("dir removed", "57", "@/voxmere_temp_0", "none", false, false);
        row("dir is a file", "57", "@/voxmere_temp_0", "file", false, false);
        row("dir is a link to a directory", "57", "@/voxmere_temp_0", "link", false, false);
        row("dir owned by another user", "57", "@/voxmere_temp_0", "foreign", false, false);
        row("foreign name", "57", "@/downloads", "dir", false, false);
        row("name prefix cut short", "57", "@/voxmere_temp", "dir", false, false);
        row("relative path", "57", "voxmere_temp_0", "dir", false, false);
        row("trailing slash", "57", "@/voxmere_temp_0/", "dir", false, false);
        row("dot dot inside", "57", "@/voxmere_temp_0/../voxmere_temp_0", "dir", false, false);
        row("root", "57", "/", "none", false, false);
    }

    void usability()
    {
        QFETCH(QString, version);
        QFETCH(QString, dir);
        QFETCH(QString, layout);
        QFETCH(bool, usable);
        QFETCH(bool, dirUsable);

        dir.replace("@", tempRoot);
        const QString target = tempRoot + "/voxmere_temp_0";
        if ((layout == "dir" || layout == "noini") && dir.startsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(dir));
        } else if (layout == "dir") {
            // A relative path that would resolve from the current directory.
            QVERIFY(QDir().mkpath(target));
            QVERIFY(QDir::setCurrent(tempRoot));
        } else if (layout == "file") {
            QVERIFY(writeFile(dir, "x"));
        } else if (layout == "link") {
            QVERIFY(QDir().mkpath(tempRoot + "/elsewhere"));
            QVERIFY(QFile::link(tempRoot + "/elsewhere", dir));
        } else if (layout == "foreign") {
            QVERIFY(QDir().mkpath(dir));
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
        }
        if (layout != "noini")
            writeRecord(version.isEmpty() ? QVariant() : version, dir.isEmpty() ? QVariant() : dir,
                        "client");

        QStringList got(3, "untouched");
        QCOMPARE(getExistingUpdateData(iniDir, &got[0], &got[1], &got[2]), usable);
        QCOMPARE(got, usable ? (QStringList{version, "client", dir}) : QStringList(3, "untouched"));
        QCOMPARE(isUsableDownloadDirectory(dir), dirUsable);
        QDir::setCurrent(QDir::rootPath());
    }

    void writeAndRemoveKeepOtherGroups_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("no file") << QByteArray();
        QTest::newRow("proxy and streams")
            << QByteArray("[update]\nproxy=http://user:pass@127.0.0.1:3128\nstreams=6\n");
        QTest::newRow("values needing escapes")
            << QByteArray("[update]\nproxy=\"http://127.0.0.1:3128/a b\"\nstreams=2\n"
                          "[notes]\nlist=a, b, c\nquote=\"say \\\"hi\\\"\"\n");
        QTest::newRow("earlier record of another version")
            << QByteArray("[current]\ndir=/somewhere/else\ntype=old\nversion=3\nextra=1\n"
                          "[update]\nstreams=3\n");
    }
    void writeAndRemoveKeepOtherGroups()
    {
        QFETCH(QByteArray, before);
        if (!before.isEmpty())
            QVERIFY(writeFile(iniPath(), before));

        // What the rest of the file means, and its text as the settings class writes it.
        QMap<QString, QVariant> others;
        {
            QSettings settings(iniPath(), QSettings::IniFormat);
            for (const QString& key : settings.allKeys()) {
                if (!key.startsWith("current/"))
                    others.insert(key, settings.value(key));
            }
            // Let the settings class write the file once, so that its text is in its own form.
            settings.remove("current");
            settings.setValue("rewrite/marker", 1);
            settings.sync();
            settings.remove("rewrite");
        }
        const QString updateText = sectionText("update");

        const QString dir = tempRoot + "/voxmere_temp_7";
        QVERIFY(QDir().mkpath(dir));
        writeUpdateData(iniDir, "58", dir, "client");
        {
            QSettings settings(iniPath(), QSettings::IniFormat);
            settings.beginGroup("current");
            QCOMPARE(settings.allKeys().size(), 3);
            QCOMPARE(
                (QStringList{settings.value("version").toString(), settings.value("dir").toString(),
                             settings.value("type").toString()}),
                (QStringList{"58", dir, "client"}));
            settings.endGroup();
            for (auto it = others.cbegin(); it != others.cend(); ++it)
                QCOMPARE(settings.value(it.key()), it.value());
        }
        QCOMPARE(sectionText("update"), updateText);
        QString version;
        QVERIFY(getExistingUpdateData(iniDir, &version, nullptr, nullptr));
        QCOMPARE(version, QString("58"));

        removeUpdateData(iniDir);
        {
            QSettings settings(iniPath(), QSettings::IniFormat);
            QVERIFY(!settings.childGroups().contains("current"));
            QMap<QString, QVariant> after;
            for (const QString& key : settings.allKeys())
                after.insert(key, settings.value(key));
            QCOMPARE(after, others);
        }
        QVERIFY(!readFile(iniPath()).contains("[current]"));
        QCOMPARE(sectionText("update"), updateText);
        QVERIFY(!getExistingUpdateData(iniDir, &version, nullptr, nullptr));
    }
};

QTEST_MAIN(TestUpdateRecord)
#include "tst_ui_updaterecord.moc"
