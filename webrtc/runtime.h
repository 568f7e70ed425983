// Process-wide start of the WebRTC layer.
#pragma once

#include <QString>

namespace zorv::webrtc {

// Initialises GStreamer once and starts making the process-wide DTLS certificate on a worker
// thread (0.4 to 1.5 s of key generation), so that the first connection does not pay for it
// on the UI thread. Safe to call more than once; every PeerConnection calls it.
void initialize();

// Blocks until the certificate exists. For tools and benchmarks that want to measure set-up
// without the one-off key generation; the UI never needs to call it.
void waitForCertificate();

// The fingerprint ("sha-256 AB:...") of the process-wide certificate that every connection
// presents. Blocks until it exists.
QString certificateFingerprint();

}  // namespace zorv::webrtc
