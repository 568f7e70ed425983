#include "runner/linux/session_desktop_linux.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>

#include <sys/types.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#ifdef ZORV_HAVE_XRES
#include <X11/extensions/XRes.h>
#endif

namespace zorv::runner {

namespace {

using codec::Value;

constexpr char kText[] = "text/plain";
constexpr char kPng[] = "image/png";
constexpr const char* kLocalFiles = SessionDesktop::kLocalFilesFormat;
// File managers put copied files on the clipboard as a URI list; GNOME's also say whether
// they were copied or cut, which a paste there follows.
constexpr char kUriList[] = "text/uri-list";
constexpr char kGnomeCopied[] = "x-special/gnome-copied-files";
// As the Windows program reads a dropped-file list: at most 1 MiB of list, the first four files,
// each name 1..4096 UTF-16 units.
constexpr qsizetype kMaxUriListBytes = 1048576;
constexpr int kMaxReadPaths = 4;
constexpr qsizetype kMaxPathUnits = 4096;
constexpr std::size_t kMaxWrittenPathBytes = 16384;

QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

Value binaryOf(const QByteArray& bytes) {
    return Value::binary(codec::Bytes(bytes.begin(), bytes.end()));
}

// The local files of a URI list, in its order: "file:" URLs of this machine only, without
// repeats, the first four. Other schemes, a host name and relative references are skipped.
Value copiedFiles(const QByteArray& list) {
    Value paths = Value::array();
    if (list.isEmpty() || list.size() > kMaxUriListBytes)
        return paths;
    for (const QByteArray& raw : list.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;  // comments are part of the format
        QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile() ||
            !(url.host().isEmpty() || url.host() == QLatin1String("localhost")))
            continue;
        url.setHost(QString());  // "file://localhost/a" names "/a"
        const QString path = url.toLocalFile();
        if (path.isEmpty() || !path.startsWith(u'/') || path.size() > kMaxPathUnits ||
            path.contains(QChar(0)))
            continue;
        const std::string utf8 = path.toStdString();
        if (std::find(paths.begin(), paths.end(), Value(utf8)) != paths.end())
            continue;
        paths.push_back(utf8);
        if (paths.size() == kMaxReadPaths)
            break;
    }
    return paths;
}

// The paths of a file-list write as URLs, or none when one is not an absolute path to an
// existing regular file (a folder, a link or a device is refused, as the Windows program refuses
// folders and reparse points).
std::optional<QList<QUrl>> writablePaths(const Value& paths) {
    QList<QUrl> urls;
    for (const Value& entry : paths) {
        const std::string& utf8 = entry.get_ref<const std::string&>();
        if (utf8.size() < 2 || utf8.size() > kMaxWrittenPathBytes || utf8.front() != '/' ||
            utf8.find('\0') != std::string::npos)
            return std::nullopt;
        const QString path = QString::fromStdString(utf8);
        if (path.toStdString() != utf8)
            return std::nullopt;  // not valid UTF-8
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            return std::nullopt;
        urls.push_back(QUrl::fromLocalFile(path));
    }
    if (urls.isEmpty())
        return std::nullopt;
    return urls;
}

}  // namespace

LinuxSessionDesktop::LinuxSessionDesktop(QObject* parent) : QObject(parent) {
    // Qt hears of other clients taking the clipboard through XFixes, so this counts their
    // changes as well as ours.
    connect(clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) {
            _revision = _revision == UINT32_MAX ? 1 : _revision + 1;
        }
    });
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        _x11 = XOpenDisplay(nullptr);
    }
#ifdef ZORV_HAVE_XRES
    if (_x11) {
        int event = 0, error = 0, major = 0, minor = 0;
        // Client ids with the process id came with version 1.2.
        _resourceExtension = XResQueryExtension(_x11, &event, &error) &&
                             XResQueryVersion(_x11, &major, &minor) &&
                             (major > 1 || (major == 1 && minor >= 2));
    }
#endif
}

LinuxSessionDesktop::~LinuxSessionDesktop() {
    unwatchForeground();
    if (_x11) {
        XCloseDisplay(_x11);
    }
}

bool LinuxSessionDesktop::elevated() {
    return _settings.elevated();
}

