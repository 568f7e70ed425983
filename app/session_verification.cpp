/*
 * Turns two SDP texts, the session id and two random nonces into one six-digit code, and refuses
 * input that contradicts what was accepted before. A description is reduced to its fingerprint and
 * pinned at the first value; a nonce must have the right form and, on the viewer, match the host's
 * commitment. These steps end in `derive`, which waits until both fingerprints and the other
 * side's nonce are there, so they may come in different orders. `takeNonce` alone decides when the
 * own nonce may leave. `ConnectionPin` uses the same pinning without nonces or a code.
 */
#include "app/session_verification.h"

#include <algorithm>
#include <set>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zorv {

namespace {

constexpr char kNotIdentified[] = "The connection could not be identified.";
constexpr char kKeysChanged[] = "The connection keys changed during the session.";
constexpr char kNotVerified[] = "The connection could not be verified.";
constexpr char kNoProof[] = "The other device could not prove its identity.";

// A line feed is left out because `sdpFingerprint` has already split the text there. '\r' counts,
// so the end of a CRLF line is skipped as trailing space and does not become part of the value.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    // RAND_bytes reports success as 1. A failure throws a plain runtime_error, not a
    // VerificationFailure, so no session check is built on a buffer that was not filled.
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("The secure random source failed.");
    return hex(buffer.data(), bytes);
}

// One "a=fingerprint:NAME VALUE" line, or nothing.
std::optional<std::string> fingerprintLine(std::string_view line) {
    constexpr std::string_view kPrefix = "a=fingerprint:";
    if (!line.starts_with(kPrefix))
        return std::nullopt;
    line.remove_prefix(kPrefix.size());
    // Both lambdas below move this one index, so the order of their calls is the grammar: name, at
    // least one space, value, optional space, end of line.
    std::size_t i = 0;
    const auto token = [&] {
        const std::size_t start = i;
        while (i < line.size() && !isSpace(line[i]))
            ++i;
        return line.substr(start, i - start);
    };
    const auto spaces = [&] {
        const std::size_t start = i;
        while (i < line.size() && isSpace(line[i]))
            ++i;
        return i - start;
    };
    const std::string_view name = token();
    if (name.empty() || spaces() == 0)
        return std::nullopt;
    const std::string_view value = token();
    // Text left after the value makes the line count as no fingerprint at all; it is passed over
    // and not reported as an error here.
    spaces();
    if (value.empty() || i != line.size())
        return std::nullopt;
    // One spelling for comparison: "SHA-256 ab:cd" becomes "sha-256 AB:CD". Without it, a
    // difference in letter case would look like a second fingerprint or a changed key.
    std::string out;
    for (const char c : name)
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    out += ' ';
    for (const char c : value)
        out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return out;
}

// The stored value is never replaced: a different fingerprint throws before `pinned` or `result`
// is touched, and a text without exactly one fingerprint has already thrown.
void pin(std::optional<std::string>& pinned, std::string_view sdp, std::string* result = nullptr) {
    std::string fingerprint = sdpFingerprint(sdp);
    if (pinned && *pinned != fingerprint)
        throw VerificationFailure(kKeysChanged);
    if (!pinned)
        pinned = fingerprint;
    if (result)
        *result = std::move(fingerprint);
}

}  // namespace

std::string sdpFingerprint(std::string_view sdp) {
    std::set<std::string> found;
    std::size_t start = 0;
    // The `<=` gives an empty text, or the empty rest after a last newline, one harmless pass.
    // With 5 characters and no newline, end is 5 and start becomes 6, which ends the loop.
    while (start <= sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        if (end == std::string_view::npos)
            end = sdp.size();
        if (auto f = fingerprintLine(sdp.substr(start, end - start)))
            found.insert(std::move(*f));
        start = end + 1;
    }
    if (found.size() != 1)
        throw VerificationFailure(kNotIdentified);
    return *found.begin();
}

