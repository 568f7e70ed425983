#include "runner/linux/session_desktop_linux.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QScreen>
#include <QTimer>

#include <sys/types.h>

#include <X11/Xlib.h>
#ifdef ZORV_HAVE_XRES
#include <X11/extensions/XRes.h>
#endif

namespace zorv::runner {

namespace {

using codec::Value;

constexpr char kText[] = "text/plain";
constexpr char kPng[] = "image/png";

QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

Value binaryOf(const QByteArray& bytes) {
    return Value::binary(codec::Bytes(bytes.begin(), bytes.end()));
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
                return;
            }
            Value answer = readNow(formats, metadataOnly);
            // Qt waits for another client's data without running timers, so the deadline is
            // checked here too: a read that took too long answers nothing.
            if (started.elapsed() > HostBridge::kClipboardJobDeadlineMs) {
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
                return;
            }
            done(writeNow(item));
        },
        Qt::QueuedConnection);
}

void LinuxSessionDesktop::cancelClipboardJob() {
    ++_jobGeneration;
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
        if (format == kText && mime->hasText()) {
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
    if (item["format"] == kText) {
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

}  // namespace zorv::runner
