// Descriptions and negotiation: webrtcbin's promises, offers and answers, and the checks a
// remote description passes before webrtcbin sees it.
#include <algorithm>
#include <string_view>

#include <QPointer>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <gst/sdp/sdp.h>

#include "webrtc/peer_connection_internal.h"
#include "webrtc/sdp.h"

namespace zorv::webrtc {

using detail::Reply;
using detail::ReplyReader;

namespace {

// Carries one request's result from the promise callback to the coroutine awaiting the future.
// makePromise allocates it, and the promise's destroy notify deletes it.
struct PromiseCall {
    QPromise<Reply> promise;
    ReplyReader read = nullptr;
    bool done = false;

    // The first call wins. The destructor can therefore call it unconditionally without adding a
    // second result.
    void finish(Reply r) {
        if (done) {
            return;
        }
        done = true;
        promise.addResult(std::move(r));
        promise.finish();
    }
    // A promise dropped without its callback having run still resolves the future, so the awaiting
    // coroutine resumes with "closed" instead of hanging.
    ~PromiseCall() {
        Reply r;
        r.error = QStringLiteral("closed");
        finish(std::move(r));
    }
};

// Runs on whichever thread settles the promise, so it touches only the PromiseCall and passes
// everything on as a plain Reply; the connection's members stay with the coroutine.
void onPromise(GstPromise* promise, gpointer data) {
    auto* call = static_cast<PromiseCall*>(data);
    Reply r;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        r.error = QStringLiteral("closed");
        call->finish(std::move(r));
        return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* error = nullptr;
    // A promise that counts as replied can still carry a failure in its "error" field. The GError
    // fetched here is a copy to be freed, while `reply` stays the promise's own.
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    }
    if (error != nullptr) {
        r.error = QString::fromUtf8(error->message);
        g_error_free(error);
    } else if (call->read != nullptr) {
        r = call->read(reply);
    } else {
        r.ok = true;
    }
    call->finish(std::move(r));
}

Reply readDescription(const GstStructure* reply, const char* field) {
    Reply r;
    GstWebRTCSessionDescription* desc = nullptr;
    // The tests run in this order because each needs the one before: a reply, a field of the right
    // type in it, then a non-null value. `desc` is then owned here and freed below.
    if (reply == nullptr ||
        !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        desc == nullptr) {
        r.error = QStringLiteral("no session description");
        return r;
    }
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    r.sdp = QString::fromUtf8(text);
    g_free(text);
    gst_webrtc_session_description_free(desc);
    r.ok = true;
    return r;
}

Reply readOffer(const GstStructure* reply) {
    return readDescription(reply, "offer");
}

Reply readAnswer(const GstStructure* reply) {
    return readDescription(reply, "answer");
}

// Any string other than the two tested, an empty one included, counts as an offer.
GstWebRTCSDPType sdpType(const QString& type) {
    if (type == u"answer") {
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    }
    if (type == u"pranswer") {
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    }
    return GST_WEBRTC_SDP_TYPE_OFFER;
}

}  // namespace

// The caller hands the returned promise to a signal and then drops its own reference; `call` lives
// until the last reference goes. A null `read` suits requests whose only answer is success or an
// error.
GstPromise* detail::makePromise(ReplyReader read, QFuture<Reply>* future) {
    auto* call = new PromiseCall;
    call->read = read;
    call->promise.start();
    *future = call->promise.future();
    return gst_promise_new_with_change_func(
        onPromise, call, [](gpointer data) { delete static_cast<PromiseCall*>(data); });
}

QCoro::Task<void> PeerConnection::waitForSenderCaps() {
    QPointer<PeerConnection> self(this);
    // The bound only matters for a sender whose source never starts; a loaded machine can take
    // a second or more to encode a large first frame.
    for (int waited = 0; waited < 3000; waited += 10) {
        // The list is read afresh each round, since it may change while the coroutine sleeps. With
        // no senders this is false at once and nothing is awaited. Running out of rounds (300 of
        // 10 ms) returns normally, so the description is then made without those caps.
        const bool pending = std::any_of(senders_.begin(), senders_.end(),
                                         [](RtpSender* s) { return !s->hasCaps(); });
        if (!pending)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        // `self` has to be tested first: the object may have been destroyed during the sleep, and
        // then no member may be read.
        if (!self || closed_ || !core_)
            throw Error("closed");
    }
}

QCoro::Task<SessionDescription> PeerConnection::createOffer() {
    // A track added just before the offer (an anytime host shares at once) would otherwise be
    // left out of it, and the other side would get a connection without a picture.
    return createDescription("offer");
}

QCoro::Task<SessionDescription> PeerConnection::createAnswer() {
    // A track added while answering (a viewer's microphone) would otherwise be sent under an
    // SSRC the other side cannot place, and never decoded there.
    return createDescription("answer");
}