std::vector<SessionDesktop::Display> LinuxSessionDesktop::displays() {
    std::vector<Display> out;
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* screen : screens) {
        // Desktop pixels, as the capture and the input injection count them.
        const qreal ratio = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        Display display;
        display.deviceName = screen->name().toStdString();
        display.rect.left = static_cast<std::int32_t>(g.x() * ratio);
        display.rect.top = static_cast<std::int32_t>(g.y() * ratio);
        display.rect.right = static_cast<std::int32_t>((g.x() + g.width()) * ratio);
        display.rect.bottom = static_cast<std::int32_t>((g.y() + g.height()) * ratio);
        display.primary = screen == primary;
        out.push_back(std::move(display));
    }
    return out;
}

bool LinuxSessionDesktop::desktopAvailable() {
    return _settings.guards().desktopAvailable;
}

std::optional<bool> LinuxSessionDesktop::foregroundElevated() {
    return _settings.guards().foregroundElevated;
}

SessionDesktop::Foreground LinuxSessionDesktop::foreground(const std::optional<Rect>& approved) {
    const StandinSettings::Guards guards = _settings.guards();
    Foreground foreground;
    foreground.windowId = guards.foregroundWindowId;
    foreground.onApprovedDisplay =
        approved.has_value() && guards.foregroundOnApprovedDisplay.value_or(true);
    return foreground;
}

bool LinuxSessionDesktop::clipboardOwnerKnown() {
    return _resourceExtension;
}

void LinuxSessionDesktop::startTimer(int ms, std::function<void()> fire) {
    QTimer::singleShot(ms, this, std::move(fire));
}

void LinuxSessionDesktop::readClipboard(std::vector<std::string> formats, bool metadataOnly,
                                        JobDone done) {
    const std::uint64_t generation = _jobGeneration;
    QElapsedTimer started;
    started.start();
    QMetaObject::invokeMethod(
        this,
        [this, generation, started, formats = std::move(formats), metadataOnly,
         done = std::move(done)] {
            if (generation != _jobGeneration) {
                done(nullptr);  // cancelled: the engine still hears that the job ended
                return;
            }
            Value answer = readNow(formats, metadataOnly);
            // Qt waits for another client's data without running timers, so the deadline is
            // checked here too: a read that took too long answers nothing.
            if (started.elapsed() > DesktopJobs::kLongDeadlineMs) {
                answer = nullptr;
            }
            done(std::move(answer));
        },
        Qt::QueuedConnection);
}

void LinuxSessionDesktop::writeClipboard(Value item, JobDone done) {
    const std::uint64_t generation = _jobGeneration;
    QMetaObject::invokeMethod(
        this,
        [this, generation, item = std::move(item), done = std::move(done)] {
            if (generation != _jobGeneration) {
                done(nullptr);
                return;
            }
            done(writeNow(item));
        },
        Qt::QueuedConnection);
}

void LinuxSessionDesktop::cancelClipboardJob() {
    ++_jobGeneration;
    ++_probeGeneration;
}

Value LinuxSessionDesktop::readNow(const std::vector<std::string>& formats, bool metadataOnly) {
    if (metadataOnly) {
        Value map = Value::object();
        addMetadata(map);
        return map;
    }
    // Reading another client's clipboard waits on the X server inside Qt.
    const QMimeData* mime = clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime) {
        return nullptr;
    }
    for (const std::string& format : formats) {
        Value item = Value::object();
        if (format == kLocalFiles) {
            if (!mime->hasFormat(QLatin1String(kUriList)))
                continue;
            Value paths = copiedFiles(mime->data(QLatin1String(kUriList)));
            if (paths.empty())
                continue;
            // Only the list, as the Windows program answers it: no revision, no owner.
            item["format"] = kLocalFiles;
            item["paths"] = std::move(paths);
            return item;
        }
        // Real text only: Qt also answers a URI list as text, but copied files are no text, as
        // they are none on Windows.
        if (format == kText && mime->hasFormat(QLatin1String(kText))) {
            const QString text = mime->text();
            if (text.isEmpty()) {
                continue;
            }
            item["format"] = kText;
            item["text"] = text.toStdString();
        } else if (format == kPng && mime->hasFormat(QLatin1String(kPng))) {
            item["format"] = kPng;
            item["bytes"] = binaryOf(mime->data(QLatin1String(kPng)));
        } else if (format == kPng && mime->hasImage()) {
            // Another image form: handed on as PNG.
            const QImage image = qvariant_cast<QImage>(mime->imageData());
            QByteArray png;
            QBuffer buffer(&png);
            if (image.isNull() || !buffer.open(QIODevice::WriteOnly) ||
                !image.save(&buffer, "PNG")) {
                continue;
            }
            item["format"] = kPng;
            item["bytes"] = binaryOf(png);
        } else {
            continue;
        }
        addMetadata(item);
        return item;
    }
    return nullptr;
}

