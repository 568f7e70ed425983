// Touch gestures as contact traces through zorv-screen-lab's gestures component, in virtual
// time: each row is a trace and the intent lines it must print, in order.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

// Compact JSON lines; a trace row is written with single quotes for readability.
QByteArray lines(const QStringList& rows) {
    // Every single quote becomes a double quote, so a row cannot hold an apostrophe inside a
    // string. Each row ends in a newline, which gives the child one JSON object per line.
    QByteArray out;
    for (const QString& r : rows) {
        out += QString(r).replace('\'', '"').toUtf8() + "\n";
    }
    return out;
}

// The 'at' value is the trace's own clock in milliseconds, not real time.
QString down(int at, int id, double x, double y) {
    return QStringLiteral("{'at':%1,'event':'down','id':%2,'x':%3,'y':%4,'kind':'touch'}")
        .arg(at).arg(id).arg(x).arg(y);
}
// Built from down() by swapping the event name. The match includes the single quotes, so it has to
// happen before lines() turns them into double quotes.
QString move(int at, int id, double x, double y) {
    return QString(down(at, id, x, y)).replace("'down'", "'move'");
}
QString up(int at, int id, double x, double y) {
    return QString(down(at, id, x, y)).replace("'down'", "'up'");
}

}  // namespace

class TestSessionGestures : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs the two slots by the _data suffix: trace() runs once for each row added here,
    // so renaming one means renaming both.
    void trace_data();
    void trace();
};

