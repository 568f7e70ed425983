// Local tracks, the senders that carry them and the tracks that arrive from the other side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace zorv::webrtc {

enum class MediaKind { Video, Audio };
QString kindName(MediaKind kind);  // "video" or "audio"

// What a local track captures.
struct TrackSource {
    enum class Type {
        TestVideo,   // a moving synthetic picture (headless runs)
        Display,     // an X11 screen region
        Microphone,  // the default audio input
        TestAudio,   // a synthetic tone
        SharedFrames,  // the host service's frames (host-agent mode)
    };
    Type type = Type::TestVideo;
    // Display: the screen region in X11 root coordinates; TestVideo: only its size is used.
    QRect region = QRect(0, 0, 1280, 720);
    int framerate = 30;

    static TrackSource testVideo(int width, int height, int fps = 30);
    static TrackSource display(const QRect& region, int fps = 30);
    static TrackSource microphone();
    static TrackSource testAudio();
    static TrackSource sharedFrames(const QSize& size, int fps = 30);
    MediaKind kind() const;
};

// A screen that can be shared, from QScreen, with a thumbnail of its current picture.
struct ScreenSource {
    QString id;    // the screen's index in the application's screen list
    QString name;  // for people
    QRect geometry;
    QImage thumbnail;
    bool shared = false;  // the host service's display, read from its shared frames
    TrackSource source() const {
        return shared ? TrackSource::sharedFrames(geometry.size()) : TrackSource::display(geometry);
    }
};
// Whether the default audio input captures: it is started on its own and must hand over its
// first buffer within `boundMs`. A device that opens but cannot deliver (no sound card, a
// format nobody agrees on) fails here, before a call counts on it. `done` runs once, on the
// thread of `context`, unless `context` is gone by then.
void checkMicrophone(QObject* context, std::function<void(bool)> done, int boundMs = 3000);

// Needs a QGuiApplication; empty without screens. An empty thumbnail size takes no pictures.
// Once the host service announced its display (host-agent mode), that display is the one screen.
QList<ScreenSource> screenSources(const QSize& thumbnailSize = QSize(320, 180));

// A local track. Disabling keeps the sender running: video then sends black frames, audio
// silence, so the other side keeps decoding and the negotiation stays as it is.
class MediaTrack : public QObject {
    Q_OBJECT
public:
    explicit MediaTrack(const TrackSource& source, QObject* parent = nullptr);
    MediaKind kind() const { return source_.kind(); }
    const TrackSource& source() const { return source_; }
    QString id() const { return id_; }
    // The stream the track is sent in, as the other side sees it ("msid"); empty leaves the
    // stack's own, which is one stream for every track of the connection.
    QString streamId() const { return streamId_; }
    void setStreamId(const QString& id) { streamId_ = id; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);

signals:
    void enabledChanged(bool enabled);

private:
    TrackSource source_;
    QString id_;
    QString streamId_;
    bool enabled_ = true;
};

// Encoding limits of a sender; absent fields leave the encoder's default.
struct SenderParameters {
    std::optional<int> maxBitrate;                // bits per second
    std::optional<double> maxFramerate;           // frames per second
    std::optional<double> scaleResolutionDownBy;  // >= 1
    // What gives way first under pressure: "balanced", "maintain-framerate" or
    // "maintain-resolution"; absent leaves the stack's default.
    std::optional<std::string> degradationPreference;
};

// One sending branch: a source switch in front of one encoder, so a track can be replaced
// without renegotiation.
class RtpSender : public QObject {
    Q_OBJECT
public:
    ~RtpSender() override;
    MediaKind kind() const { return kind_; }
    MediaTrack* track() const { return track_; }
    // Switches the branch to `track` (of the sender's kind) or, with none, to black frames or
    // silence. False for a track of the other kind.
    bool replaceTrack(MediaTrack* track);
    SenderParameters parameters() const { return parameters_; }
    // Applies the limits to the encoder. False when a value is out of range.
    bool setParameters(const SenderParameters& parameters);

    // Frames that left the encoder, and the encoder's bitrate setting (bits per second).
    std::uint64_t framesSent() const { return framesSent_->load(); }
    int encoderBitrate() const;
    // The size of the frames fed to the encoder, once known.
    QSize encodedSize() const;
    // Whether the branch's output has its caps (so the connection knows its SSRC).
    bool hasCaps() const;

signals:
    // The track's source stopped delivering (a device that failed or went away). The branch
    // has already gone back to black frames or silence; the track stays set.
    void sourceFailed();

private:
    friend class PeerConnection;
    RtpSender(MediaKind kind, MediaTrack* track, QObject* parent);
    // `mline` >= 0 binds the sender to the transceiver of that m-line (one the other side
    // offered); otherwise a new transceiver is made.
    void attach(GstElement* pipeline, GstElement* webrtc, int mline = -1);
    void detach();
    void linkSource();
    void applyParameters();
    void applyEnabled();
    Q_INVOKABLE void takeSourceFailure(unsigned generation);

    MediaKind kind_;
    QPointer<MediaTrack> track_;
    SenderParameters parameters_;
    std::shared_ptr<std::atomic<std::uint64_t>> framesSent_;
    unsigned ssrc_ = 0;
    int mline_ = -1;
    std::shared_ptr<std::atomic<bool>> blank_;
    GstElement* pipeline_ = nullptr;
    GstElement* bin_ = nullptr;
    GstElement* selector_ = nullptr;
    GstElement* source_ = nullptr;  // the current source bin, or the filler
    GstElement* filler_ = nullptr;  // black frames or silence when there is no track
    GstElement* encoder_ = nullptr;
    GstElement* rate_ = nullptr;
    GstElement* scaleCaps_ = nullptr;
    GstElement* volume_ = nullptr;
    // Counts the sources linked, so a failure reported late for an old source is ignored.
    unsigned sourceGeneration_ = 0;
    QMetaObject::Connection enabledConnection_;
};

// A track received from the other side. Frames are delivered only while a renderer wants them.
class RemoteTrack : public QObject {
    Q_OBJECT
public:
    MediaKind kind() const { return kind_; }
    QString mid() const { return mid_; }
    // The id of the stream the other side sent the track in (its "msid"), or empty.
    QString streamId() const { return streamId_; }
    // Video frames or audio buffers that left the decoder.
    std::uint64_t framesDecoded() const { return decoded_->load(); }
    bool ended() const { return ended_; }
    // Turns frame delivery (the `frame` signal) on or off.
    void setFrameOutput(bool on);
    // Audio: silences the track's sound (it is still received and decoded), or lets it play.
    void setAudioMuted(bool muted);
    bool audioMuted() const { return kind_ == MediaKind::Audio && wantFrames_->load(); }

signals:
    void frame(const QImage& image);
    void endedChanged();

private:
    friend class PeerConnection;
    friend struct PeerGlue;
    RemoteTrack(MediaKind kind, const QString& mid,
                std::shared_ptr<std::atomic<std::uint64_t>> decoded,
                std::shared_ptr<std::atomic<bool>> wantFrames, QObject* parent);
    void markEnded();

    MediaKind kind_;
    QString mid_;
    QString streamId_;
    bool ended_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> decoded_;
    // Video: whether frames are wanted. Audio: whether the sound is muted (one flag per
    // track, read by the pipeline at each buffer).
    std::shared_ptr<std::atomic<bool>> wantFrames_;
};

}  // namespace zorv::webrtc