// `type` picks the reader, completes the signal name ("offer" gives "create-offer") and becomes
// the type of the result. It is used after suspensions, so it must outlive the coroutine, as the
// callers' literals do.
QCoro::Task<SessionDescription> PeerConnection::createDescription(const char* type) {
    if (closed_ || !core_) {
        throw Error("closed");
    }
    QPointer<PeerConnection> self(this);
    co_await waitForSenderCaps();
    if (!self || closed_ || !core_) {
        throw Error("closed");
    }
    QFuture<Reply> future;
    const bool offer = std::string_view(type) == "offer";
    GstPromise* promise = makePromise(offer ? readOffer : readAnswer, &future);
    const std::string signal = std::string("create-") + type;
    g_signal_emit_by_name(core_->webrtc, signal.c_str(), nullptr, promise);
    // Drops only this function's reference. If nobody else kept one, ~PromiseCall would answer
    // "closed" and the await below would still end.
    gst_promise_unref(promise);
    const Reply r = co_await future;
    if (!self || closed_) {
        throw Error("closed");
    }
    if (!r.ok) {
        throw Error(r.error.toStdString());
    }
    co_return SessionDescription{QString::fromLatin1(type), r.sdp};
}

namespace {

// Null means the text did not parse. Otherwise the new description takes over `msg`, and the
// caller owns the description.
GstWebRTCSessionDescription* parseDescription(const SessionDescription& d) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.toUtf8().constData(), &msg) != GST_SDP_OK) {
        return nullptr;
    }
    return gst_webrtc_session_description_new(sdpType(d.type), msg);
}

}  // namespace

// Takes ownership of `desc` and frees it before suspending, so no exit path below has to. Callers
// must have checked `core_`, which is used here without a test.
QCoro::Task<void> PeerConnection::applyDescription(const char* signal,
                                                   GstWebRTCSessionDescription* desc) {
    QPointer<PeerConnection> self(this);
    QFuture<Reply> future;
    GstPromise* promise = makePromise(nullptr, &future);
    g_signal_emit_by_name(core_->webrtc, signal, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    const Reply r = co_await future;
    if (!self || closed_) {
        throw Error("closed");
    }
    if (!r.ok) {
        throw Error(r.error.toStdString());
    }
}

QCoro::Task<void> PeerConnection::setLocalDescription(SessionDescription description) {
    if (closed_ || !core_) {
        throw Error("closed");
    }
    GstWebRTCSessionDescription* desc = parseDescription(description);
    if (desc == nullptr) {
        throw Error("malformed session description");
    }
    // Candidates name their m-line by index; their mids come from this description.
    localMids_ = sdpMids(description.sdp);
    co_await applyDescription("set-local-description", desc);
    // Reached only when webrtcbin accepted the description, as applyDescription throws otherwise;
    // a failed call leaves the previous `local_` in place.
    local_ = description;
}

QCoro::Task<void> PeerConnection::setRemoteDescription(SessionDescription description) {
    if (closed_ || !core_) {
        throw Error("closed");
    }
    // Only an offer that follows an applied remote description can be a restart, so the first one
    // never rebuilds. The rebuild comes before the other steps because they must act on the new
    // core.
    if (description.type == u"offer" && remote_ && isRestartOffer(remote_->sdp, description.sdp)) {
        destroyCore();
        buildCore();
        updateState();
    }
    // The leading newline ties the match to the start of a line. An existing liveness channel is
    // kept, so later descriptions do not add a second.
    if (description.sdp.contains(QLatin1String("\nm=application")) && !liveness_) {
        createLivenessChannel();
    }
    // Refused before webrtcbin sees them: it would answer any codec the offer names and hand
    // the bytes to a decoder for it, and it would take a description without a fingerprint.
    if (const QString codecs = undecodableMedia(description.sdp); !codecs.isEmpty()) {
        throw Error(("the other side offers only codecs this side does not decode (" + codecs + ")")
                        .toStdString());
    }
    // The fingerprint is demanded only if sdpMediaKinds finds something; a description for which
    // it returns an empty list goes on without one.
    if (!sdpMediaKinds(description.sdp).isEmpty() &&
        sdpFingerprintLines(description.sdp).isEmpty()) {
        const QString reason = verdictText(CertificateVerdict::NoFingerprint);
        rejectCertificate(reason);
        throw Error(reason.toStdString());
    }
    GstWebRTCSessionDescription* desc = parseDescription(description);
    if (desc == nullptr) {
        throw Error("malformed session description");
    }
    remoteMids_ = sdpMids(description.sdp);
    co_await applyDescription("set-remote-description", desc);
    remote_ = description;
    // The gate gets the text only after webrtcbin has accepted it. A refusal throws before the
    // early candidates are handed over.
    core_->gate->remoteDescription(description.sdp);
    if (core_->gate->state() == detail::CertificateGate::State::Refused) {
        const QString reason = core_->gate->reason();
        rejectCertificate(reason);
        throw Error(reason.toStdString());
    }
    // The member is emptied before the loop, so a candidate queued again during it could not
    // disturb the iteration.
    const QList<IceCandidate> early = std::exchange(earlyCandidates_, {});
    for (const IceCandidate& c : early) {
        addIceCandidate(c);
    }
}

}  // namespace zorv::webrtc
