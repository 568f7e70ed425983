// Pure readers of SDP text: the DTLS fingerprint that identifies each end, the media ids in
// m-line order and the session id of the origin line (which tells a restart apart).
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace zorv::webrtc {

// The fingerprint of an SDP text as "<hash name in lower case> <VALUE IN UPPER CASE>", e.g.
// "sha-256 AB:CD:...". Session-level and media-level lines may repeat the same value; none or
// more than one distinct value gives nothing.
std::optional<QString> sdpFingerprint(const QString& sdp);

// The "a=mid:" values in m-line order (an m-line without one gives an empty string).
QStringList sdpMids(const QString& sdp);

// The media kinds ("audio", "video", "application") in m-line order.
QStringList sdpMediaKinds(const QString& sdp);

// Whether the m-line at `index` lets its sender's other side send ("recvonly" or "sendrecv",
// the default), seen from the side that wrote the SDP.
bool offeredToReceive(const QString& sdp, int index);

// The codecs this layer sends and decodes: VP8 video and Opus audio. The audio and video
// m-lines (not refused with port 0; a bundle-only one counts) that name none of them, as "video:
// MP4V-ES, H265" parts joined by "; "; empty when every such m-line names one.
QString undecodableMedia(const QString& sdp);

// The stream id of the m-line whose "a=mid:" is `mid`: from its "a=msid:" line, else from an
// "a=ssrc:... msid:" line; empty when it names none.
QString sdpStreamId(const QString& sdp, const QString& mid);

// The sess-id field of the "o=" line; nothing when the line is missing or malformed.
std::optional<QString> sdpSessionId(const QString& sdp);

// Whether an offer starts a new session on the answering side. A restart builds the whole
// connection again (webrtcbin has no ICE restart), so the offerer's new connection carries a
// new origin session id; an offer whose session id differs from the remote description in
// effect is a restart.
bool isRestartOffer(const QString& previousRemoteSdp, const QString& offerSdp);

}  // namespace zorv::webrtc