Value LinuxSessionDesktop::writeNow(const Value& item) {
    auto* mime = new QMimeData;
    if (item["format"] == kLocalFiles) {
        const auto urls = writablePaths(item["paths"]);
        if (!urls) {
            delete mime;
            return false;
        }
        mime->setUrls(*urls);
        QByteArray copied = "copy";
        for (const QUrl& url : *urls)
            copied += '\n' + url.toEncoded();
        mime->setData(QLatin1String(kGnomeCopied), copied);
    } else if (item["format"] == kText) {
        mime->setText(QString::fromStdString(item["text"].get<std::string>()));
    } else {
        const auto& bytes = item["bytes"].get_binary();
        // The PNG bytes exactly as given, so a reader gets them back unchanged.
        mime->setData(QLatin1String(kPng), QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<qsizetype>(bytes.size())));
    }
    clipboard()->setMimeData(mime, QClipboard::Clipboard);
    if (!clipboard()->ownsClipboard()) {
        return false;
    }
    Value receipt = Value::object();
    receipt["ok"] = true;
    receipt["revision"] = _revision;
    return receipt;
}

void LinuxSessionDesktop::addMetadata(Value& map) {
    map["revision"] = _revision;
    if (const auto pid = ownerPid()) {
        map["owner"] = std::to_string(*pid);
    }
}

std::optional<std::int64_t> LinuxSessionDesktop::ownerPid() {
#ifndef ZORV_HAVE_XRES
    return std::nullopt;
#else
    if (!_resourceExtension) {
        return std::nullopt;
    }
    const Window owner = XGetSelectionOwner(_x11, XInternAtom(_x11, "CLIPBOARD", False));
    if (owner == None) {
        return std::nullopt;
    }
    XResClientIdSpec spec{owner, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(_x11, 1, &spec, &count, &values) != Success) {
        return std::nullopt;
    }
    std::optional<std::int64_t> pid;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
            const pid_t found = XResGetClientPid(&values[i]);
            if (found > 0) {
                pid = found;
            }
        }
    }
    XResClientIdsDestroy(count, values);
    return pid;
#endif
}

// ---- the focus probe ----

namespace {

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<unsigned long> windowProperty(::Display* x11, Window window, const char* name,
                                            Atom type) {
    const Atom property = XInternAtom(x11, name, True);
    if (property == None)
        return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x11, window, property, 0, 1, False, type, &actual, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> value;
    if (data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return value;
}

// Whether `window` is `ancestor` or lies inside it.
bool within(::Display* x11, Window window, Window ancestor) {
    for (int depth = 0; window != None && depth < 64; ++depth) {
        if (window == ancestor)
            return true;
        Window root = None, parent = None;
        Window* kids = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x11, window, &root, &parent, &kids, &count))
            return false;
        if (kids)
            XFree(kids);
        if (window == root)
            return false;
        window = parent;
    }
    return false;
}

}  // namespace

std::optional<std::uint32_t> LinuxSessionDesktop::windowPid(unsigned long window) {
    if (const auto pid = windowProperty(_x11, window, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0)
        return std::uint32_t(*pid);
#ifdef ZORV_HAVE_XRES
    if (_resourceExtension) {
        XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(_x11, 1, &spec, &count, &values) == Success) {
            std::optional<std::uint32_t> pid;
            for (long i = 0; i < count; ++i)
                if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID &&
                    XResGetClientPid(&values[i]) > 0)
                    pid = std::uint32_t(XResGetClientPid(&values[i]));
            XResClientIdsDestroy(count, values);
            return pid;
        }
    }