void TestSessionGestures::trace_data() {
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QStringList>("expected");

    // The tap is reported when the finger lifts, at the lift position: 107.9, not the 100 where it
    // landed.
    QTest::newRow("7.9 px is a tap")
        << QStringList{down(0, 1, 100, 100), move(20, 1, 107.9, 100), up(40, 1, 107.9, 100)}
        << QStringList{"{'at':40,'cb':'onTap','x':107.9,'y':100.0}"};
    // The drag starts when the 8 px are reached, but from the landing point: start at 100, then a
    // move to 108, both at 20 ms.
    QTest::newRow("8 px is a drag, never a tap")
        << QStringList{down(0, 1, 100, 100), move(20, 1, 108, 100), up(40, 1, 108, 100)}
        << QStringList{"{'at':20,'cb':'onDragStart','x':100.0,'y':100.0}",
                       "{'at':20,'cb':'onDragMove','x':108.0,'y':100.0}",
                       "{'at':40,'cb':'onDragEnd','x':108.0,'y':100.0,'tap':false}"};
    // Deltas run from the last reported position. The first carries the whole 8 px, the next is
    // 110 - 108 = 2 and 101 - 100 = 1.
    QTest::newRow("8 px in touchpad mode moves the cursor")
        << QStringList{"{'settings':{'trackpad':true}}", down(0, 1, 100, 100),
                       move(20, 1, 108, 100), move(30, 1, 110, 101), up(40, 1, 110, 101)}
        << QStringList{"{'at':20,'cb':'onTrackpadMove','dx':8.0,'dy':0.0}",
                       "{'at':30,'cb':'onTrackpadMove','dx':2.0,'dy':1.0}",
                       "{'at':40,'cb':'onTrackpadMoveEnd'}"};

    const QString phone = "{'settings':{'doubleTapDrag':true}}";
    // The gap runs from the first lift to the second landing, 350 - 50 = 300 ms, and the distance
    // is 118 - 100 = 18 px. Start and end both carry the first tap's point, 100, and a 50 ms hold
    // counts as a tap.
    QTest::newRow("double-tap drag at 300 ms and 18 px")
        << QStringList{phone, down(0, 1, 100, 100), up(50, 1, 100, 100), down(350, 2, 118, 100),
                       up(400, 2, 118, 100)}
        << QStringList{"{'at':50,'cb':'onTap','x':100.0,'y':100.0}",
                       "{'at':350,'cb':'onDragStart','x':100.0,'y':100.0}",
                       "{'at':400,'cb':'onDragEnd','x':100.0,'y':100.0,'tap':true}"};
    // The hold is 850 - 350 = 500 ms. The 2 px of movement prints no onDragMove, and the end point
    // stays at 100.
    QTest::newRow("double-tap drag held 500 ms is no tap")
        << QStringList{phone, down(0, 1, 100, 100), up(50, 1, 100, 100), down(350, 2, 118, 100),
                       move(400, 2, 120, 100), up(850, 2, 120, 100)}
        << QStringList{"{'at':50,'cb':'onTap','x':100.0,'y':100.0}",
                       "{'at':350,'cb':'onDragStart','x':100.0,'y':100.0}",
                       "{'at':850,'cb':'onDragEnd','x':100.0,'y':100.0,'tap':false}"};
    // Only the time is over the limit here: 351 - 50 = 301 ms, still at 18 px. The second tap then
    // reports its own position, 118.
    QTest::newRow("second tap 301 ms later is a tap")
        << QStringList{phone, down(0, 1, 100, 100), up(50, 1, 100, 100), down(351, 2, 118, 100),
                       up(400, 2, 118, 100)}
        << QStringList{"{'at':50,'cb':'onTap','x':100.0,'y':100.0}",
                       "{'at':400,'cb':'onTap','x':118.0,'y':100.0}"};
    // Only the distance is over the limit here: 19 px, still at 300 ms.
    QTest::newRow("second tap 19 px away is a tap")
        << QStringList{phone, down(0, 1, 100, 100), up(50, 1, 100, 100), down(350, 2, 119, 100),
                       up(400, 2, 119, 100)}
        << QStringList{"{'at':50,'cb':'onTap','x':100.0,'y':100.0}",
                       "{'at':400,'cb':'onTap','x':119.0,'y':100.0}"};

    // Input is released as soon as the second finger lands at 20 ms, since a drag is already
    // running. After the third finger nothing more is printed, even for the finger left alone at
    // 70 ms.
    QTest::newRow("third finger abandons everything")
        << QStringList{down(0, 1, 100, 100), move(10, 1, 120, 100), down(20, 2, 200, 100),
                       down(30, 3, 300, 100), move(40, 1, 100, 400), move(40, 2, 200, 400),
                       up(50, 3, 300, 100), up(60, 2, 200, 400), move(70, 1, 150, 200),
                       up(80, 1, 150, 200)}
        << QStringList{"{'at':10,'cb':'onDragStart','x':100.0,'y':100.0}",
                       "{'at':10,'cb':'onDragMove','x':120.0,'y':100.0}",
                       "{'at':20,'cb':'releaseInput'}"};

    // Both fingers 400 px up: 1600 of wheel, more than one packet takes.
    QTest::newRow("scroll past 1200 flushed as several packets")
        << QStringList{down(0, 1, 100, 100), down(10, 2, 200, 100), move(20, 1, 100, 90),
                       move(20, 2, 200, 90), move(20, 1, 100, -300), move(20, 2, 200, -300),
                       up(20, 1, 100, -300), up(30, 2, 200, -300)}
        << QStringList{"{'at':20,'cb':'onScrollStart','x':150.0,'y':100.0}",
                       "{'at':20,'cb':'onScroll','dx':0.0,'dy':1200.0}",
                       "{'at':20,'cb':'onScroll','dx':0.0,'dy':400.0}"};
    // Wheel is four units per pixel. The first 20 px give 80, sent at 20 + 16 = 36 ms. The next
    // 14.5 px give 58, sent as 40 with 18 dropped, and the lift at 60 ms flushes it early.
    QTest::newRow("scroll sent every 16 ms, coarse steps drop the rest")
        << QStringList{"{'settings':{'coarseWheel':true}}", down(0, 1, 100, 100),
                       down(10, 2, 200, 100), move(20, 1, 100, 80), move(20, 2, 200, 80),
                       move(50, 1, 100, 65.5), move(50, 2, 200, 65.5), up(60, 1, 100, 65.5),
                       up(70, 2, 200, 65.5)}
        << QStringList{"{'at':36,'cb':'onScrollStart','x':150.0,'y':100.0}",
                       "{'at':36,'cb':'onScroll','dx':0.0,'dy':80.0}",
                       "{'at':60,'cb':'onScroll','dx':0.0,'dy':40.0}"};
    // Both fingers move 30 px sideways together, and not even an onScrollStart may appear.
    QTest::newRow("sideways scroll the peer cannot take is abandoned")
        << QStringList{down(0, 1, 100, 100), down(10, 2, 200, 100), move(20, 1, 130, 100),
                       move(20, 2, 230, 100), up(30, 1, 130, 100), up(40, 2, 230, 100)}
        << QStringList{};
    // Each factor is relative to the previous one: the finger gap goes 100, 140, 160, giving 1.4
    // and then 160 / 140. The moves at 40 and 41 ms merge into one zoom, and the focal point stays
    // at 150 although the final midpoint is 160.
    QTest::newRow("pinch zooms once a frame about the focal point")
        << QStringList{down(0, 1, 100, 100), down(10, 2, 200, 100), move(20, 1, 80, 100),
                       move(20, 2, 220, 100), move(40, 2, 230, 100), move(41, 2, 240, 100),
                       up(60, 1, 80, 100), up(70, 2, 240, 100)}
        << QStringList{"{'at':32,'cb':'onZoom','x':150.0,'y':100.0,'factor':1.4}",
                       "{'at':48,'cb':'onZoom','x':150.0,'y':100.0,'factor':1.1428571428571428}"};
    // Reported when the last finger lifts, from the landing points: the 2 px drift of the first
    // finger does not shift the midpoint to 151.
    QTest::newRow("two-finger tap is a secondary tap at the midpoint")
        << QStringList{"{'settings':{'secondaryClick':true}}", down(0, 1, 100, 100),
                       down(10, 2, 200, 100), up(100, 1, 102, 100), up(120, 2, 200, 100)}
        << QStringList{"{'at':120,'cb':'onSecondaryTap','x':150.0,'y':100.0}"};
    QTest::newRow("long press released in place is a secondary tap")
        << QStringList{"{'settings':{'secondaryClick':true}}", down(0, 1, 100, 100),
                       up(600, 1, 100, 100)}
        << QStringList{"{'at':600,'cb':'onSecondaryTap','x':100.0,'y':100.0}"};
    // The 18 px move at 10 ms prints no drag although it is past 8 px. The result is a direction,
    // dx 1.0, not the 38 px travelled.
    QTest::newRow("edge swipe opens the menu instead of dragging")
        << QStringList{"{'settings':{'edge':true}}", down(0, 1, 2, 300), move(10, 1, 20, 302),
                       move(20, 1, 40, 303), up(30, 1, 40, 303)}
        << QStringList{"{'at':20,'cb':'onEdgeSwipe','dx':1.0,'dy':0.0}"};
    // The finger stays ignored until it lifts: its move at 40 ms prints nothing, not even as a
    // trackpad move.
    QTest::newRow("settings change mid-drag releases input")
        << QStringList{down(0, 1, 100, 100), move(20, 1, 120, 100),
                       "{'at':30,'settings':{'trackpad':true}}", move(40, 1, 140, 100),
                       up(50, 1, 140, 100)}
        << QStringList{"{'at':20,'cb':'onDragStart','x':100.0,'y':100.0}",
                       "{'at':20,'cb':'onDragMove','x':120.0,'y':100.0}",
                       "{'at':30,'cb':'releaseInput'}"};
    QTest::newRow("mouse contacts are not gestures")
        << QStringList{QString(down(0, 1, 100, 100)).replace("touch", "mouse"),
                       QString(up(40, 1, 100, 100)).replace("touch", "mouse")}
        << QStringList{};
}

