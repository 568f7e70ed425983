/*
 * Checks the certificate a peer presented against the fingerprints in its SDP description, and
 * holds back application traffic until they agree. The free functions parse the fingerprint lines,
 * hash the PEM certificate and return a verdict. CertificateGate collects certificates per
 * transport and the remote description, in either order, and runs evaluateLocked after each change
 * to settle on Pending, Open or Refused. Its data is guarded by mutex_, while allows reads only
 * the atomic state and so takes no lock.
 */
#include "webrtc/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QRegularExpression>

#include "webrtc/sdp.h"

namespace zorv::webrtc {

namespace {

// Weaker hashes are refused: a peer naming one cannot be bound to its certificate safely.
const EVP_MD* digestFor(const QString& hash) {
    // Names are compared in lower case, which sdpFingerprintLines provides. Null marks a hash that
    // can't be used.
    if (hash == u"sha-256") {
        return EVP_sha256();
    }
    if (hash == u"sha-384") {
        return EVP_sha384();
    }
    if (hash == u"sha-512") {
        return EVP_sha512();
    }
    return nullptr;
}

// "AB:0C" gives the two bytes AB 0C. One bad pair, such as the "C" in "AB:C", empties the whole
// result, so a partial digest is never returned.
QByteArray parseHexPairs(const QString& value) {
    const QStringList pairs = value.split(u':');
    QByteArray out;
    for (const QString& pair : pairs) {
        bool ok = false;
        const uint byte = pair.toUInt(&ok, 16);
        if (pair.size() != 2 || !ok) {
            return {};
        }
        out.append(char(byte));
    }
    return out;
}

}  // namespace

QList<FingerprintLine> sdpFingerprintLines(const QString& sdp) {
    // The trailing \s* takes up the carriage return that SDP lines end with.
    static const QRegularExpression re(QStringLiteral("^a=fingerprint:(\\S+)\\s+(\\S+)\\s*$"),
                                       QRegularExpression::MultilineOption);
    QList<FingerprintLine> out;
    auto it = re.globalMatch(sdp);
    while (it.hasNext()) {
        const auto m = it.next();
        // A line with malformed hex is kept with an empty digest, so that checkCertificate can
        // refuse it rather than overlook it.
        out.append({m.captured(1).toLower(), parseHexPairs(m.captured(2))});
    }
    return out;
}

std::optional<QByteArray> certificateDigest(const QByteArray& pem, const QString& hash) {
    const EVP_MD* md = digestFor(hash);
    if (md == nullptr || pem.isEmpty()) {
        return std::nullopt;
    }
    // The BIO reads straight from pem's memory without copying, so pem must stay unchanged until
    // the certificate is parsed.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) {
        return std::nullopt;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool ok = X509_digest(cert, md, out, &n) == 1;
    X509_free(cert);
    if (!ok) {
        return std::nullopt;
    }
    return QByteArray(reinterpret_cast<const char*>(out), int(n));
}

QString fingerprintText(const QString& hash, const QByteArray& digest) {
    return hash + u' ' + QString::fromLatin1(digest.toHex(':').toUpper());
}

CertificateVerdict checkCertificate(const QByteArray& pem, const QString& sdp,
                                    QString* fingerprint) {
    const QList<FingerprintLine> lines = sdpFingerprintLines(sdp);
    if (lines.isEmpty()) {
        return CertificateVerdict::NoFingerprint;
    }
    // One unusable line spoils the description, even beside a good one. This runs before the
    // certificate is read, so NoFingerprint doesn't depend on the certificate.
    for (const FingerprintLine& line : lines) {
        if (digestFor(line.hash) == nullptr || line.digest.isEmpty()) {
            return CertificateVerdict::NoFingerprint;
        }
    }
    // Each line has to match, not just one: a correct sha-256 line followed by a wrong sha-512
    // line is a Mismatch. The output argument is written only on a Match.
    for (const FingerprintLine& line : lines) {
        const auto digest = certificateDigest(pem, line.hash);
        if (!digest) {
            return CertificateVerdict::Unreadable;
        }
        if (*digest != line.digest) {
            return CertificateVerdict::Mismatch;
        }
    }
    if (fingerprint != nullptr) {
        *fingerprint = fingerprintText(lines.first().hash, lines.first().digest);
    }
    return CertificateVerdict::Match;
}

QString verdictText(CertificateVerdict verdict) {
    switch (verdict) {
        case CertificateVerdict::Match:
            return {};
        case CertificateVerdict::Mismatch:
            return QStringLiteral("the peer's certificate does not match its fingerprint");
        case CertificateVerdict::NoFingerprint:
            return QStringLiteral("the remote description names no usable fingerprint");
        case CertificateVerdict::Unreadable:
            return QStringLiteral("the peer's certificate could not be read");
    }
    return {};
}

namespace detail {

void CertificateGate::addTransport(const void* key) {
    std::lock_guard lock(mutex_);
    // try_emplace keeps a certificate that is already stored. A new key gets an empty entry, which
    // holds the gate at Pending, or takes it back there from Open, until its certificate comes.
    pems_.try_emplace(key);
    evaluateLocked();
}

void CertificateGate::certificate(const void* key, const QByteArray& pem) {
    std::lock_guard lock(mutex_);
    auto& slot = pems_[key];
    // A second, different certificate on one transport is a new handshake: check it again.
    slot = pem;
    evaluateLocked();
}

void CertificateGate::remoteDescription(const QString& sdp) {
    std::lock_guard lock(mutex_);
    // Certificates stored earlier are checked again, now against the new description.
    sdp_ = sdp;
    evaluateLocked();
}

void CertificateGate::refuse(const QString& reason) {
    std::lock_guard lock(mutex_);
    // The first refusal wins, so its reason isn't overwritten by later ones.
    if (state_.load() == State::Refused) {
        return;
    }
    reason_ = reason;
    fingerprint_.reset();
    state_.store(State::Refused, std::memory_order_release);
    // The callback runs with mutex_ held here, as it does from evaluateLocked.
    if (changed_) {
        changed_();
    }
}

bool CertificateGate::hasCertificate(const void* key) const {
    std::lock_guard lock(mutex_);
    auto it = pems_.find(key);
    return it != pems_.end() && !it->second.isEmpty();
}

QString CertificateGate::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

std::optional<QString> CertificateGate::fingerprint() const {
    std::lock_guard lock(mutex_);
    return fingerprint_;
}

bool CertificateGate::allows(unsigned char firstByte) const {
    // The acquire pairs with the release store in evaluateLocked. In any other state, Refused
    // included, handshake bytes still pass: 22 does, 23 does not.
    if (state_.load(std::memory_order_acquire) == State::Open) {
        return true;
    }
    // STUN (0-3) and DTLS change-cipher-spec, alert and handshake records (20-22).
    return firstByte <= 3 || (firstByte >= 20 && firstByte <= 22);
}

void CertificateGate::peerTraffic(unsigned char firstByte) {
    // DTLS application data (23) and RTP or RTCP (128-191); STUN and handshake records pass
    // before any check and say nothing.
    const bool application = firstByte == 23 || (firstByte >= 128 && firstByte <= 191);
    if (!application || peerAccepted_.load(std::memory_order_acquire))
        return;
    // exchange returns the old value, so if two threads get here together only one of them reports
    // the change. The load above spares later packets the write.
    if (!peerAccepted_.exchange(true) && changed_)
        changed_();
}

void CertificateGate::handshakeEnded(const void* key) {
    std::lock_guard lock(mutex_);
    ended_[key] = true;
    if (state_.load() == State::Refused && changed_) {
        changed_();
    }
}

bool CertificateGate::handshakeEnded() const {
    std::lock_guard lock(mutex_);
    return !ended_.empty();
}

// The caller must hold mutex_. The state is worked out afresh from sdp_ and pems_ on each call, so
// Open can fall back to Pending, but Refused is final here.
void CertificateGate::evaluateLocked() {
    const State before = state_.load();
    if (before == State::Refused) {
        return;
    }
    State next = State::Pending;
    std::optional<QString> fingerprint;
    // A description without media has no transport, and so nothing to check yet.
    const bool hasMedia = sdp_ && !sdpMediaKinds(*sdp_).isEmpty();
    // Refused without waiting for a certificate, since there would be nothing to compare it with.
    if (hasMedia && sdpFingerprintLines(*sdp_).isEmpty()) {
        reason_ = verdictText(CertificateVerdict::NoFingerprint);
        next = State::Refused;
    } else if (hasMedia && !pems_.empty()) {
        bool all = true;
        for (const auto& [key, pem] : pems_) {
            if (pem.isEmpty()) {
                all = false;  // that transport has not finished its handshake
                // The loop goes on past a missing certificate, because a mismatch on another
                // transport must refuse at once rather than wait.
                continue;
            }
            QString value;
            const CertificateVerdict verdict = checkCertificate(pem, *sdp_, &value);
            if (verdict != CertificateVerdict::Match) {
                reason_ = verdictText(verdict);
                next = State::Refused;
                break;
            }
            if (fingerprint && *fingerprint != value) {
                reason_ = verdictText(CertificateVerdict::Mismatch);
                next = State::Refused;
                break;
            }
            fingerprint = value;
        }
        if (next != State::Refused && all) {
            next = State::Open;
        }
    }
    // Set only while Open, so a fingerprint from an earlier check doesn't outlive it.
    fingerprint_ = next == State::Open ? fingerprint : std::nullopt;
    // Stored after reason_ and fingerprint_ and before the callback, so whoever is notified finds
    // the new state in place.
    state_.store(next, std::memory_order_release);
    if (next != before && changed_) {
        changed_();
    }
}

}  // namespace detail

}  // namespace zorv::webrtc
