/*
 * Builds the settings section for starting the program at sign-in, and for the separate Windows
 * setup that starts it earlier. Requests run as coroutines: one reads or changes the autostart
 * through the native host, one asks the server for an installer path, one fetches a setup code and
 * puts it on the clipboard. Each stores its outcome in the widget's fields and calls refresh(),
 * which alone turns those fields into visible, enabled and checked states. The widget or workspace
 * may be gone when an answer arrives, so they are held by guarded pointers and checked after each
 * wait.
 */
#include "app/windows_startup_settings.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

#include "app/api.h"
#include "app/async.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/native.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// The path the server may name for the installer: a fixed folder, a fixed prefix and ending, and a
// version part without slashes, so it cannot lead into another folder.
// "Zorv-Startup-1.2.0-windows-x64.exe" in that folder matches. The expression is static, so it is
// compiled once.
const QRegularExpression& installerPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^/downloads/files/Zorv-Startup-[0-9A-Za-z.+-]+-windows-x64\\.exe$"));
    return pattern;
}

// A setup code has 43 characters out of letters, digits, underscore and hyphen. Anything else is
// treated as no code at all.
const QRegularExpression& codePattern() {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern;
}

std::string trimmedLower(const std::string& text) {
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// QUrl lower-cases the scheme, so the spelling of the address does not matter. An empty address
// has no scheme and gives false.
bool secure(const std::string& base) {
    return QUrl(QString::fromStdString(base)).scheme() == u"https";
}

// The autostart is the one of the system this build runs on: Windows' Startup Apps there, the
// desktop's autostart entry on Linux. Its texts name that system.
bool onWindows() {
    return NativeHost::system == "windows";
}

// Whatever is not Windows gets the Linux text, so there is no third case to handle.
QString pick(bool ar, const TextPair& windows, const TextPair& linux) {
    return (onWindows() ? windows : linux).pick(ar);
}

}  // namespace

QString startupTitle(bool arabic) {
    return pick(arabic, TextPair{"Windows startup", "بدء تشغيل Windows"}, TextPair{"Linux startup", "بدء تشغيل Linux"});
}

// Returns a reference to one shared function, so assigning to it replaces how pages are opened for
// every instance. The function reports by its result whether the page opened, and open() relies on
// that.
std::function<bool(const QUrl&)>& WindowsStartupSettings::opener() {
    static std::function<bool(const QUrl&)> open = [](const QUrl& url) {
#ifndef Q_OS_WIN
        // The Windows settings pages exist only on Windows.
        if (url.scheme() == u"ms-settings")
            return false;
#endif
        return QDesktopServices::openUrl(url);
    };
    return open;
}

