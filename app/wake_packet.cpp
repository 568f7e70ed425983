/*
 * Works on text alone: MAC addresses in, canonical addresses or packet bytes out. Both paths go
 * through normalizeMac, since magicPacket builds its bytes from the form it returns and
 * chooseAdapter drops the rows it rejects. macFromGetmac chains the row parser and the chooser.
 * Only the compiled patterns outlive a call, and unusable input comes back as an empty optional or
 * an empty list.
 */
#include "app/wake_packet.h"

#include <QRegularExpression>
#include <QString>

#include <cctype>

namespace zorv::wake {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Expects a character isHex accepts. Digits sort before letters, so one comparison separates them:
// 'c' gives 'c' - 'a' + 10 = 12.
int hexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

bool matches(const QRegularExpression& pattern, const std::string& text) {
    return pattern.match(QString::fromStdString(text)).hasMatch();
}

}  // namespace

std::optional<std::string> normalizeMac(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // The casts matter: std::isspace and std::tolower are undefined for a negative char, which a
    // non-ASCII byte can be.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::string mac;
    for (std::size_t i = begin; i < end; ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        mac.push_back(c == '-' ? ':' : c);
    }
    // Six pairs and five separators make 6 * 2 + 5 = 17 characters.
    if (mac.size() != 17)
        return std::nullopt;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must hold separators. Dashes are colons by now, so mixed
        // input passes too.
        const bool separator = i % 3 == 2;
        if (separator ? mac[i] != ':' : !isHex(mac[i]))
            return std::nullopt;
    }
    if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff")
        return std::nullopt;
    return mac;
}

std::optional<QByteArray> magicPacket(std::string_view text) {
    const auto mac = normalizeMac(text);
    if (!mac)
        return std::nullopt;
    QByteArray address;
    // A step of three skips the separator; "a4" becomes 10 * 16 + 4 = 164.
    for (std::size_t i = 0; i < mac->size(); i += 3)
        address.append(static_cast<char>(hexValue((*mac)[i]) * 16 + hexValue((*mac)[i + 1])));
    QByteArray packet(6, static_cast<char>(0xFF));
    for (int i = 0; i < 16; ++i)
        packet.append(address);
    return packet;
}

std::vector<AdapterRow> adaptersFromGetmac(std::string_view output) {
    // The pattern is not tied to line starts, so rows need no splitting first.
    static const QRegularExpression row(
        QStringLiteral("\"([^\"]*)\",\"([^\"]*)\",\"([^\"]*)\",\"([^\"]*)\""));
    std::vector<AdapterRow> rows;
    const QString text = QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size()));
    auto it = row.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        rows.push_back(AdapterRow{m.captured(2).toStdString(),
                                  !m.captured(4).contains(QStringLiteral("disconnected")),
                                  m.captured(3).toStdString()});
    }
    return rows;
}

std::optional<std::string> chooseAdapter(const std::vector<AdapterRow>& rows) {
    static const QRegularExpression excluded(
        QStringLiteral("virtual|host-only|hyper-v|vmware|vpn|tap-|tunnel|bluetooth|miniport"),
        QRegularExpression::CaseInsensitiveOption);
    // The word boundaries keep "WLAN" from counting as wired.
    static const QRegularExpression wired(QStringLiteral("ethernet|gigabit|gbe|\\blan\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    struct Candidate {
        std::string mac;
        bool connected;
        bool wired;
    };
    std::vector<Candidate> candidates;
    for (const AdapterRow& r : rows) {
        const auto mac = normalizeMac(r.mac);
        // Exclusion comes before the wired test, so "Hyper-V Virtual Ethernet Adapter" is dropped
        // although it also says Ethernet.
        if (!mac || matches(excluded, r.adapter))
            continue;
        candidates.push_back({*mac, r.connected, matches(wired, r.adapter)});
    }
    // Ties go to the earlier row, as candidates keep the input order.
    const auto first = [&](auto accept) -> std::optional<std::string> {
        for (const Candidate& c : candidates)
            if (accept(c))
                return c.mac;
        return std::nullopt;
    };
    // Connection outranks wiring: a connected Wi-Fi adapter beats an unplugged Ethernet one.
    if (auto mac = first([](const Candidate& c) { return c.connected && c.wired; }))
        return mac;
    if (auto mac = first([](const Candidate& c) { return c.connected; }))
        return mac;
    if (auto mac = first([](const Candidate& c) { return c.wired; }))
        return mac;
    return first([](const Candidate&) { return true; });
}

std::optional<std::string> macFromGetmac(std::string_view output) {
    return chooseAdapter(adaptersFromGetmac(output));
}

}  // namespace zorv::wake
