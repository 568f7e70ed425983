// A local recording of a moving test picture, read back as MP4, and the temporary folders
// around it.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <optional>
#include <string>

#include <sys/stat.h>
#include <utime.h>

#include "app/async.h"
#include "app/media_tools_native.h"
#include "tests/support/event_loop.h"
#include "webrtc/media.h"

using namespace zorv;
using zorv::test::awaitTask;

namespace {

// The boxes of an ISO media file, enough to find a track's handler.
struct Box {
    QByteArray type;
    qsizetype body = 0;  // offset of the contents
    // One past the box's last byte. Like body it counts from the start of the whole data, so the
    // pair can be handed straight back to boxesIn to list the children.
    qsizetype end = 0;
};

// Lists the boxes lying side by side in [from, to) without looking inside them. It stops quietly
// at the first one that does not fit, so damaged data gives a shorter list, not an error.
std::vector<Box> boxesIn(const QByteArray& data, qsizetype from, qsizetype to) {
    std::vector<Box> boxes;
    qsizetype at = from;
    while (at + 8 <= to) {
        auto u32 = [&](qsizetype p) {
            // Each byte goes through quint8 because char may be signed, and 0x80 would otherwise
            // spread its sign over the higher bits.
            return (quint64(quint8(data[p])) << 24) | (quint64(quint8(data[p + 1])) << 16) |
                   (quint64(quint8(data[p + 2])) << 8) | quint64(quint8(data[p + 3]));
        };
        quint64 size = u32(at);
        qsizetype header = 8;
        // A 32-bit size of 1 says that the real size is in the eight bytes after the type, which
        // moves the contents to offset 16.
        if (size == 1 && at + 16 <= to) {
            size = (u32(at + 8) << 32) | u32(at + 12);
            header = 16;
        } else if (size == 0) {
            // Size 0 means that the box runs to the end of the range around it.
            size = quint64(to - at);
        }
        if (size < quint64(header) || at + qsizetype(size) > to)
            break;
        // The size counts the header too: a 24-byte box at 100 has its body at 108 and ends at
        // 124, where the next one starts.
        boxes.push_back(Box{data.mid(at + 4, 4), at + header, at + qsizetype(size)});
        at += qsizetype(size);
    }
    return boxes;
}

std::optional<Box> child(const QByteArray& data, const Box& parent, const char* type) {
    for (const Box& b : boxesIn(data, parent.body, parent.end))
        if (b.type == type)
            return b;
    return std::nullopt;
}

// The handler types of the movie's tracks ("vide", "soun", ...).
QStringList trackHandlers(const QByteArray& data) {
    QStringList handlers;
    for (const Box& top : boxesIn(data, 0, data.size())) {
        if (top.type != "moov")
            continue;
        for (const Box& trak : boxesIn(data, top.body, top.end)) {
            if (trak.type != "trak")
                continue;
            auto mdia = child(data, trak, "mdia");
            // A track lacking either box adds no entry, so the list can be shorter than the number
            // of tracks.
            auto hdlr = mdia ? child(data, *mdia, "hdlr") : std::nullopt;
            // version and flags, pre_defined, then the handler type
            if (hdlr && hdlr->body + 12 <= hdlr->end)
                handlers << QString::fromLatin1(data.mid(hdlr->body + 8, 4));
        }
    }
    return handlers;
}

QStringList recordingFolders() {
    return QDir(QDir::tempPath())
        .entryList({QString(LocalRecording::kFolderPrefix) + "*"}, QDir::Dirs | QDir::Hidden);
}

// Runs the task to its end and turns the outcome into text. The marker for success makes a
// comparison fail with a readable message when the expected error did not come.
std::string failureOf(QCoro::Task<QByteArray> task) {
    try {
        awaitTask(std::move(task), 20000);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace

class LocalRecordingTest : public QObject {
    Q_OBJECT

private slots:
    void shortRecordingIsAnMp4WithVideo() {
        webrtc::MediaTrack track(webrtc::TrackSource::testVideo(320, 240, 15));
        LocalRecording recording;
        int limits = 0;
        awaitTask(recording.start({&track}, [&] { ++limits; }));
        QVERIFY(recording.recording());
        // Taken while recording, because the path is needed after stop() to show that the folder
        // is gone.
        const QString folder = QString::fromStdString(recording.folder().value_or(""));
        QVERIFY(QFileInfo(folder).fileName().startsWith("zorv-recording-"));
        struct stat st {};
        QCOMPARE(::stat(folder.toLocal8Bit().constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);  // this user's alone

        QTest::qWait(2500);
        const QByteArray clip = awaitTask(recording.stop(), 20000);
        QVERIFY(clip.size() > 1000);
        // An MP4 opens with a box whose type follows its four size bytes, hence offset 4.
        QCOMPARE(clip.mid(4, 4), QByteArray("ftyp"));
        QCOMPARE(trackHandlers(clip), QStringList({"vide"}));
        QCOMPARE(limits, 0);
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!recording.recording());
        QCOMPARE(failureOf(recording.stop()), std::string("Recording is not active."));
    }

    void stopWithoutStart() {
        LocalRecording recording;
        QCOMPARE(failureOf(recording.stop()), std::string("Recording is not active."));
    }

    void startWithoutVideoLeavesNothing() {
        // A snapshot to compare with, since folders of other recordings may already be in the
        // temporary directory.
        const QStringList before = recordingFolders();
        webrtc::MediaTrack tone(webrtc::TrackSource::testAudio());
        LocalRecording recording;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(recording.start({&tone}, {})));
        QVERIFY(!recording.recording());
        QCOMPARE(recordingFolders(), before);
    }

    // Folders left behind by an earlier run are removed when a recording starts; a recent one
    // (perhaps another copy's live recording) and this user's other files are not.
    void staleFoldersAreRemovedAtStart() {
        const QDir temp(QDir::tempPath());
        const QString stale = temp.filePath("zorv-recording-stale0");
        const QString fresh = temp.filePath("zorv-recording-fresh0");
        for (const QString& f : {stale, fresh}) {
            QVERIFY(QDir().mkpath(f));
            QFile clip(f + "/session.mp4");
            QVERIFY(clip.open(QIODevice::WriteOnly));
            clip.write("old clip");
        }
        struct utimbuf longAgo {
            1000, 1000
        };
        // The times are set only after the clip is written, as creating a file in a folder renews
        // the folder's own modification time.
        QCOMPARE(::utime((stale + "/session.mp4").toLocal8Bit().constData(), &longAgo), 0);
        QCOMPARE(::utime(stale.toLocal8Bit().constData(), &longAgo), 0);

        webrtc::MediaTrack track(webrtc::TrackSource::testVideo(160, 120, 10));
        LocalRecording recording;
        awaitTask(recording.start({&track}, {}));
        // Looked at before stop(), so the removal has to come from start().
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY(QFileInfo::exists(fresh + "/session.mp4"));
        QTest::qWait(1500);
        awaitTask(recording.stop(), 20000);
        // The recording leaves this folder alone, so the test has to clear it away itself.
        QVERIFY(QDir(fresh).removeRecursively());
    }

    // The host name the system reports (uname's node name, read another way).
    void localHostNameIsTheSystemsName() {
        const auto name = localHostName();
        QVERIFY(name.has_value());
        QCOMPARE(*name, QSysInfo::machineHostName());
    }
};

QTEST_GUILESS_MAIN(LocalRecordingTest)
#include "tst_local_recording.moc"