// Creates every widget once, whichever state applies; refresh() then shows and hides them. The
// texts are chosen here for one language and are not written again later.
WindowsStartupSettings::WindowsStartupSettings(bool ar, Workspace* workspace, QWidget* parent)
    : QWidget(parent), _arabic(ar), _workspace(workspace) {
    setObjectName(QStringLiteral("windowsStartupSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(panes::heading(startupTitle(ar)));

    _notInstalled = plainLabel(pick(ar,
        TextPair{"Install Zorv with the standard Windows installer to turn on automatic startup for this account.",
         "ثبّت Zorv باستخدام مثبّت Windows القياسي لتفعيل بدء التشغيل التلقائي لهذا الحساب."},
        TextPair{"Automatic startup needs Zorv installed for this account. This copy isn’t, so it can’t start when you sign in.",
         "يتطلب بدء التشغيل التلقائي أن يكون Zorv مثبّتًا لهذا الحساب. هذه النسخة غير مثبّتة، لذا لا يمكنها البدء عند تسجيل دخولك."}));
    _notInstalled->setWordWrap(true);
    column->addWidget(_notInstalled);

    _switch = new QCheckBox(zorv::tr(ar, "Start Zorv when I sign in", "بدء Zorv عند تسجيل دخولي"));
    _switch->setObjectName(QStringLiteral("startupSwitch"));
    column->addWidget(_switch);
    _switchHint = panes::smallText(pick(ar,
        TextPair{"Zorv opens minimized in your taskbar. Windows Startup Apps can also manage this setting.",
         "يفتح Zorv مصغّرًا في شريط المهام. يمكن أيضًا إدارة هذا الإعداد من تطبيقات بدء التشغيل في Windows."},
        TextPair{"Zorv opens minimized when you sign in to your desktop. Your desktop’s startup applications can also manage this setting.",
         "يفتح Zorv مصغّرًا عند تسجيل دخولك إلى سطح المكتب. يمكن أيضًا إدارة هذا الإعداد من تطبيقات بدء التشغيل في سطح المكتب."}));
    _switchHint->setWordWrap(true);
    column->addWidget(_switchHint);
    // Listens to clicked, not toggled: refresh() calls setChecked(), which emits toggled but not
    // clicked, so showing a state never sends a change to the host.
    connect(_switch, &QCheckBox::clicked, this, [this](bool on) { updateStartup(on); });

    _progress = new QProgressBar;
    // An empty range makes Qt show a busy indicator without a percentage, as the length of the
    // wait is unknown.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    column->addWidget(_progress);

    _elevated = plainLabel(pick(ar,
        TextPair{"Open Zorv normally from Start to change this setting.",
         "افتح Zorv بالطريقة المعتادة من قائمة ابدأ لتغيير هذا الإعداد."},
        TextPair{"Open Zorv normally, not as an administrator, to change this setting.",
         "افتح Zorv بالطريقة المعتادة، لا بصلاحيات المسؤول، لتغيير هذا الإعداد."}));
    _elevated->setWordWrap(true);
    column->addWidget(_elevated);

    _refresh = new QPushButton(zorv::tr(ar, "Refresh", "تحديث"));
    _refresh->setProperty("zorvButton", QStringLiteral("text"));
    connect(_refresh, &QPushButton::clicked, this, [this] { updateStartup(); });
    // The refresh button is handed over as the notice's action, so it appears and disappears
    // together with the failure message.
    _failure = new InlineNotice(
        pick(ar,
             TextPair{"Zorv couldn’t read or change startup. Try again or check Windows Startup Apps.",
              "تعذّر على Zorv قراءة بدء التشغيل أو تغييره. حاول مرة أخرى أو تحقق من تطبيقات بدء التشغيل في Windows."},
             TextPair{"Zorv couldn’t read or change startup. Try again or check your desktop’s startup applications.",
              "تعذّر على Zorv قراءة بدء التشغيل أو تغييره. حاول مرة أخرى أو تحقق من تطبيقات بدء التشغيل في سطح المكتب."}),
        true, std::nullopt, _refresh);
    column->addWidget(_failure);

    auto* ready = plainLabel(pick(ar,
        TextPair{"Anytime Access is ready after you sign in to Windows and Zorv starts.",
         "يصبح الوصول في أي وقت جاهزًا بعد تسجيل دخولك إلى Windows وبدء Zorv."},
        TextPair{"Anytime Access is ready after you sign in to your desktop and Zorv starts.",
         "يصبح الوصول في أي وقت جاهزًا بعد تسجيل دخولك إلى سطح المكتب وبدء Zorv."}));
    ready->setWordWrap(true);
    column->addWidget(ready);

    _startupApps = new QPushButton(zorv::tr(ar, "Open Windows Startup Apps",
                                            "فتح تطبيقات بدء التشغيل في Windows"));
    _startupApps->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_startupApps, &QPushButton::clicked, this,
            [this] { open(QUrl(QStringLiteral("ms-settings:startupapps"))); });
    column->addWidget(_startupApps, 0, Qt::AlignLeading);

    _section = new QWidget;
    auto* section = new QVBoxLayout(_section);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(10);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    section->addWidget(divider);
    section->addWidget(panes::heading(zorv::tr(ar, "Start before Windows sign-in",
                                               "البدء قبل تسجيل الدخول إلى Windows")));
    _sectionText = plainLabel();
    _sectionText->setWordWrap(true);
    section->addWidget(_sectionText);
    auto* buttons = new QHBoxLayout;
    _download = new QPushButton(zorv::tr(ar, "Download Startup Setup", "تنزيل إعداد بدء التشغيل"));
    _download->setProperty("zorvButton", QStringLiteral("outlined"));
    _copy = new QPushButton(zorv::tr(ar, "Copy setup code", "نسخ رمز الإعداد"));
    buttons->addWidget(_download);
    buttons->addWidget(_copy);
    buttons->addStretch(1);
    section->addLayout(buttons);
    _codeNotice = new InlineNotice;
    section->addWidget(_codeNotice);
    column->addWidget(_section);
    // The handler checks _installer again, because the pointer-like access below is undefined on
    // an empty optional.
    connect(_download, &QPushButton::clicked, this, [this] {
        if (_installer)
            open(*_installer);
    });
    connect(_copy, &QPushButton::clicked, this, [this] { copySetupCode(); });

    // Hides what does not apply before anything is painted. The call after it, without a value,
    // reads the current autostart state.
    refresh();
    updateStartup();
    // The installer is asked for only when this computer is a linked device of the user, since the
    // section it feeds is hidden otherwise.
    if (linkedDevice())
        loadInstaller();
}

// Gives the id of this device if the before-sign-in setup applies to it: the process is not
// elevated, a user is signed in, and the device is listed as that user's own Windows device
// outside the archived group. Otherwise it gives nothing. copySetupCode() relies on a result
// implying a workspace with a user.
std::optional<std::string> WindowsStartupSettings::linkedDevice() const {
    Workspace* w = _workspace;
    if (!w || !w->deviceId || !w->user || NativeHost::elevated())
        return std::nullopt;
    const auto userId = json::string(*w->user, "id");
    if (!userId)
        return std::nullopt;
    for (const Json& row : w->devices) {
        // The first row with this id decides: once it is found the loop returns either way, and
        // later rows are not looked at.
        if (json::string(row, "id") != *w->deviceId)
            continue;
        // "group_name" taken as text: a number or null reads as its text, never "archived".
        const Json* group = row.contains("group_name") ? &row["group_name"] : nullptr;
        // Missing and null both become empty text, a string is taken as it is, and anything else
        // is written out, so 5 becomes "5". The comparison below ignores case and outer spaces, so
        // " Archived " counts as archived.
        const std::string groupText =
            !group || group->is_null() ? std::string() : group->is_string() ? group->get<std::string>() : group->dump();
        if (json::string(row, "owner") == *userId && json::string(row, "platform") == "windows" &&
            trimmedLower(groupText) != "archived")
            return *w->deviceId;
        return std::nullopt;
    }
    return std::nullopt;
}

// Without a value this reads the autostart, with one it sets it; both replies carry the resulting
// state. A click has already flipped the checkbox, but the first refresh() puts it back to the
// last confirmed state and disables it. From "disabled", a click therefore shows as checked only
// once the host answers "enabled".
void WindowsStartupSettings::updateStartup(std::optional<bool> value) {
    _busy = true;
    _failed = false;
    refresh();
    QPointer<WindowsStartupSettings> self = this;
    // Captures would die with this call: the coroutine takes its values as parameters.
    auto run = [](QPointer<WindowsStartupSettings> self, std::optional<bool> value) -> QCoro::Task<void> {
        // The host gets a boolean when setting and null when only reading.
        codec::Value argument = value ? codec::Value(*value) : codec::Value(nullptr);
        QCoro::Task<codec::Reply> pending =
            NativeHost::call(value ? "startup.set" : "startup.get", std::move(argument));
        const codec::Reply reply = co_await std::move(pending);
        // The section can be closed while the host works, and the guarded pointer is null then.
        // This check has to come before any use of self.
        if (!self)
            co_return;
        // A failed reply and one that is not text both become empty, which falls through to the
        // failure branch below.
        const std::string answer =
            reply.isSuccess() && reply.value.is_string() ? reply.value.get<std::string>() : "";
        // Only these three answers are accepted as a state. On anything else _status keeps its
        // last confirmed value, so the switch still shows that beside the failure notice.
        if (answer == "enabled" || answer == "disabled" || answer == "notInstalled")
            self->_status = answer;
        else
            self->_failed = true;
        self->_busy = false;
        self->refresh();
    };
    async::spawn(run(self, value), "startup settings");
}

// Asks the server whether it offers the startup setup. A server address that is not https gets no
// request, and the section then stays hidden.
void WindowsStartupSettings::loadInstaller() {
    Workspace* w = _workspace;
    if (!w || !secure(w->api.baseAddress))
        return;
    QPointer<WindowsStartupSettings> self = this;
    QPointer<Workspace> workspace = w;
    // The address is copied so the answer can be compared with the server in use when it arrives.
    const std::string server = w->api.baseAddress;
    auto run = [](QPointer<WindowsStartupSettings> self, QPointer<Workspace> workspace,
                  std::string server) -> QCoro::Task<void> {
        Json answer;
        try {
            QCoro::Task<Json> pending =
                workspace->api.request("GET", "/api/startup-presence/installer");
            answer = co_await std::move(pending);
        } catch (const std::exception&) {
            co_return;  // the before-sign-in section stays hidden
        }
        // Drops the answer if the widget or workspace has gone, or if the workspace has moved to
        // another server, whose page must not offer this one's installer. An answer without a
        // "path" key also leaves the section hidden.
        if (!self || !workspace || workspace->api.baseAddress != server || !answer.is_object() ||
            !answer.contains("path"))
            co_return;
        // Set even if the path is null or does not match: the section then appears without a
        // download button and with the text about opening the setup.
        self->_installerChecked = true;
        const auto path = json::string(answer, "path");
        // The path starts with a slash, so resolving it keeps the server's scheme and host and
        // replaces any path in its address. Since the pattern admits only a path, the answer
        // cannot name another host.
        if (path && installerPattern().match(QString::fromStdString(*path)).hasMatch())
            self->_installer = QUrl(QString::fromStdString(server) + QStringLiteral("/"))
                                   .resolved(QUrl(QString::fromStdString(*path)));
        self->refresh();
    };
    async::spawn(run(self, workspace, server), "startup installer");
}

// Requests a setup code for this device and copies it. While a request is out _copying is set,
// which blocks a second one here and disables the button in refresh().
void WindowsStartupSettings::copySetupCode() {
    Workspace* w = _workspace;
    const auto device = linkedDevice();
    if (!w || !device || _copying)
        return;
    // The user, workspace and server are recorded before the request so the coroutine can tell
    // whether they are still the same afterwards. Reading the user is valid because linkedDevice()
    // gave a result.
    const auto userId = json::string(*w->user, "id");
    const auto workspaceId = w->workspaceId;
    const std::string server = w->api.baseAddress;
    _copying = true;
    // Clears the outcome of the previous attempt, so an old notice does not stand beside the new
    // request.
    _notice.reset();
    _noticeIsError = false;
    refresh();
    QPointer<WindowsStartupSettings> self = this;
    QPointer<Workspace> workspace = w;
    const std::string path = "/api/devices/" + Api::pathSegment(*device) + "/startup-presence/setup";
    auto run = [](QPointer<WindowsStartupSettings> self, QPointer<Workspace> workspace,
                  std::optional<std::string> userId, std::optional<std::string> workspaceId,
                  std::string server, std::string path) -> QCoro::Task<void> {
        // The exception is kept rather than handled in the catch block, because its text needs the
        // language from self, which may be read only after the checks below.
        std::exception_ptr failure;
        std::optional<std::string> code;
        try {
            QCoro::Task<Json> pending = workspace->api.request("POST", path, Json::object());
            const Json answer = co_await std::move(pending);
            code = json::string(answer, "code");
        } catch (...) {
            failure = std::current_exception();
        }
        // Another user, workspace or server by now: the answer is not for this dialog.
        if (!self || !workspace || !workspace->user ||
            json::string(*workspace->user, "id") != userId ||
            workspace->workspaceId != workspaceId || workspace->api.baseAddress != server)
            co_return;
        const bool ar = self->_arabic;
        // Success needs all three: no exception, a code in the answer, and the expected form.
        // Without an exception, a missing and a malformed code end in the same error text.
        if (!failure && code && codePattern().match(QString::fromStdString(*code)).hasMatch()) {
            // The code lives on the clipboard and in the setup program only.
            QGuiApplication::clipboard()->setText(QString::fromStdString(*code));
            self->_notice = zorv::tr(ar,
                "Code copied. Paste it into Windows Startup Setup within five minutes.",
                "تم نسخ الرمز. الصقه في إعداد بدء تشغيل Windows خلال خمس دقائق.");
        } else {
            self->_noticeIsError = true;
            self->_notice = failure ? errorText(failure, ar)
                                    : errorText(std::string_view("Missing startup setup code"), ar);
        }
        self->_copying = false;
        self->refresh();
    };
    async::spawn(run(self, workspace, userId, workspaceId, server, path), "startup setup code");
}

// Shows a notice both for an empty address, which is never passed on, and when the opener reports
// failure, as it does for the Windows settings page on other systems.
void WindowsStartupSettings::open(const QUrl& url) {
    if (url.isEmpty() || !opener()(url))
        showNotice(this, zorv::tr(_arabic, "The page couldn’t open. Try again.",
                                  "تعذّر فتح الصفحة. حاول مرة أخرى."));
}

// Derives the whole display from the fields and may be called at any time. Right after
// construction there is no status and a request is running, so the progress bar shows and the
// switch does not. With "enabled" the switch is shown and checked, and on Windows the Startup Apps
// button joins it.
void WindowsStartupSettings::refresh() {
    const bool ar = _arabic;
    const bool elevated = NativeHost::elevated();
    // False both before the first answer and when nothing is installed; only the second case shows
    // the install text, as an empty optional equals no string.
    const bool known = _status && *_status != "notInstalled";
    _notInstalled->setVisible(_status == "notInstalled");
    _switch->setVisible(known);
    _switchHint->setVisible(known);
    _switch->setChecked(_status == "enabled");
    _switch->setEnabled(!_busy && !elevated);
    // Shown only until a first status is known. Later requests keep the switch in place and merely
    // disable it.
    _progress->setVisible(!_status && _busy);
    _elevated->setVisible(elevated);
    _failure->setVisible(_failed);
    _refresh->setEnabled(!_busy);
    // Windows' Startup Apps page exists only there.
    _startupApps->setVisible(_status == "enabled" && onWindows());
    // linkedDevice() is evaluated on each refresh, so the section also goes away when the device
    // no longer qualifies.
    _section->setVisible(_installerChecked && linkedDevice().has_value());
    _sectionText->setText(
        _installer ? zorv::tr(ar,
                              "Download Windows Startup Setup. Copy a setup code, then paste it into "
                              "Setup on this PC. A Windows administrator must approve the installation.",
                              "نزّل إعداد بدء تشغيل Windows. انسخ رمز إعداد ثم الصقه في الإعداد على هذا "
                              "الحاسوب. يجب أن يوافق مسؤول Windows على التثبيت.")
                   : zorv::tr(ar,
                              "Open the signed Zorv Windows Startup Setup on this PC. Copy the setup "
                              "code and paste it into Setup.",
                              "افتح إعداد بدء تشغيل Windows الموقَّع من Zorv على هذا الحاسوب. انسخ "
                              "رمز الإعداد والصقه في الإعداد."));
    // Without an accepted installer path only the copy button remains, in line with the second of
    // the two texts above.
    _download->setVisible(_installer.has_value());
    _copy->setEnabled(!_copying);
    _codeNotice->setVisible(_notice.has_value());
    if (_notice) {
        _codeNotice->setMessage(*_notice);
        _codeNotice->setError(_noticeIsError);
    }
}

}  // namespace zorv
