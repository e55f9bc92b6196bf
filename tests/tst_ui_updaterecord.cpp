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
    std::unique_ptr<QTemporaryDir> scratch;
    QString iniDir, tempRoot;

    QString iniPath() const { return iniDir + "/update.ini"; }
    // Every key of update.ini outside the record.
    QMap<QString, QVariant> otherValues() const
    {
        QSettings settings(iniPath(), QSettings::IniFormat);
        QMap<QString, QVariant> values;
        for (const QString& key : settings.allKeys()) {
            if (!key.startsWith("current/"))
                values.insert(key, settings.value(key));
        }
        return values;
    }

private slots:
    void init()
    {
        scratch = std::make_unique<QTemporaryDir>();
        iniDir = scratch->filePath("install");
        tempRoot = scratch->filePath("tmp");
        QVERIFY(QDir().mkpath(iniDir) && QDir().mkpath(tempRoot));
    }

    void cleanup()
    {
        QDir::setCurrent(QDir::rootPath());
        scratch.reset();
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
        row("version is a path", "../57", "@/voxmere_temp_0", "dir", false, true);
        row("no dir key", "57", "", "dir", false, false);
        row("dir removed", "57", "@/voxmere_temp_0", "none", false, false);
        row("dir is a file", "57", "@/voxmere_temp_0", "file", false, false);
        row("dir is a link to a directory", "57", "@/voxmere_temp_0", "link", false, false);
        row("dir owned by another user", "57", "@/voxmere_temp_0", "foreign", false, false);
        row("foreign name", "57", "@/downloads", "dir", false, false);
        row("relative path", "57", "voxmere_temp_0", "dir", false, false);
        row("dot dot inside", "57", "@/voxmere_temp_0/../voxmere_temp_0", "dir", false, false);
    }

    void usability()
    {
        QFETCH(QString, version);
        QFETCH(QString, dir);
        QFETCH(QString, layout);
        QFETCH(bool, usable);
        QFETCH(bool, dirUsable);

        dir.replace("@", tempRoot);
        // A relative path would resolve from the current directory.
        QVERIFY(QDir::setCurrent(tempRoot));
        if (layout == "dir" || layout == "noini" || layout == "foreign")
            QVERIFY(QDir().mkpath(dir.isEmpty() ? "voxmere_temp_0" : dir));
        else if (layout == "file")
            QVERIFY(writeFile(dir, "x"));
        else if (layout == "link")
            QVERIFY(QFile::link(scratch->path(), dir));
        if (layout == "foreign")
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
        if (layout != "noini") {
            QSettings settings(iniPath(), QSettings::IniFormat);
            if (!version.isEmpty())
                settings.setValue("current/version", version);
            if (!dir.isEmpty())
                settings.setValue("current/dir", dir);
            settings.setValue("current/type", "client");
        }

        QStringList got(3, "untouched");
        QCOMPARE(getExistingUpdateData(iniDir, &got[0], &got[1], &got[2]), usable);
        QCOMPARE(got, usable ? (QStringList{version, "client", dir}) : QStringList(3, "untouched"));
        QCOMPARE(isUsableDownloadDirectory(dir), dirUsable);
    }

    void writeAndRemoveKeepOtherGroups_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("no file") << QByteArray();
        QTest::newRow("values needing escapes")
            << QByteArray("[update]\nproxy=\"http://user:pass@127.0.0.1:3128/a b\"\nstreams=2\n"
                          "[notes]\nlist=a, b, c\nquote=\"say \\\"hi\\\"\"\n");
        QTest::newRow("earlier record of another version")
            << QByteArray("[current]\ndir=/somewhere/else\ntype=old\nversion=3\n"
                          "[update]\nstreams=3\n");
    }
    void writeAndRemoveKeepOtherGroups()
    {
        QFETCH(QByteArray, before);
        if (!before.isEmpty())
            QVERIFY(writeFile(iniPath(), before));
        const QMap<QString, QVariant> others = otherValues();

        const QString dir = tempRoot + "/voxmere_temp_7";
        QVERIFY(QDir().mkpath(dir));
        writeUpdateData(iniDir, "58", dir, "client");
        {
            QSettings settings(iniPath(), QSettings::IniFormat);
            settings.beginGroup("current");
            QCOMPARE(settings.allKeys().size(), 3);
        }
        QStringList got(3);
        QVERIFY(getExistingUpdateData(iniDir, &got[0], &got[1], &got[2]));
        QCOMPARE(got, (QStringList{"58", "client", dir}));
        QCOMPARE(otherValues(), others);

        removeUpdateData(iniDir);
        QVERIFY(!readFile(iniPath()).contains("[current]"));
        QCOMPARE(otherValues(), others);
        QVERIFY(!getExistingUpdateData(iniDir, &got[0], nullptr, nullptr));
    }
};

QTEST_MAIN(TestUpdateRecord)
#include "tst_ui_updaterecord.moc"
