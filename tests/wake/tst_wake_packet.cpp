// The wake-on-LAN pieces that need no network: address rules, the magic packet and the choice
// of this computer's adapter from "getmac" output and from the kernel's adapter list.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/wake_on_lan_native.h"
#include "app/wake_packet.h"

using namespace zorv::wake;

class TestWakePacket : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The accepted form is six pairs of hexadecimal digits with ':' or '-' between them, even
    // mixed; the result is in lower case with colons.
    void normalize_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical");  // empty: refused
        QTest::newRow("dashes, upper case") << "AA-BB-CC-DD-EE-FF"
                                            << "aa:bb:cc:dd:ee:ff";
        QTest::newRow("mixed separators") << "aa:BB-cc:DD-ee:0F"
                                          << "aa:bb:cc:dd:ee:0f";
        QTest::newRow("surrounding spaces") << "  01:02:03:04:05:06\t"
                                            << "01:02:03:04:05:06";
        // The separators are required: twelve bare digits are refused although they would be
        // unambiguous.
        QTest::newRow("no separators") << "aabbccddeeff"
                                       << "";
        QTest::newRow("five pairs") << "aa:bb:cc:dd:ee"
                                    << "";
        QTest::newRow("seven pairs") << "aa:bb:cc:dd:ee:ff:00"
                                     << "";
        QTest::newRow("all zero") << "00-00-00-00-00-00"
                                  << "";
        // The broadcast address stands for all stations, so it cannot name the one computer to
        // wake.
        QTest::newRow("broadcast") << "FF:FF:FF:FF:FF:FF"
                                   << "";
        QTest::newRow("not hexadecimal") << "gg:bb:cc:dd:ee:ff"
                                         << "";
        QTest::newRow("dots") << "aa.bb.cc.dd.ee.ff"
                              << "";
        QTest::newRow("N/A") << "N/A"
                             << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void normalize() {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        const auto mac = normalizeMac(text.toStdString());
        // A refusal becomes the empty text, which cannot be mistaken for a canonical address.
        QCOMPARE(QString::fromStdString(mac.value_or("")), canonical);
    }

    // The packet is six 0xFF bytes followed by the address sixteen times: 6 + 16 * 6 = 102 bytes.
    // Copy i starts at 6 + 6 * i, so the last one starts at 96 and ends with byte 101.
    void magicPacketLayout() {
        const auto packet = magicPacket("01-02-03-04-05-06");
        QVERIFY(packet);
        QCOMPARE(packet->size(), kMagicPacketSize);
        QCOMPARE(packet->left(6), QByteArray(6, '\xff'));
        const QByteArray address("\x01\x02\x03\x04\x05\x06", 6);
        for (int i = 0; i < 16; ++i)
            QCOMPARE(packet->mid(6 + 6 * i, 6), address);
        // The packet builder refuses the same addresses as normalizeMac, so no packet is made for
        // broadcast or for a short text.
        QVERIFY(!magicPacket("ff:ff:ff:ff:ff:ff"));
        QVERIFY(!magicPacket("01:02:03"));
    }

    // A row holds the connection name, the adapter, the address and the transport. "Media
    // disconnected" in the last field marks an adapter without a link; otherwise a device path
    // stands there.
    void chooseFromGetmac_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("mac");
        // Connected and with a well-formed address, so only its being virtual can rule it out. It
        // comes first in the rows that use it, so taking the first connected adapter would give
        // the wrong answer.
        const QString hyperV =
            "\"vEthernet (Default Switch)\",\"Hyper-V Virtual Ethernet "
            "Adapter\",\"00-15-5D-01-02-03\",\"\\Device\\Tcpip_{1}\"\r\n";
        const QString wifi =
            "\"Wi-Fi\",\"Intel(R) Wi-Fi 6 AX201 "
            "160MHz\",\"A4-B1-C2-D3-E4-F5\",\"\\Device\\Tcpip_{2}\"\r\n";
        const QString wired =
            "\"Ethernet\",\"Realtek PCIe GbE Family "
            "Controller\",\"10-20-30-40-50-60\",\"\\Device\\Tcpip_{3}\"\r\n";
        const QString wiredOff =
            "\"Ethernet 2\",\"Intel(R) Ethernet Connection I219-V\",\"11-21-31-41-51-61\",\"Media "
            "disconnected\"\r\n";
        const QString wifiOff =
            "\"Wi-Fi\",\"Intel(R) Wi-Fi 6 AX201 160MHz\",\"A4-B1-C2-D3-E4-F5\",\"Media "
            "disconnected\"\r\n";
        const QString vpn =
            "\"VPN\",\"WireGuard Tunnel\",\"00-AA-BB-CC-DD-EE\",\"\\Device\\Tcpip_{4}\"\r\n";
        const QString noAddress =
            "\"Bluetooth\",\"Some Adapter\",\"N/A\",\"Media disconnected\"\r\n";
        QTest::newRow("Wi-Fi over a Hyper-V switch") << hyperV + wifi << "a4:b1:c2:d3:e4:f5";
        QTest::newRow("wired over Wi-Fi") << hyperV + wifi + wired << "10:20:30:40:50:60";
        // A link counts for more than the kind of adapter: the wired one is listed first but has
        // no cable, so the Wi-Fi address wins.
        QTest::newRow("connected beats wired") << wiredOff + wifi << "a4:b1:c2:d3:e4:f5";
        // With no link anywhere the kind decides, even though Wi-Fi is listed first.
        QTest::newRow("all disconnected: wired first") << wifiOff + wiredOff << "11:21:31:41:51:61";
        QTest::newRow("all disconnected, none wired: first")
            << wifiOff + noAddress << "a4:b1:c2:d3:e4:f5";
        QTest::newRow("N/A is skipped") << noAddress << "";
        // When nothing but virtual adapters and tunnels remains, the answer is none rather than a
        // poor choice.
        QTest::newRow("only virtual and tunnels") << hyperV + vpn << "";
        QTest::newRow("no output") << ""
                                   << "";
        // Unbalanced quotes must give no address, not an exception.
        QTest::newRow("garbage") << "ERROR: \"unterminated,\"x\""
                                 << "";
    }
    void chooseFromGetmac() {
        QFETCH(QString, output);
        QFETCH(QString, mac);
        QCOMPARE(QString::fromStdString(macFromGetmac(output.toStdString()).value_or("")), mac);
    }

    // Builds a small copy of the kernel's adapter directory, so the reading and the choice can be
    // tested without real hardware.
    void linuxAdaptersAreDescribedForTheSameChooser() {
        QTemporaryDir root;
        // Writes one adapter as the kernel shows it, each value ending in a line feed. A "device"
        // entry marks real hardware and "wireless" marks Wi-Fi. Opening for writing truncates, so
        // a second call with the same name changes the state. The files are closed when the lambda
        // returns, before anything reads them.
        const auto adapter = [&](const QString& name, const QString& mac, const QString& state,
                                 const QStringList& extras) {
            QDir dir(root.path());
            dir.mkpath(name);
            for (const QString& extra : extras)
                dir.mkpath(name + "/" + extra);
            QFile address(root.filePath(name + "/address"));
            QVERIFY(address.open(QIODevice::WriteOnly));
            address.write((mac + "\n").toUtf8());
            QFile operstate(root.filePath(name + "/operstate"));
            QVERIFY(operstate.open(QIODevice::WriteOnly));
            operstate.write((state + "\n").toUtf8());
        };
        adapter("lo", "00:00:00:00:00:00", "unknown", {});
        adapter("docker0", "02:42:ac:11:00:01", "up", {});
        adapter("wlp2s0", "a4:b1:c2:d3:e4:f5", "up", {"device", "wireless"});
        adapter("enp3s0", "10:20:30:40:50:60", "down", {"device"});
        // All four adapters are listed, the loopback and the bridge included; leaving them out is
        // chooseAdapter's task.
        const auto rows = sysfsAdapters(root.path());
        QCOMPARE(static_cast<int>(rows.size()), 4);
        // The virtual bridge is skipped; the connected Wi-Fi beats the unplugged cable.
        QCOMPARE(QString::fromStdString(chooseAdapter(rows).value_or("")),
                 QStringLiteral("a4:b1:c2:d3:e4:f5"));
        // Now both hardware adapters are down and the wired one wins, as in the "getmac" rows. The
        // bridge is still up, but its link gives it no advantage.
        adapter("wlp2s0", "a4:b1:c2:d3:e4:f5", "down", {"device", "wireless"});
        QCOMPARE(QString::fromStdString(chooseAdapter(sysfsAdapters(root.path())).value_or("")),
                 QStringLiteral("10:20:30:40:50:60"));
        // A missing directory gives an empty list instead of a failure.
        QVERIFY(sysfsAdapters(root.filePath("missing")).empty());
    }
};

QTEST_GUILESS_MAIN(TestWakePacket)
#include "tst_wake_packet.moc"
