// The input packet's rules as the host applies them before anything reaches the program, and
// the wire forms of the input issues.
#include <QtTest>

#include "app/input_packet.h"

using Json = nlohmann::ordered_json;

// Table rows check whole packets against `validInput`; the other two tests call the text limit and
// the issue conversions directly. Nearly every rule has a row just inside it and one just outside,
// so a moved limit shows up by name.
class TestInputPacket : public QObject {
    Q_OBJECT
private slots:
    void packets_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("valid");
        // Packets are raw string literals, so an escape such as `\n` reaches the JSON parser
        // intact and becomes a character there.
        const auto row = [](const char* name, const char* packet, bool valid) {
            QTest::newRow(name) << QByteArray(packet) << valid;
        };
        // Both ends of the 0 to 1 range are valid; the next row is just past it.
        row("pointer corners", R"({"action":"pointer","phase":"move","x":0,"y":1})", true);
        row("pointer past 1", R"({"action":"pointer","phase":"move","x":1.0001,"y":0})", false);
        row("pointer x text", R"({"action":"pointer","phase":"move","x":"0.5","y":0})", false);
        row("pointer no phase", R"({"action":"pointer","x":0.5,"y":0.5})", false);
        // A null button is accepted like an absent one. This is not general: a null `smooth` is
        // refused further down.
        row("button null", R"({"action":"pointer","phase":"down","x":0,"y":0,"button":null})", true);
        row("button 2", R"({"action":"pointer","phase":"down","x":0,"y":0,"button":2})", true);
        row("button 3", R"({"action":"pointer","phase":"down","x":0,"y":0,"button":3})", false);
        row("button text", R"({"action":"pointer","phase":"down","x":0,"y":0,"button":"1"})", false);
        row("key", R"({"action":"key","key":"Backquote","down":false})", true);
        // Function keys run from F1 to F12, so F0 and F13 fail. Names must match whole and in
        // case: `Digit10` and `keya` fail as well.
        row("key F12", R"({"action":"key","key":"F12","down":true})", true);
        row("key lower", R"({"action":"key","key":"keya","down":true})", false);
        row("key F13", R"({"action":"key","key":"F13","down":true})", false);
        row("key F0", R"({"action":"key","key":"F0","down":true})", false);
        row("key Digit10", R"({"action":"key","key":"Digit10","down":true})", false);
        row("key numpad", R"({"action":"key","key":"Numpad1","down":true})", false);
        row("key no down", R"({"action":"key","key":"KeyA"})", false);
        // Six keys are the most a chord may hold.
        row("chord six",
            R"({"action":"chord","keys":["KeyA","KeyB","KeyC","KeyD","KeyE","KeyF"]})", true);
        row("chord seven",
            R"({"action":"chord","keys":["KeyA","KeyB","KeyC","KeyD","KeyE","KeyF","KeyG"]})",
            false);
        row("chord empty", R"({"action":"chord","keys":[]})", false);
        row("chord repeated", R"({"action":"chord","keys":["KeyA","KeyA"]})", false);
        row("chord unknown", R"({"action":"chord","keys":["KeyA","Hyper"]})", false);
        // The value inside is a known key, but the keys must come as an array.
        row("chord map", R"({"action":"chord","keys":{"a":"KeyA"}})", false);
        // The two escapes are a surrogate pair that the parser joins into one character.
        row("text emoji", R"({"action":"text","text":"\ud83d\ude00"})", true);
        // Control characters are refused in text: line break, tab and, two rows down, U+0085 from
        // the C1 range.
        row("text line break", R"({"action":"text","text":"a\nb"})", false);
        row("text tab", R"({"action":"text","text":"a\tb"})", false);
        row("text C1", R"({"action":"text","text":"a\u0085"})", false);
        row("text empty", R"({"action":"text","text":""})", false);
        row("scroll 1200", R"({"action":"scroll","delta":1200})", true);
        row("scroll 1200.5", R"({"action":"scroll","delta":1200.5})", false);
        // A scroll position needs both coordinates or neither; "scroll full" has both.
        row("scroll x only", R"({"action":"scroll","delta":1,"x":0.5})", false);
        row("scroll smooth null", R"({"action":"scroll","delta":1,"smooth":null})", false);
        row("scroll full", R"({"action":"scroll","delta":-3,"deltaX":4,"smooth":true,"x":0,"y":1})",
            true);
        row("unknown action", R"({"action":"swipe"})", false);
        // Fields the rules do not know leave a packet valid.
        row("marks ignored",
            R"({"action":"pointer","phase":"up","x":0,"y":0,"interaction":3,"holdTicket":1})", true);
    }
    void packets() {
        QFETCH(QByteArray, packet);
        QFETCH(bool, valid);
        // `parse` throws on broken JSON, so each row must be well formed and fail by the packet
        // rules alone.
        QCOMPARE(zorv::validInput(Json::parse(packet.toStdString())), valid);
    }

    void textLimitsCountUtf16Units() {
        QVERIFY(zorv::validRemoteText(std::string(512, 'a')));
        QVERIFY(!zorv::validRemoteText(std::string(513, 'a')));
        // 256 emoji are 512 units.
        std::string emoji;
        // Each emoji is 4 bytes, 1 code point and 2 UTF-16 units. The result is 1024 bytes but
        // exactly 512 units, so a limit on bytes would refuse it.
        for (int i = 0; i < 256; ++i)
            emoji += "\xF0\x9F\x98\x80";
        QVERIFY(zorv::validRemoteText(emoji));
        QVERIFY(!zorv::validRemoteText(emoji + "a"));
        // Only three bytes long, so it is refused for its encoding and not for its length.
        QVERIFY(!zorv::validRemoteText("\xED\xA0\x80"));  // an encoded lone surrogate
    }

    void issuesOnTheWire() {
        using zorv::NativeInputIssue;
        // An elevated window travels as `blocked` with a reason beside it. Read back without the
        // reason it is plain `blocked`, as checked below.
        QCOMPARE(zorv::wireDetails(NativeInputIssue::elevatedWindow),
                 (Json{{"issue", "blocked"}, {"reason", "elevatedWindow"}}));
        QCOMPARE(zorv::wireDetails(NativeInputIssue::locked), (Json{{"issue", "locked"}}));
        QVERIFY(zorv::nativeInputIssueFromWire(Json{{"issue", "blocked"}, {"reason", "elevatedWindow"}}) ==
                NativeInputIssue::elevatedWindow);
        QVERIFY(zorv::nativeInputIssueFromWire(Json{{"issue", "blocked"}}) == NativeInputIssue::blocked);
        // An unknown issue or one that is not a text gives no value instead of an exception.
        QVERIFY(!zorv::nativeInputIssueFromWire(Json{{"issue", "stuck"}}));
        QVERIFY(!zorv::nativeInputIssueFromWire(Json{{"issue", 2}}));
        QVERIFY(zorv::retryable(NativeInputIssue::blocked));
        QVERIFY(zorv::retryable(NativeInputIssue::locked));
        // Shares the wire issue `blocked` but not its retry, so losing the reason would turn a
        // final refusal into a retryable one.
        QVERIFY(!zorv::retryable(NativeInputIssue::elevatedWindow));
        QVERIFY(!zorv::retryable(NativeInputIssue::disarmed));
    }
};

// Needs no application object: nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestInputPacket)
#include "tst_input_packet.moc"
