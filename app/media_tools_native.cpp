/*
 * Records a shared video track to a file through a GStreamer pipeline and returns the clip as
 * bytes. start() makes a private folder, builds the pipeline from the track's source and arms a
 * timer, whose checkSize() reports a clip that has reached the limit. stop() ends the stream,
 * waits for the muxer, reads the file and deletes the folder. _recorder marks a running recording
 * and _folder the files it owns, while a process-wide set of live folders keeps the stale sweep
 * away from those in use.
 */
#include "app/media_tools_native.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gst/gst.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "webrtc/media.h"

namespace zorv {

std::optional<QString> localHostName() {
    // Longest name POSIX allows, and one byte so a truncated name is still terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return std::nullopt;
    return QString::fromLocal8Bit(name);
}

namespace {

constexpr const char* kNotActive = "Recording is not active.";
constexpr const char* kNoClip = "The device did not produce a video clip. Try a longer recording.";
constexpr const char* kTooLarge = "Recording exceeded its size limit.";
constexpr const char* kCannotRecord = "This device could not start a recording.";

// Folders that a recorder of this process is writing.
std::set<std::string>& liveFolders() {
    // Holds full paths spelled as start() builds them, which removeStaleFolders() must match
    // exactly. The set has no lock, so its users have to share one thread.
    static std::set<std::string> folders;
    return folders;
}

std::string temporaryRoot() {
    return QDir::tempPath().toStdString();
}

// The capture part of the pipeline for a local track: the same sources the WebRTC layer uses.
std::optional<std::string> sourceDescription(const webrtc::TrackSource& source) {
    using Type = webrtc::TrackSource::Type;
    // Limits the rate to 1 to 60: 0 becomes 1 and 144 becomes 60.
    const int fps = std::max(1, std::min(source.framerate, 60));
    // I420 stores colour at half size in both directions, so both sides must be even. Clearing the
    // lowest bit turns 1367 into 1366.
    const int w = std::max(16, source.region.width()) & ~1;
    const int h = std::max(16, source.region.height()) & ~1;
    const std::string rate = "framerate=" + std::to_string(fps) + "/1";
    switch (source.type) {
        case Type::TestVideo:
            return "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" +
                   std::to_string(w) + ",height=" + std::to_string(h) + "," + rate;
        // The end coordinates are inclusive, hence the minus one: x 100 with width 640 ends at
        // 739.
        case Type::Display:
            return "ximagesrc use-damage=false show-pointer=true startx=" +
                   std::to_string(source.region.x()) +
                   " starty=" + std::to_string(source.region.y()) +
                   " endx=" + std::to_string(source.region.x() + w - 1) +
                   " endy=" + std::to_string(source.region.y() + h - 1) +
                   " ! videoconvert ! videorate ! video/x-raw," + rate;
        default:
            return std::nullopt;
    }
}

}  // namespace

struct LocalRecording::Recorder {
    GstElement* pipeline = nullptr;
    ~Recorder() {
        if (pipeline != nullptr) {
            // GStreamer requires the NULL state before the last reference goes. It also stops the
            // streaming threads and closes the file.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
};

// Defined here because Recorder is incomplete in the header and unique_ptr needs the full type to
// delete it.
LocalRecording::LocalRecording() = default;

LocalRecording::~LocalRecording() {
    // Revoked first, so a stop() still waiting sees it and leaves the members alone. The timer
    // goes next because its callback uses this object, and the pipeline closes the file before it
    // is deleted.
    _guard.revoke();
    _limitTimer.reset();
    _recorder.reset();
    removeTemporaryFiles();
}

void LocalRecording::removeStaleFolders() {
    const std::string root = temporaryRoot();
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = kFolderPrefix;
    const auto now = std::int64_t(::time(nullptr));
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string path = root + "/" + name;
        if (liveFolders().count(path))
            continue;
        struct stat folder {};
        // Only real folders of this user: never through a link, never someone else's.
        if (::lstat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
            folder.st_uid != ::getuid())
            continue;
        // Writing to the clip does not change the folder's own time, so the newer of the two
        // counts. A folder made 30 minutes ago with a clip written a minute ago is kept.
        std::int64_t changed = std::int64_t(folder.st_mtime);
        const std::string clip = path + "/" + kClipName;
        struct stat file {};
        const bool hasClip = ::lstat(clip.c_str(), &file) == 0;
        if (hasClip)
            changed = std::max(changed, std::int64_t(file.st_mtime));
        // File times are in seconds: an age of 599 s is kept and 600 s is removed. A time in the
        // future gives a negative age and is kept.
        if ((now - changed) * 1000 < kStaleAfterMs)
            continue;  // perhaps another copy of the app is recording there
        // Unlinking a link removes the link, not its target. Other contents stay, and rmdir then
        // fails on the non-empty folder.
        if (hasClip && (S_ISREG(file.st_mode) || S_ISLNK(file.st_mode)))
            ::unlink(clip.c_str());
        ::rmdir(path.c_str());
    }
    ::closedir(dir);
}

void LocalRecording::removeTemporaryFiles() {
    // Taking the path out first makes a second call do nothing, so stop() and the destructor can
    // both call this.
    auto folder = std::exchange(_folder, std::nullopt);
    if (!folder)
        return;
    liveFolders().erase(*folder);
    ::unlink((*folder + "/" + kClipName).c_str());
    ::rmdir(folder->c_str());
}

void LocalRecording::checkSize() {
    if (!_folder || !_recorder)
        return;
    // Each run arms the next one, and does so before _onLimit: a callback that calls stop() then
    // cancels this timer instead of having a new one armed behind it.
    _limitTimer = Clock::current().startTimer(kCheckPeriodMs, [this] { checkSize(); });
    const QFileInfo clip(QString::fromStdString(*_folder + "/" + kClipName));
    if (clip.exists() && clip.size() >= kLimitBytes && _onLimit)
        _onLimit();
}

QCoro::Task<void> LocalRecording::start(std::vector<webrtc::MediaTrack*> stream,
                                        std::function<void()> onLimit) {
    if (_recorder)
        throw std::runtime_error(kCannotRecord);
    removeStaleFolders();
    removeTemporaryFiles();  // a folder kept from an earlier failed stop

    // mkdtemp makes the folder for this user alone (0700).
    std::string pattern = temporaryRoot() + "/" + kFolderPrefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(kCannotRecord);
    _folder = pattern;
    liveFolders().insert(pattern);

    try {
        webrtc::MediaTrack* video = nullptr;
        for (webrtc::MediaTrack* track : stream) {
            if (track != nullptr && track->kind() == webrtc::MediaKind::Video) {
                video = track;
                break;
            }
        }
        const auto source = video ? sourceDescription(video->source()) : std::nullopt;
        // gst_init_check reports a failure, where gst_init would end the process. Without a video
        // track there is no source, so video is not null past this test.
        if (!source || !gst_init_check(nullptr, nullptr, nullptr))
            throw std::runtime_error(kCannotRecord);
        // Used as the key frame distance, giving at least one key frame per second of video: 30 at
        // 30 frames per second.
        const int fps = std::max(1, std::min(video->source().framerate, 60));
        // Fragmented, so the clip stays readable up to the last fragment even if the end is
        // never written; the end of stream at stop completes the index.
        const std::string description =
            *source +
            " ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency "
            "speed-preset=ultrafast bitrate=2500 key-int-max=" +
            std::to_string(fps) +
            " ! h264parse ! mp4mux name=mux fragment-duration=1000 ! filesink name=sink";
        GError* error = nullptr;
        auto recorder = std::make_unique<Recorder>();
        // The parser can return a partly built pipeline together with an error. The recorder
        // already owns it, so the throws below release it.
        recorder->pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            g_error_free(error);
            throw std::runtime_error(kCannotRecord);
        }
        if (recorder->pipeline == nullptr)
            throw std::runtime_error(kCannotRecord);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(recorder->pipeline), "sink");
        if (sink == nullptr)
            throw std::runtime_error(kCannotRecord);
        const std::string clip = *_folder + "/" + kClipName;
        // Set as a property, so characters in the path are not parsed as pipeline syntax. It must
        // precede PLAYING, when the sink opens the file.
        g_object_set(sink, "location", clip.c_str(), nullptr);
        gst_object_unref(sink);
        if (gst_element_set_state(recorder->pipeline, GST_STATE_PLAYING) ==
            GST_STATE_CHANGE_FAILURE)
            throw std::runtime_error(kCannotRecord);
        _recorder = std::move(recorder);
        _onLimit = std::move(onLimit);
        _limitTimer = Clock::current().startTimer(kCheckPeriodMs, [this] { checkSize(); });
    } catch (...) {
        // Unwinding has already destroyed a recorder still held locally, so the pipeline is down
        // before its folder is removed.
        _recorder.reset();
        removeTemporaryFiles();
        throw;
    }
    co_return;
}