#endif
    return std::nullopt;
}

std::optional<LinuxSessionDesktop::XFocus> LinuxSessionDesktop::xFocus() {
    if (!_x11)
        return std::nullopt;
    const Window root = DefaultRootWindow(_x11);
    const auto active = windowProperty(_x11, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == None)
        return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(_x11, &focus, &revert);
    if (focus == None || focus == PointerRoot || !within(_x11, focus, *active))
        return std::nullopt;
    const auto pid = windowPid(*active);
    if (!pid)
        return std::nullopt;
    return XFocus{*active, focus, *pid};
}

std::optional<DesktopRect> LinuxSessionDesktop::windowFrame(unsigned long window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(_x11, window, &attributes))
        return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(_x11, window, DefaultRootWindow(_x11), 0, 0, &x, &y, &child))
        return std::nullopt;
    return DesktopRect{x, y, x + attributes.width, y + attributes.height};
}

bool LinuxSessionDesktop::focusProbeAvailable() {
    // Without the accessibility bus nothing can say what has the focus.
    return _x11 && _accessibility.available();
}

FocusInfo LinuxSessionDesktop::probeNow(const Rect& display, const std::string& requested) {
    FocusInfo none;
    if (!desktopAvailable())
        return none;
    const auto x = xFocus();
    if (!x)
        return none;
    const auto frame = windowFrame(x->active);
    const auto element = _accessibility.focused(x->pid);
    if (!frame || !element || !element->focused)
        return none;
    const auto bounds = visibleBounds(element->extents, *frame, display);
    if (!bounds)
        return none;
    // Two reads must agree, and the windows must not have moved on in between.
    const auto again = _accessibility.reread(*element);
    if (!again || !again->sameAs(*element))
        return none;
    const auto after = xFocus();
    if (!after || after->active != x->active || after->focus != x->focus || after->pid != x->pid)
        return none;
    FocusInfo info;
    info.foreground = std::int64_t(x->active);
    info.focus = std::int64_t(x->focus);
    info.processId = x->pid;
    info.element = element->id();
    info.target = std::to_string(x->pid) + ":" + std::to_string(x->active) + ":" +
                  std::to_string(x->focus) + ":" + info.element;
    info.kind = element->kind(&info.readOnly);
    info.bounds = *bounds;
    // The selected text only for the element that was asked for, and never of a protected
    // field.
    if (!requested.empty() && requested == info.target && info.kind != "protected") {
        if (auto text = _accessibility.selectedText(*element))
            info.text = std::move(*text);
    }
    info.probeTimeNs = monotonicNs();
    return info;
}

bool LinuxSessionDesktop::probeFocus(const Rect& display, const std::string& requested,
                                     FocusDone done) {
    if (!_x11)
        return false;
    const std::uint64_t generation = _probeGeneration;
    QMetaObject::invokeMethod(
        this,
        [this, generation, display, requested, done = std::move(done)] {
            if (generation != _probeGeneration) {
                done(FocusInfo{});
                return;
            }
            done(probeNow(display, requested));
        },
        Qt::QueuedConnection);
    return true;
}

bool LinuxSessionDesktop::focusStillValid(const FocusInfo& focus, bool checkModes) {
    (void)checkModes;  // the X side has no menu or move modes to ask about
    drainEvents();
    const auto x = xFocus();
    if (!x || std::int64_t(x->active) != focus.foreground || std::int64_t(x->focus) != focus.focus ||
        x->pid != focus.processId)
        return false;
    return focus.element.empty() || _accessibility.stillFocused(focus.element);
}

bool LinuxSessionDesktop::watchForeground(std::function<void(std::int64_t window)> changed) {
    if (!_x11)
        return false;
    _foregroundChanged = std::move(changed);
    if (!_events) {
        XSelectInput(_x11, DefaultRootWindow(_x11), PropertyChangeMask);
        XFlush(_x11);
        _events = new QSocketNotifier(ConnectionNumber(_x11), QSocketNotifier::Read, this);
        connect(_events, &QSocketNotifier::activated, this, [this] { drainEvents(); });
    }
    return true;
}

