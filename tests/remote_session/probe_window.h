// The window of a probe started with --screen, seen and pressed as a person would: its controls
// come from the probe's "dump", and clicks and keys go to its X display through xdotool.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/press.h"
#include "tests/support/session_harness.h"

namespace harness {

// Runs an X client (xdotool, xclip, zbarimg...) against `display`; its standard output when it
// exits 0.
inline std::optional<QString> x11(const QString& program, const QStringList& args,
                                  const QString& display, int ms = 10'000) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(ms) || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    QString centreX() const { return QString::number(x + w / 2); }
    QString centreY() const { return QString::number(y + h / 2); }
};

class ProbeWindow {
public:
    ProbeWindow(Probe& probe, QString display) : probe_(probe), display_(std::move(display)) {}

    const QString& display() const { return display_; }

    bool xdo(const QStringList& args) const {
        return x11(QStringLiteral("xdotool"), args, display_).has_value();
    }

    std::optional<Json> dump() {
        const int from = probe_.count();
        probe_.send(QStringLiteral("dump"));
        return probe_.waitEvent("dump", 10'000, from);
    }

    // The first shown widget whose "name", "text" or "tooltip" is `key` (with `partial`, whose
    // text holds it).
    std::optional<Json> widget(const std::string& key, bool partial = false) {
        const auto d = dump();
        if (!d)
            return std::nullopt;
        if (const Json* widgets = zorv::json::array(*d, "widgets"))
            for (const Json& w : *widgets)
                if (text(w, "name") == key || text(w, "text") == key ||
                    text(w, "tooltip") == key ||
                    (partial && text(w, "text").find(key) != std::string::npos))
                    return w;
        return std::nullopt;
    }

    std::optional<Box> box(const std::string& key) {
        const auto w = widget(key);
        if (!w)
            return std::nullopt;
        Box b;
        b.x = int(zorv::json::number(*w, "x").value_or(0));
        b.y = int(zorv::json::number(*w, "y").value_or(0));
        b.w = int(zorv::json::number(*w, "w").value_or(0));
        b.h = int(zorv::json::number(*w, "h").value_or(0));
        if (b.w <= 0 || b.h <= 0)
            return std::nullopt;
        return b;
    }

    // Waits until a widget named or reading `key` shows (or, with `shown` false, is gone).
    bool waitShown(const std::string& key, bool shown = true, int ms = kLong,
                   bool partial = false) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (widget(key, partial).has_value() == shown)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    // Waits until the widget named or reading `key` satisfies `holds`; the widget then.
    std::optional<Json> waitWidget(const std::string& key,
                                   const std::function<bool(const std::optional<Json>&)>& holds,
                                   int ms = kLong, bool partial = false) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const auto w = widget(key, partial);
            if (holds(w))
                return w;
            if (timer.elapsed() > ms)
                return std::nullopt;
            QTest::qWait(200);
        }
    }

    // Waits until a widget named or reading `key` shows with `enabled`.
    bool waitEnabled(const std::string& key, bool enabled = true, int ms = kLong) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            const auto w = widget(key);
            if (w && zorv::json::boolean(*w, "enabled") == enabled)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    // Where `key` stands once two looks a moment apart agree: a control found while the
    // screen still lays out (a card coming in, a section going away) moves before a click
    // lands.
    std::optional<Box> settledBox(const std::string& key, int ms = 5'000) {
        auto b = box(key);
        QElapsedTimer timer;
        timer.start();
        while (b && timer.elapsed() < ms) {
            QTest::qWait(100);
            const auto again = box(key);
            if (!again)
                return std::nullopt;
            if (again->x == b->x && again->y == b->y && again->w == b->w && again->h == b->h)
                return b;
            b = again;
        }
        return b;
    }

    bool click(const std::string& key) {
        const auto b = settledBox(key);
        // A synced move waits for the pointer to move, forever when it is there already: step
        // one pixel aside first.
        return b && xdo({QStringLiteral("mousemove"), QString::number(b->x + b->w / 2 + 1),
                         b->centreY(), QStringLiteral("mousemove"), QStringLiteral("--sync"),
                         b->centreX(), b->centreY(), QStringLiteral("click"), QStringLiteral("1")});
    }

    // Clicks `key` and waits up to `ms` for `done`; should the control move before the
    // screen answered (a notice above it leaving), clicks again where it now is.
    bool clickUntil(const std::string& key, const std::function<bool()>& done, int ms = kLong) {
        std::optional<Box> at;
        return zorv::test::pressUntil(
            [&] {
                at = settledBox(key);
                return at && click(key);
            },
            done,
            [&] {
                const auto now = box(key);
                return now && (now->x != at->x || now->y != at->y);
            },
            ms, 200);
    }

    // Clicks the field `key` until it has the keyboard focus (a click can land while the
    // window manager is still handing the window the focus), as a person clicks again.
    bool focus(const std::string& key) {
        const auto focused = [](const std::optional<Json>& w) {
            return w && zorv::json::boolean(*w, "focused") == true;
        };
        for (int attempt = 0; attempt < 3; ++attempt)
            if (click(key) && waitWidget(key, focused, 5'000))
                return true;
        return false;
    }

    // What the display's clipboard holds now.
    std::optional<QString> clipboard() const {
        return x11(QStringLiteral("xclip"),
                   {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                   display_, 5'000);
    }

    // Saves the window (with its open dialogs and menus) to `file`; true once saved.
    bool screenshot(const QString& file) {
        const int from = probe_.count();
        probe_.send(QStringLiteral("screenshot ") + file);
        const auto shot = probe_.waitEvent("screenshot", 10'000, from);
        return shot && zorv::json::boolean(*shot, "saved") == true;
    }

private:
    Probe& probe_;
    QString display_;
};

}  // namespace harness