QCoro::Task<QByteArray> LocalRecording::stop() {
    _limitTimer.reset();
    // Moved out before the wait, so recording() is false at once and a second stop() fails as not
    // active.
    std::unique_ptr<Recorder> recorder = std::move(_recorder);
    if (!recorder)
        throw std::runtime_error(kNotActive);
    auto alive = _guard.watch();

    // The muxer completes the file only at the end of stream: send it and wait (bounded) for
    // it to reach the sink before the file is measured.
    GstElement* pipeline = recorder->pipeline;
    gst_element_send_event(pipeline, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(pipeline);
    const std::int64_t deadline = Clock::current().nowMs() + kFinishTimeoutMs;
    bool finished = false;
    while (!finished && Clock::current().nowMs() < deadline) {
        // Returns at once and discards other messages, so the wait happens in the 20 ms sleep,
        // which lets the event loop run.
        GstMessage* message =
            gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message != nullptr) {
            finished = true;  // an error also ends the wait: what was written is measured
            gst_message_unref(message);
            break;
        }
        co_await async::sleep(20);
        // The object is gone, so only locals may be used. The bus is released by hand and the
        // recorder by unwinding.
        if (!alive) {
            gst_object_unref(bus);
            throw std::runtime_error(kNotActive);
        }
    }
    gst_object_unref(bus);
    recorder.reset();  // to NULL: the sink closes the file

    std::optional<std::string> failure;
    QByteArray bytes;
    if (_folder) {
        QFile clip(QString::fromStdString(*_folder + "/" + kClipName));
        // A missing file counts as size 0 and so as no clip. Sizes from 8 to 71,303,168 bytes
        // pass, which leaves 4 MiB above the limit that checkSize() reports.
        const std::int64_t size = clip.exists() ? clip.size() : 0;
        if (size < kSmallestClip)
            failure = kNoClip;
        else if (size > kLargestClip)
            failure = kTooLarge;
        else if (!clip.open(QIODevice::ReadOnly))
            failure = kNoClip;
        else
            bytes = clip.readAll();
    } else {
        failure = kNoClip;
    }
    // Runs before the throw, so a refused clip is deleted as well.
    removeTemporaryFiles();
    if (failure)
        throw std::runtime_error(*failure);
    co_return bytes;
}

}  // namespace zorv