bool validVerificationHex(std::string_view value) {
    return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string verificationCommitment(std::string_view nonce) {
    // The hash covers the nonce's hex text, not the bytes it stands for; the label already ends in
    // the newline that separates the two.
    std::string text(kCommitLabel);
    text += nonce;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

std::string deriveVerificationCode(std::string_view hostFingerprint, std::string_view hostNonce,
                                   std::string_view sessionId, std::string_view viewerFingerprint,
                                   std::string_view viewerNonce) {
    std::string text(kCodeLabel);
    // Both sides must join the parts in this same order. The newline keeps neighbours apart, so
    // "ab" and "c" hash differently from "a" and "bc".
    for (const std::string_view part :
         {sessionId, hostFingerprint, viewerFingerprint, hostNonce, viewerNonce}) {
        text += '\n';
        text += part;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The first four digest bytes form a big-endian number. Bytes 00 0F 42 41 give 1000001, the
    // remainder is 1, and the text is "000 001": seven characters and the terminator fill `buf`.
    const std::uint32_t number = (std::uint32_t(digest[0]) << 24) |
                                 (std::uint32_t(digest[1]) << 16) |
                                 (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
    char buf[8];
    const unsigned six = number % 1000000;
    std::snprintf(buf, sizeof buf, "%03u %03u", six / 1000, six % 1000);
    return buf;
}

SessionVerification::SessionVerification(bool isHost, std::string sessionId)
    : isHost_(isHost), sessionId_(std::move(sessionId)), ownNonce_(randomHex(32)) {}

std::string SessionVerification::commitment() const {
    return verificationCommitment(ownNonce_);
}

void SessionVerification::localDescription(std::string_view sdp) {
    pin(localFingerprint_, sdp);
    derive();
}

void SessionVerification::remoteDescription(std::string_view sdp) {
    pin(remoteFingerprint_, sdp);
    derive();
}

void SessionVerification::peerCommitment(std::string_view commit) {
    // A host takes no commitment at all. On the viewer a second, different value is refused, so
    // the host cannot choose again after committing.
    if (isHost_ || !validVerificationHex(commit) || (hostCommitment_ && *hostCommitment_ != commit))
        throw VerificationFailure(kNotVerified);
    hostCommitment_ = std::string(commit);
}

void SessionVerification::peerNonce(std::string_view nonce) {
    if (!validVerificationHex(nonce))
        throw VerificationFailure(kNotVerified);
    // A repeated delivery of the same nonce is harmless and ends here; a different one is refused,
    // since the code may already be derived from the first.
    if (receivedNonce_) {
        if (*receivedNonce_ != nonce)
            throw VerificationFailure(kNotVerified);
        return;
    }
    // The viewer takes a nonce only after the commitment it must hash to. The host has no such
    // check, because the viewer sends no commitment.
    if (!isHost_ && (!hostCommitment_ || verificationCommitment(nonce) != *hostCommitment_))
        throw VerificationFailure(kNoProof);
    receivedNonce_ = std::string(nonce);
    derive();
}

std::optional<std::string> SessionVerification::takeNonce() {
    if (nonceSent_)
        return std::nullopt;
    // The viewer does not wait for the host's nonce; if it did, both sides would wait for each
    // other.
    const bool releasable = isHost_ ? receivedNonce_ && remoteFingerprint_
                                    : hostCommitment_ && localFingerprint_ && remoteFingerprint_;
    if (!releasable)
        return std::nullopt;
    nonceSent_ = true;
    derive();
    return ownNonce_;
}

void SessionVerification::requireHostCommitment() const {
    if (!isHost_ && !hostCommitment_)
        throw VerificationFailure("The other device did not start the security check.");
}

void SessionVerification::derive() {
    // May run repeatedly: the three inputs cannot change once set, so a later run gives the same
    // code.
    if (!localFingerprint_ || !remoteFingerprint_ || !receivedNonce_)
        return;
    // The roles are swapped, not the order: the host's values go into the host's places on both
    // sides, so both hash the same text.
    if (isHost_)
        code_ = deriveVerificationCode(*localFingerprint_, ownNonce_, sessionId_,
                                       *remoteFingerprint_, *receivedNonce_);
    else
        code_ = deriveVerificationCode(*remoteFingerprint_, *receivedNonce_, sessionId_,
                                       *localFingerprint_, ownNonce_);
}

std::string ConnectionPin::local(std::string_view sdp) {
    std::string fingerprint;
    pin(local_, sdp, &fingerprint);
    return fingerprint;
}

std::string ConnectionPin::remote(std::string_view sdp) {
    std::string fingerprint;
    pin(remote_, sdp, &fingerprint);
    return fingerprint;
}

}  // namespace zorv
