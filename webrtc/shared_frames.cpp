/*
 * Carries pictures from a shared mapping into GStreamer sources. Attaching checks and maps the
 * memory and starts a feeder thread, which sleeps until the event fires, copies the current
 * picture into a buffer and pushes it to the playing sources. A sequence number read before and
 * after the copy shows whether the picture changed meanwhile. One process-wide state, guarded by a
 * mutex, holds the attachment and weak references to the sources, so it does not keep them alive.
 * The size and snapshot readers hold that mutex while they read, which keeps the mapping from
 * being removed under them.
 */
#include "webrtc/shared_frames.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/shared_frames.h"

namespace zorv::webrtc {

namespace {

namespace sf = zorv::shared_frames;

// One attached mapping and the thread that waits on its event.
struct Attachment {
    // The attachment owns these descriptors. -1 means none, which lets the destructor run on an
    // attachment that was only partly set up.
    int mapping = -1;
    int event = -1;
    // A pipe that ends the feeder: the destructor writes to wake[1], and the feeder polls wake[0].
    int wake[2] = {-1, -1};
    std::uint64_t size = 0;
    const std::uint8_t* base = nullptr;
    std::thread feeder;

    // The order matters: wake the feeder, join it, and only then unmap and close, because the
    // thread uses the mapping and the descriptors until it returns.
    ~Attachment() {
        if (wake[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
        }
        if (feeder.joinable()) {
            feeder.join();
        }
        if (base) {
            munmap(const_cast<std::uint8_t*>(base), size);
        }
        for (int fd : {mapping, event, wake[0], wake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// The mutex guards all the other members. Each GWeakRef has its own allocation because GObject
// remembers its address, so it must not move.
struct State {
    std::mutex mutex;
    std::optional<std::string> display;
    std::unique_ptr<Attachment> attachment;
    // The sources to feed; a source that is gone reads as null and is dropped.
    std::list<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> sources;
};

State& state() {
    static State* s = new State;  // lives as long as the process; threads may outlast main
    return *s;
}

void freeWeak(GWeakRef* ref) {
    // Clearing takes the reference off the object's list; otherwise the object would later write
    // to freed memory.
    g_weak_ref_clear(ref);
    delete ref;
}

// Copies the current picture into what `into(bytes)` gives when no write tore it; false
// otherwise.
template <typename Into>
bool copyPicture(const Attachment& a, sf::Geometry& geometry, Into into) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto* seq = sf::sequence(static_cast<const void*>(a.base));
        const std::uint32_t before = seq->load(std::memory_order_acquire);
        // An odd number means a write is under way. This uses up one of the three attempts, so a
        // busy writer cannot hold the reader here.
        if (before % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        // The header is the other process's; check it against the mapping every time.
        if (!sf::readGeometry(a.base, a.size, geometry)) {
            return false;
        }
        // Widened before the multiplication, so the product is computed in size_t.
        const std::size_t bytes = std::size_t(geometry.stride) * geometry.height;
        std::uint8_t* out = into(bytes);
        if (!out) {
            return false;
        }
        std::memcpy(out, a.base + sf::kHeaderSize, bytes);
        // Keeps the reads of the copy ahead of the second read of the number. If that is 8 as
        // before, the picture is whole; if it is 10, a write came in between and the copy is tried
        // again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq->load(std::memory_order_relaxed) == before) {
            return true;
        }
    }
    return false;
}

bool haveSources() {
    std::lock_guard lock(state().mutex);
    // Sources that are gone still count here until the next push removes them.
    return !state().sources.empty();
}

void push(const sf::Geometry& g, GstBuffer* buffer) {
    State& s = state();
    std::vector<GstElement*> targets;
    {
        std::lock_guard lock(s.mutex);
        for (auto it = s.sources.begin(); it != s.sources.end();) {
            // g_weak_ref_get returns a strong reference, so the element survives after the lock is
            // released. Every path through the second loop has to give it back.
            auto* element = static_cast<GstElement*>(g_weak_ref_get(it->get()));
            if (!element) {
                it = s.sources.erase(it);
                continue;
            }
            targets.push_back(element);
            ++it;
        }
    }
    for (GstElement* element : targets) {
        // A source takes pictures only while it plays, as a capture would: it stamps each one
        // with the clock's time less its start time, and before it plays (a sender builds it
        // inside a pipeline that already runs) that start time is not yet set, so a picture
        // would carry the clock's absolute time and every later one would look hours late.
        GST_OBJECT_LOCK(element);
        const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
        GST_OBJECT_UNLOCK(element);
        if (!playing) {
            gst_object_unref(element);
            continue;
        }
        GstAppSrc* source = GST_APP_SRC(element);
        GstCaps* current = gst_app_src_get_caps(source);
        GstCaps* wanted = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, int(g.width),
            "height", G_TYPE_INT, int(g.height), "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
        if (g.stride != g.width * 4) {
            // Rows are padded: the raw caps need tightly packed rows.
            gst_caps_unref(wanted);
            if (current) {
                gst_caps_unref(current);
            }
            gst_object_unref(element);
            continue;
        }
        // Caps are set only for the first picture and when the size changes, so a steady stream
        // does not renegotiate.
        if (!current || !gst_caps_is_equal(current, wanted)) {
            gst_app_src_set_caps(source, wanted);
        }
        gst_caps_unref(wanted);
        if (current) {
            gst_caps_unref(current);
        }
        // The push takes over one reference, so each source gets its own and the caller's stays
        // valid for the next source.
        gst_app_src_push_buffer(source, gst_buffer_ref(buffer));
        gst_object_unref(element);
    }
}

// The feeder thread's loop. It waits without a timeout and returns on a wake-up, a broken event
// descriptor or a failed read.
void feed(Attachment* a) {
    for (;;) {
        pollfd waits[2] = {{a->event, POLLIN, 0}, {a->wake[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the event, so a request to stop wins even when pictures keep coming.
        if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;
        }
        std::uint64_t count = 0;
        // The read clears the event so that poll can sleep again. The count itself is not used:
        // signals that piled up lead to one copy of the current picture.
        if (::read(a->event, &count, sizeof count) < 0 && errno != EAGAIN) {
            return;
        }
        // Comes after the read; skipping with the event still set would make the loop spin.
        if (!haveSources()) {
            continue;
        }
        // Straight from the mapping into the buffer that travels: one copy a picture.
        GstBuffer* buffer = nullptr;
        GstMapInfo map{};
        const auto into = [&](std::size_t bytes) -> std::uint8_t* {
            // copyPicture may ask again on a retry. The buffer is reused when the size is the same
            // and replaced when the header now describes another size.
            if (buffer && gst_buffer_get_size(buffer) != bytes) {
                gst_buffer_unmap(buffer, &map);
                gst_buffer_unref(buffer);
                buffer = nullptr;
            }
            if (!buffer) {
                buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
                if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                    if (buffer) {
                        gst_buffer_unref(buffer);
                    }
                    // Null tells the code after the copy that there is nothing left to unmap or
                    // release.
                    buffer = nullptr;
                    return nullptr;
                }
            }
            return map.data;
        };
        sf::Geometry geometry;
        const bool whole = copyPicture(*a, geometry, into);
        if (buffer) {
            // The write mapping has to end before the buffer is shared with the sources. A torn
            // picture is simply released.
            gst_buffer_unmap(buffer, &map);
            if (whole) {
                push(geometry, buffer);
            }
            gst_buffer_unref(buffer);
        }
    }
}

}  // namespace

void sharedFramesEnable(const std::string& display) {
    std::lock_guard lock(state().mutex);
    state().display = display;
}

std::optional<std::string> sharedFramesDisplay() {
    std::lock_guard lock(state().mutex);
    return state().display;
}

bool sharedFramesAttach(std::intptr_t mapping, std::intptr_t event, std::uint64_t size) {
    auto a = std::make_unique<Attachment>();
    // From here the attachment owns both descriptors, so every early return below closes them. A
    // value that does not fit an int becomes -1 and is refused.
    a->mapping = mapping >= 0 && mapping <= 0x7fffffff ? int(mapping) : -1;
    a->event = event >= 0 && event <= 0x7fffffff ? int(event) : -1;
    a->size = size;
    struct stat st {};
    // The mapping must hold what it claims, and may never shrink under the reader (a shrunk
    // memfd would fault every read past its new end).
    const int seals = a->mapping >= 0 ? fcntl(a->mapping, F_GET_SEALS) : -1;
    // The checks stop at the first failure. The header size is tested before anything reads the
    // header, and the pipe is made last, once all else has passed.
    if (a->mapping < 0 || a->event < 0 || fstat(a->mapping, &st) != 0 ||
        std::uint64_t(st.st_size) < size || seals < 0 || (seals & F_SEAL_SHRINK) == 0 ||
        size < sf::kHeaderSize || pipe2(a->wake, O_CLOEXEC) != 0) {
        return false;
    }
    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, a->mapping, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    a->base = static_cast<const std::uint8_t*>(base);
    sf::Geometry geometry;
    if (!sf::readGeometry(a->base, size, geometry)) {
        return false;
    }
    // The feeder must block only in poll, where it also sees the wake pipe; a blocking read could
    // leave the destructor waiting in join.
    const int flags = fcntl(a->event, F_GETFL);
    fcntl(a->event, F_SETFL, flags | O_NONBLOCK);
    // The plain pointer stays valid when the unique_ptr moves into the state, and the destructor
    // joins the thread before the object goes.
    Attachment* raw = a.get();
    a->feeder = std::thread([raw] { feed(raw); });
    // Declared outside the locked block so that the old attachment is destroyed after the unlock.
    // Its feeder may be waiting for this mutex, and joining it under the lock would deadlock.
    // Until then the old and the new feeder can both push.
    std::unique_ptr<Attachment> previous;
    {
        std::lock_guard lock(state().mutex);
        previous = std::move(state().attachment);
        state().attachment = std::move(a);
    }
    return true;
}

void sharedFramesDetach() {
    std::unique_ptr<Attachment> previous;
    {
        std::lock_guard lock(state().mutex);
        previous = std::move(state().attachment);
    }
    // Joined outside the lock: the feeder takes it to push.
}

QSize sharedFramesSize() {
    std::lock_guard lock(state().mutex);
    const Attachment* a = state().attachment.get();
    sf::Geometry g;
    // The header is read again on each call, so a size changed by the writer shows up here.
    if (!a || !sf::readGeometry(a->base, a->size, g)) {
        return {};
    }
    return QSize(int(g.width), int(g.height));
}

QImage sharedFramesPicture() {
    std::lock_guard lock(state().mutex);
    const Attachment* a = state().attachment.get();
    sf::Geometry g;
    std::vector<std::uint8_t> pixels;
    // copyPicture writes stride times height bytes in one go, and a QImage may lay out its rows
    // differently, so the picture goes through this vector first.
    const auto into = [&pixels](std::size_t bytes) {
        pixels.resize(bytes);
        return pixels.data();
    };
    if (!a || !copyPicture(*a, g, into)) {
        return {};
    }
    // On a little-endian machine RGB32 has the byte order of BGRx, so rows can be copied
    // unchanged.
    QImage picture(int(g.width), int(g.height), QImage::Format_RGB32);
    for (std::uint32_t row = 0; row < g.height; ++row) {
        // Leaves out the padding at the end of a row. With a stride of 7744 and a width of 1920,
        // row 2 starts at byte 15488 and 7680 bytes are taken.
        std::memcpy(picture.scanLine(int(row)), pixels.data() + std::size_t(row) * g.stride,
                    std::size_t(g.width) * 4);
    }
    return picture;
}

GstElement* makeSharedFramesSource(int fps) {
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* rate = gst_element_factory_make("videorate", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!bin || !source || !rate || !filter) {
        g_warning("zorv-webrtc: appsrc or videorate is missing");
        return bin;
    }
    // When the queue is full, the oldest pictures are dropped, so a slow consumer does not hold up
    // the feeder. At 1920 by 1080 a picture takes 8294400 bytes, so about eight fit.
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "max-bytes", guint64(64 * 1024 * 1024), "leaky-type", 2 /* downstream */,
                 nullptr);
    // Only the frame rate is fixed; size and format pass through as the pictures bring them. A
    // rate below 1 is raised to 1.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION,
                                        std::max(1, fps), 1, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(bin), source, rate, filter, nullptr);
    gst_element_link_many(source, rate, filter, nullptr);
    GstPad* pad = gst_element_get_static_pad(filter, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);

    auto ref = std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>(new GWeakRef, freeWeak);
    g_weak_ref_init(ref.get(), source);
    // Registered last, so the feeder only ever finds a source that is already linked. The weak
    // reference is to the appsrc inside the bin, since push feeds that element directly.
    std::lock_guard lock(state().mutex);
    state().sources.push_back(std::move(ref));
    return bin;
}

}  // namespace zorv::webrtc