void LinuxSessionDesktop::unwatchForeground() {
    _foregroundChanged = nullptr;
    if (_events) {
        // Maybe inside its own signal: let it go from the event loop.
        _events->setEnabled(false);
        _events->deleteLater();
        _events = nullptr;
        if (_x11) {
            XSelectInput(_x11, DefaultRootWindow(_x11), NoEventMask);
            XFlush(_x11);
        }
    }
}

// The root window's _NET_ACTIVE_WINDOW changes stand for the foreground hook.
void LinuxSessionDesktop::drainEvents() {
    if (!_x11)
        return;
    const Atom active = XInternAtom(_x11, "_NET_ACTIVE_WINDOW", True);
    bool moved = false;
    while (XPending(_x11) > 0) {
        XEvent event;
        XNextEvent(_x11, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == active)
            moved = true;
    }
    if (moved && _foregroundChanged) {
        const auto window =
            windowProperty(_x11, DefaultRootWindow(_x11), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        auto changed = _foregroundChanged;
        changed(std::int64_t(window.value_or(0)));
    }
}

// ---- what the guarded clipboard jobs ask ----

bool LinuxSessionDesktop::clipboardOwnedHere() {
    return clipboard()->ownsClipboard();
}

bool LinuxSessionDesktop::clipboardChangedBy(std::uint32_t processId, std::uint32_t sequence) {
    // Qt counts another client's change once the event loop has seen the owner change; the
    // callers poll from the event loop.
    if (_revision == sequence || processId == 0)
        return false;
    const auto owner = ownerPid();
    return owner && *owner == std::int64_t(processId);
}

unsigned long LinuxSessionDesktop::clientOf(unsigned long window) {
    // The window manager's frame holds the application's window, the one with WM_STATE or
    // _NET_WM_PID; the frame's own client is the window manager, so it never counts.
    const Atom state = XInternAtom(_x11, "WM_STATE", True);
    std::vector<unsigned long> queue{window};
    for (std::size_t i = 0; i < queue.size() && i < 64; ++i) {
        if (windowProperty(_x11, queue[i], "_NET_WM_PID", XA_CARDINAL))
            return queue[i];
        if (state != None) {
            Atom actual = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const bool found = XGetWindowProperty(_x11, queue[i], state, 0, 0, False,
                                                  AnyPropertyType, &actual, &format, &count,
                                                  &after, &data) == Success &&
                               actual != None;
            if (data)
                XFree(data);
            if (found)
                return queue[i];
        }
        Window root = None, parent = None;
        Window* kids = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(_x11, queue[i], &root, &parent, &kids, &count))
            continue;
        for (unsigned int k = 0; k < count; ++k)
            queue.push_back(kids[k]);
        if (kids)
            XFree(kids);
    }
    // An override-redirect window (a menu) of a program that names no process: its X client.
    return windowPid(window) ? window : 0;
}

SessionDesktop::WindowOwner LinuxSessionDesktop::windowAt(std::int32_t x, std::int32_t y) {
    WindowOwner owner;
    if (!_x11)
        return owner;
    const Window root = DefaultRootWindow(_x11);
    int rx = 0, ry = 0;
    Window child = None;
    if (!XTranslateCoordinates(_x11, root, root, x, y, &rx, &ry, &child) || child == None)
        return owner;
    const unsigned long client = clientOf(child);
    if (!client)
        return owner;
    // A context menu is a window of its own; the program's active window stands for the root
    // owner of everything the program shows.
    owner.processId = windowPid(client).value_or(0);
    const auto active = windowProperty(_x11, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    owner.root = active && *active != None && windowPid(*active) == owner.processId
                     ? std::int64_t(*active)
                     : std::int64_t(client);
    return owner;
}

SessionDesktop::WindowOwner LinuxSessionDesktop::foregroundOwner() {
    WindowOwner owner;
    if (!_x11)
        return owner;
    const auto active =
        windowProperty(_x11, DefaultRootWindow(_x11), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == None)
        return owner;
    owner.root = std::int64_t(*active);
    owner.processId = windowPid(*active).value_or(0);
    return owner;
}

}  // namespace zorv::runner
