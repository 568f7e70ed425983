// The security code that both people compare before the host shares its screen. The code binds
// the session id, the DTLS fingerprints of both ends and one random nonce from each side; the
// host commits to its nonce before the viewer reveals its own and reveals its nonce only after
// it has the viewer's, so neither side can steer the code, and a relay that terminates DTLS on
// either side shows different codes on the two screens.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorv {

// A failed check of the other side; what() is the user message. The session that meets it
// ends.
class VerificationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure a session ends with when the other side's DTLS certificate is not the one its
// description names.
inline constexpr char kCertificateRefused[] = "The connection could not be verified.";

inline constexpr std::string_view kCommitLabel = "zorv-sas-commit-v1\n";
inline constexpr std::string_view kCodeLabel = "zorv-sas-v1";

// "sha-256 AB:CD:..." from the "a=fingerprint:" lines of an SDP text. Session-level and
// media-level lines may repeat one value (letter case aside); none or two different values
// throw "The connection could not be identified.".
std::string sdpFingerprint(std::string_view sdp);

// SHA-256 of the commitment label and `nonce`, as 64 lower-case hex digits.
std::string verificationCommitment(std::string_view nonce);

// The six digits as "ddd ddd".
std::string deriveVerificationCode(std::string_view hostFingerprint, std::string_view hostNonce,
                                   std::string_view sessionId, std::string_view viewerFingerprint,
                                   std::string_view viewerNonce);

// Whether `value` is 64 lower-case hex digits, the form of every nonce and commitment.
bool validVerificationHex(std::string_view value);

// One per attended session. Every operation that refuses its input throws VerificationFailure.
//
// The engine calls `takeNonce` after every step that can make the reveal possible: after each
// received nonce and also after pinning a remote description, so that a viewer nonce that
// overtook the answer does not leave the host waiting for a message that never comes.
class SessionVerification {
public:
    // Draws the own nonce from the system's secure random source.
    SessionVerification(bool isHost, std::string sessionId);

    bool isHost() const { return isHost_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::string& ownNonce() const { return ownNonce_; }
    const std::optional<std::string>& localFingerprint() const { return localFingerprint_; }
    const std::optional<std::string>& remoteFingerprint() const { return remoteFingerprint_; }
    const std::optional<std::string>& receivedNonce() const { return receivedNonce_; }
    const std::optional<std::string>& hostCommitment() const { return hostCommitment_; }
    bool nonceSent() const { return nonceSent_; }
    const std::optional<std::string>& code() const { return code_; }
    bool confirmed() const { return confirmed_; }
    void setConfirmed() { confirmed_ = isHost_; }

    // The commitment of the own nonce (what the host sends first).
    std::string commitment() const;
    // Pin the fingerprint of this side's or the other side's SDP.
    void localDescription(std::string_view sdp);
    void remoteDescription(std::string_view sdp);
    // Viewer: the host's commitment. A repeat of the same value is accepted.
    void peerCommitment(std::string_view commit);
    // The other side's nonce; checked, stored, and the code derived when possible.
    void peerNonce(std::string_view nonce);
    // The own nonce, once, when the reveal order allows; nothing otherwise.
    std::optional<std::string> takeNonce();
    // Viewer, before answering an offer: the host must have committed first, else "The other
    // device did not start the security check.".
    void requireHostCommitment() const;

private:
    void derive();

    bool isHost_;
    std::string sessionId_;
    std::string ownNonce_;
    std::optional<std::string> localFingerprint_;
    std::optional<std::string> remoteFingerprint_;
    std::optional<std::string> receivedNonce_;
    std::optional<std::string> hostCommitment_;
    bool nonceSent_ = false;
    std::optional<std::string> code_;
    bool confirmed_ = false;
};

// The fingerprints of a session's main peer connection, each pinned at its first value (also for
// unattended sessions, which have no security code).
class ConnectionPin {
public:
    std::string local(std::string_view sdp);
    std::string remote(std::string_view sdp);
    const std::optional<std::string>& localValue() const { return local_; }
    const std::optional<std::string>& remoteValue() const { return remote_; }

private:
    std::optional<std::string> local_;
    std::optional<std::string> remote_;
};

}  // namespace zorv
