// Turns the user's choice, made outside the app, to allow connections before Windows sign-in
// into a working setup: a confirmation, a one-time service enrolment token from the server, the
// signed setup program started with it, and the opt-in cleared once the setup succeeded. Tried at
// most once per process; nothing here is shown to the user but the confirmation.
#include "app/shell_dialogs.h"

#include <QPointer>
#include <QWidget>

#include "app/api.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/native.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kPollMs = 800;
constexpr std::int64_t kSetupLimitMs = 1200 * 1000;

bool gRunning = false;
bool gDone = false;

// Clears the running flag on every way out.
struct Running {
    Running() { gRunning = true; }
    ~Running() { gRunning = false; }
};

// Who the enrolment is for: a sign-out or a switch meanwhile makes it someone else's.
struct Scope {
    std::optional<std::string> user, workspace, device;
    std::string server;
    static Scope of(const Workspace& w) {
        Scope s;
        s.user = w.user ? json::string(*w.user, "id") : std::nullopt;
        s.workspace = w.workspaceId;
        s.device = w.deviceId;
        s.server = w.api.baseAddress;
        return s;
    }
    bool operator==(const Scope& other) const {
        return user == other.user && workspace == other.workspace && device == other.device &&
               server == other.server;
    }
};

}  // namespace

namespace startup_host {

bool autoEnrollRunning() {
    return gRunning;
}

bool autoEnrollDone() {
    return gDone;
}

void resetForTests() {
    gRunning = false;
    gDone = false;
}

QCoro::Task<std::optional<std::int64_t>> _awaitSetupExit() {
    Clock& clock = Clock::current();
    const std::int64_t deadline = clock.nowMs() + kSetupLimitMs;
    while (clock.nowMs() < deadline) {
        QCoro::Task<std::optional<std::int64_t>> asked = NativeHost::windowsStartupHostSetupExitCode();
        const std::optional<std::int64_t> code = co_await std::move(asked);
        if (code)
            co_return code;
        co_await async::sleep(clock, kPollMs);
    }
    co_return std::nullopt;
}

}  // namespace startup_host

QCoro::Task<void> maybeAutoEnrollStartupHost(QWidget* context, Workspace& workspace) {
    if (gDone || gRunning || !workspace.initialized || !workspace.user || !workspace.deviceId)
        co_return;
    Running running;
    QPointer<QWidget> view = context;
    QPointer<Workspace> w = &workspace;

    QCoro::Task<bool> optIn = NativeHost::windowsStartupHostOptIn();
    const bool opted = co_await std::move(optIn);
    gDone = true;
    if (!opted)
        co_return;
    QCoro::Task<bool> present = NativeHost::windowsStartupHostInstallerPresent();
    const bool setupPresent = co_await std::move(present);
    if (!setupPresent)
        co_return;
    if (!w || !w->deviceId)
        co_return;

    const std::string deviceId = *w->deviceId;
    Json listing;
    try {
        QCoro::Task<Json> pending = w->api.request("GET", "/api/unattended");
        listing = co_await std::move(pending);
    } catch (const std::exception&) {
        co_return;  // silently: the opt-in stays for the next start
    }
    std::optional<Json> host;
    try {
        for (const Json& row : Api::rows(listing, "hosts"))
            if (json::string(row, "device") == deviceId)
                host = row;
    } catch (const std::exception&) {
        co_return;  // a malformed answer is a failed read
    }
    if (host && json::string(*host, "mode") == "service") {
        // The service already serves this device: nothing is left to set up.
        QCoro::Task<void> clear = NativeHost::windowsClearStartupHostOptIn();
        co_await std::move(clear);
        co_return;
    }
    if (json::boolean(listing, "serviceInstallerReady") != true)
        co_return;
    if (!view || !view->isVisible() || !w || !w->deviceId)
        co_return;

    const Scope before = Scope::of(*w);
    const bool ar = w->arabic;
    QCoro::Task<bool> asking = confirmAction(
        view,
        zorv::tr(ar,
                 "You chose to allow connecting to this device before sign-in. Zorv will set up "
                 "the Windows startup host so people you approve can connect at the Windows "
                 "sign-in, lock and administrator-approval screens. Windows will ask for "
                 "administrator approval once. You can change or remove this later in Zorv "
                 "settings.",
                 "اخترتَ السماح بالاتصال بهذا الجهاز قبل تسجيل الدخول. سيُعدّ Zorv مضيف بدء تشغيل "
                 "Windows ليتمكن الأشخاص الذين توافق عليهم من الاتصال عند شاشات تسجيل الدخول والقفل "
                 "وموافقة المسؤول في Windows. سيطلب Windows موافقة المسؤول مرة واحدة. يمكنك تغيير ذلك "
                 "أو إزالته لاحقًا من إعدادات Zorv."),
        zorv::tr(ar, "Continue", "متابعة"),
        zorv::tr(ar, "Set up before-sign-in access now?",
                 "هل تريد إعداد الوصول قبل تسجيل الدخول الآن؟"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) {
        QCoro::Task<void> clear = NativeHost::windowsClearStartupHostOptIn();
        co_await std::move(clear);
        co_return;
    }
    // Signed out, switched or pointed at another server during the dialog: the token would be
    // another account's. Stop, and keep the opt-in for a later start.
    if (!w || !(Scope::of(*w) == before))
        co_return;

    Json enrolment;
    try {
        Json body = Json::object();
        body["control"] = false;
        body["reboot"] = false;
        QCoro::Task<Json> pending = w->api.request(
            "POST", "/api/unattended/" + Api::pathSegment(deviceId) + "/service-enrollment",
            std::move(body));
        enrolment = co_await std::move(pending);
    } catch (const std::exception&) {
        co_return;
    }
    const auto token = json::string(enrolment, "enrollmentToken");
    if (!token)
        co_return;
    const Json* idValue = enrolment.is_object() && enrolment.contains("deviceId")
                              ? &enrolment["deviceId"]
                              : nullptr;
    const std::string enrolledId = !idValue || idValue->is_null() ? std::string()
                                   : idValue->is_string()         ? idValue->get<std::string>()
                                                                  : idValue->dump();
    QCoro::Task<std::string> launching = NativeHost::windowsLaunchStartupHostSetup(enrolledId, *token);
    const std::string status = co_await std::move(launching);
    if (status == "declined") {
        QCoro::Task<void> clear = NativeHost::windowsClearStartupHostOptIn();
        co_await std::move(clear);
        co_return;
    }
    if (status != "started")
        co_return;
    QCoro::Task<std::optional<std::int64_t>> waiting = startup_host::_awaitSetupExit();
    const std::optional<std::int64_t> code = co_await std::move(waiting);
    if (code == 0) {
        QCoro::Task<void> clear = NativeHost::windowsClearStartupHostOptIn();
        co_await std::move(clear);
    }
}

}  // namespace zorv
