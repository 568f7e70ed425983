// The check that binds a DTLS transport to its session description: webrtcbin accepts any
// certificate, so the layer computes the fingerprint of the certificate the peer presented and
// compares it with every "a=fingerprint" line of the remote description. Until that check
// passes, only handshake packets cross the wire; once it fails, nothing does.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

namespace zorv::webrtc {

// One "a=fingerprint:" line: the hash name in lower case and the digest bytes (empty when the
// value is not colon-separated hex pairs).
struct FingerprintLine {
    QString hash;
    QByteArray digest;
};
// Every fingerprint line of an SDP text, session level and media level, in text order.
QList<FingerprintLine> sdpFingerprintLines(const QString& sdp);

// The digest of a PEM certificate's DER form under `hash` ("sha-256", "sha-384", "sha-512");
// nothing for an unreadable certificate or another hash.
std::optional<QByteArray> certificateDigest(const QByteArray& pem, const QString& hash);
// "sha-256 AB:CD:..."
QString fingerprintText(const QString& hash, const QByteArray& digest);

enum class CertificateVerdict {
    Match,          // every line names this certificate
    Mismatch,       // a line names another certificate
    NoFingerprint,  // the description has no usable fingerprint line
    Unreadable,     // the certificate could not be read
};
// `fingerprint` receives the certificate's fingerprint in the form of the first line's hash.
CertificateVerdict checkCertificate(const QByteArray& pem, const QString& sdp,
                                    QString* fingerprint = nullptr);
QString verdictText(CertificateVerdict verdict);

namespace detail {

// Shared by the Qt thread (remote descriptions) and GStreamer's threads (certificates, the
// packet gates). `changed` runs on whichever thread decided; it must only post.
class CertificateGate {
public:
    enum class State { Pending, Open, Refused };

    explicit CertificateGate(std::function<void()> changed) : changed_(std::move(changed)) {}

    // A DTLS decoder of this connection; it counts as unverified until its certificate arrives.
    void addTransport(const void* key);
    void certificate(const void* key, const QByteArray& pem);
    void remoteDescription(const QString& sdp);
    // Refuses for a reason found outside (no certificate in time).
    void refuse(const QString& reason);
    // The DTLS handshake of that transport ended (connected, failed or closed).
    void handshakeEnded(const void* key);
    bool handshakeEnded() const;

    State state() const { return state_.load(std::memory_order_acquire); }
    bool hasCertificate(const void* key) const;
    QString reason() const;
    std::optional<QString> fingerprint() const;

    // The other side sent application data or media: it does so only once its own check of
    // this side's certificate passed (its gate is this one's twin), so this is that check's
    // answer. Any thread; tells `changed` the first time.
    void peerTraffic(unsigned char firstByte);
    bool peerAccepted() const { return peerAccepted_.load(std::memory_order_acquire); }

    // Whether a datagram with this first byte may pass in the current state: STUN and DTLS
    // handshake records until open, then everything. Refused, the handshake still runs to its
    // end, so the other side can check our certificate and refuse for itself; application
    // data and SRTP never pass.
    bool allows(unsigned char firstByte) const;

private:
    void evaluateLocked();

    std::function<void()> changed_;
    mutable std::mutex mutex_;
    std::map<const void*, QByteArray> pems_;
    std::map<const void*, bool> ended_;
    std::optional<QString> sdp_;
    std::optional<QString> fingerprint_;
    QString reason_;
    std::atomic<State> state_{State::Pending};
    std::atomic<bool> peerAccepted_{false};
};

}  // namespace detail

}  // namespace zorv::webrtc
