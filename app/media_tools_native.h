// Media tools of this computer. `LocalRecording` records the video a host shares into a
// fragmented MP4 file in an owner-only temporary folder, watches its size while it grows, and
// on stop hands back the finished clip and removes every temporary file.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async.h"
#include "app/clock.h"

namespace zorv {

// This computer's network host name as the system reports it, or none when it cannot be read.
// Never fails.
std::optional<QString> localHostName();

namespace webrtc {
class MediaTrack;
}

class LocalRecording {
public:
    static constexpr const char* kFolderPrefix = "zorv-recording-";
    static constexpr const char* kClipName = "session.mp4";
    static constexpr std::int64_t kCheckPeriodMs = 2000;
    static constexpr std::int64_t kLimitBytes = 67'108'864;
    static constexpr std::int64_t kSmallestClip = 8;
    static constexpr std::int64_t kLargestClip = 71'303'168;
    // How long a stop waits for the muxer to finish the file after the end of stream.
    static constexpr std::int64_t kFinishTimeoutMs = 5000;
    // Folders left by an earlier run that crashed are removed once they are this old.
    static constexpr std::int64_t kStaleAfterMs = 10 * 60 * 1000;

    LocalRecording();
    ~LocalRecording();
    LocalRecording(const LocalRecording&) = delete;
    LocalRecording& operator=(const LocalRecording&) = delete;

    // Records the first video track of `stream`. `onLimit` runs at every size check that finds
    // the clip at the size limit or above. Fails when no folder can be made or the recorder
    // does not start; nothing is left behind then.
    QCoro::Task<void> start(std::vector<webrtc::MediaTrack*> stream, std::function<void()> onLimit);
    // The finished clip; fails with "Recording is not active.", "The device did not produce a
    // video clip. Try a longer recording." or "Recording exceeded its size limit.".
    QCoro::Task<QByteArray> stop();

    bool recording() const { return _recorder != nullptr; }
    // The temporary folder of the current recording, if any.
    std::optional<std::string> folder() const { return _folder; }

    // Removes "zorv-recording-" folders of this user in the temporary folder that no recorder
    // of this process uses and that have not changed for kStaleAfterMs.
    static void removeStaleFolders();

private:
    struct Recorder;
    void removeTemporaryFiles();
    void checkSize();

    std::unique_ptr<Recorder> _recorder;
    std::optional<std::string> _folder;
    std::unique_ptr<ClockTimer> _limitTimer;
    std::function<void()> _onLimit;
    async::Guard _guard;
};

}  // namespace zorv