void TestSessionGestures::trace() {
    QFETCH(QStringList, input);
    QFETCH(QStringList, expected);
    QProcess p;
    // ZORV_SCREEN_LAB_PATH has to be defined by the build as a string literal.
    p.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), {"gestures"});
    QVERIFY(p.waitForStarted());
    p.write(lines(input));
    // Signals end of input; a child that reads until then would otherwise keep waiting and run
    // into the 30 s timeout.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QStringList got;
    for (const QByteArray& l : p.readAllStandardOutput().split('\n')) {
        if (!l.trimmed().isEmpty()) {
            // Parsing and printing again evens out key order, spacing and number style, so 100.0
            // equals 100. Values must still match exactly.
            got << QString::fromUtf8(QJsonDocument::fromJson(l).toJson(QJsonDocument::Compact));
        }
    }
    QStringList want;
    for (const QString& e : expected) {
        want << QString::fromUtf8(QJsonDocument::fromJson(lines({e}).trimmed())
                                      .toJson(QJsonDocument::Compact));
    }
    // Comparing whole lists makes a missing, extra or reordered intent fail, and lets an empty
    // list prove silence.
    QCOMPARE(got, want);
}

// No GUI application is created, so the test needs no display.
QTEST_GUILESS_MAIN(TestSessionGestures)
#include "tst_session_gestures.moc"
