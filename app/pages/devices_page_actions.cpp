// The Devices page's actions: the two wrappers (`run` for what reaches a device, `action` for
// changes of a device's record), connect, ask to share, wake and its watch, restart, the record
// changes, the wake switches, the status poll and the preview panel's lifecycle.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

#include "app/api_exception.h"
#include "app/app_lifecycle.h"
#include "app/app_lock.h"
#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/devices_page.h"
#include "app/pages/devices_page_parts.h"
#include "app/remote_session.h"
#include "app/share_ask.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kConfirmReason = "Confirm it's you to connect to this device";

QString nameOf(const Json& row) {
    return QString::fromStdString(json::string(row, "name").value_or(""));
}

}  // namespace

// ---- timers and lifecycle ----

void DevicesPage::armStatusTimer() {
    QPointer<DevicesPage> self = this;
    _statusTimer = Clock::current().startTimer(kStatusPollMs, [self] {
        if (!self || self->_disposed)
            return;
        self->armStatusTimer();
        async::spawn(self->refreshStartupStatus(), "device status");
    });
}

void DevicesPage::armWakeTimer() {
    QPointer<DevicesPage> self = this;
    _wakeTimer = Clock::current().startTimer(kWakeTickMs, [self] {
        if (!self || self->_disposed || self->_waking.empty())
            return;
        self->armWakeTimer();
        async::spawn(self->checkWaking(), "waking watch");
    });
}

void DevicesPage::lifecycleChanged(Lifecycle state) {
    if (_disposed)
        return;
    if (state == Lifecycle::resumed)
        async::spawn(refreshStartupStatus(), "device status");
    else if (state == Lifecycle::hidden || state == Lifecycle::paused ||
             state == Lifecycle::detached)
        async::spawn(closePreview(), "close preview");
}

QCoro::Task<void> DevicesPage::refreshStartupStatus() {
    if (_disposed || _refreshingStatus || inSession() || !_workspace || !_workspace->user ||
        !AppLifecycle::instance().resumed())
        co_return;
    // Worth asking while a row's presence can change under it: a startup service, or any
    // computer other than this one (the presence connection says nothing of other devices).
    bool changing = !_access->hosts.empty();
    for (const Json& row : _workspace->devices)
        if (json::boolean(row, "startup_configured").value_or(false) ||
            json::string(row, "id") != _workspace->deviceId)
            changing = true;
    if (!changing)
        co_return;
    QPointer<DevicesPage> self = this;
    QPointer<Workspace> w = _workspace;
    _refreshingStatus = true;
    try {
        co_await w->refreshDeviceStatuses();
        if (self && !self->_disposed)
            co_await self->_access->load(true);
    } catch (...) {
        // A failed poll says nothing; the rows stay as they were.
    }
    if (self)
        self->_refreshingStatus = false;
}

QCoro::Task<void> DevicesPage::refresh() {
    QPointer<DevicesPage> self = this;
    QPointer<Workspace> w = _workspace;
    if (!w)
        co_return;
    Workspace::Action reload = [w]() -> QCoro::Task<void> {
        if (w)
            co_await w->refresh();
    };
    co_await w->run(std::move(reload));
    if (self && !self->_disposed)
        co_await self->_access->load();
}

// ---- the wrappers ----

QCoro::Task<void> DevicesPage::run(Work work) {
    if (_busy)
        co_return;
    QPointer<DevicesPage> self = this;
    _busy = true;
    _error.reset();
    _signInAgain = false;
    rebuild();
    std::exception_ptr failure;
    try {
        co_await work();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->_disposed)
        co_return;
    if (failure) {
        bool again = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException& e) {
            again = e.status == 403 &&
                    e.message == "Sign in again before requesting unattended access.";
        } catch (...) {
        }
        self->_signInAgain = again;
        self->_error = errorText(failure, self->arabic());
    }
    self->_busy = false;
    self->rebuild();
}

QCoro::Task<void> DevicesPage::action(Work work) {
    QPointer<DevicesPage> self = this;
    QPointer<Workspace> w = _workspace;
    if (!w)
        co_return;
    const bool ok = co_await w->run(std::move(work));
    if (!ok && self && !self->_disposed && w && w->error)
        self->showNotice(errorText(*w->error, w->arabic));
}

// ---- reaching a device ----

// A session that `connect` or `askShare` obtained goes to the shell, which owns it from then on;
// one that arrives after the page went away is ended and disposed.
void DevicesPage::handOver(QPointer<DevicesPage> self, QPointer<Workspace> w,
                           RemoteSession* session, const std::string& deviceId) {
    if (!session)
        return;
    if (!self || self->_disposed) {
        unattended::discardSession(session);
        return;
    }
    if (self->_in.onSession)
        self->_in.onSession(session);
    if (w)
        w->watchDeviceThumbnail(deviceId, session);
}

QCoro::Task<void> DevicesPage::connect(std::string deviceId) {
    QPointer<DevicesPage> self = this;
    Work work = [self, deviceId]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        if (self->inSession())
            throw std::runtime_error("End the current session first.");
        QPointer<Workspace> w = self->_workspace;
        const auto userId = w->userId;
        const std::string server = w->api.baseAddress;
        const auto header = w->api.workspaceHeader;
        const bool confirmed = co_await AppLock::instance().confirm(QString::fromUtf8(kConfirmReason));
        if (!confirmed || !self)
            co_return;
        co_await self->closePreview();
        auto cancelled = [self, w, userId, server, header] {
            return !self || self->_disposed || self->inSession() || !w || w->switching ||
                   w->api.baseAddress != server || w->api.workspaceHeader != header ||
                   w->userId != userId;
        };
        auto recovering = [self] {
            if (self)
                self->showNotice(zorv::tr(self->arabic(), "Connection interrupted. Reconnecting…",
                                          "انقطع الاتصال. جارٍ إعادة الاتصال…"));
        };
        RemoteSession* session = nullptr;
        std::exception_ptr failure;
        bool busyHost = false;
        // The host takes up to its poll interval to answer, and the session then sets up:
        // the row says what is going on meanwhile.
        self->_connecting = deviceId;
        self->rebuild();
        auto done = qScopeGuard([self] {
            if (self && self->_connecting) {
                self->_connecting.reset();
                self->rebuild();
            }
        });
        try {
            session = co_await connectUnattended(w->api, deviceId, cancelled, recovering,
                                                 self ? self->_in.addresses
                                                      : webrtc::AddressPolicy::AllInterfaces);
        } catch (const ApiException& e) {
            failure = std::current_exception();
            busyHost = e.code == std::optional<std::string>("unattended_host_busy");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (busyHost && !cancelled()) {
                try {
                    co_await w->refresh();
                } catch (...) {
                }
                if (cancelled())
                    co_return;
                // The user's own session is what keeps the host busy: nothing to say.
                for (const Json& open : w->openViewerSessions())
                    if (json::string(open, "device") == deviceId)
                        co_return;
            } else if (busyHost) {
                co_return;
            }
            std::rethrow_exception(failure);
        }
        handOver(self, w, session, deviceId);
    };
    co_await run(std::move(work));
}

QCoro::Task<void> DevicesPage::askShare(Json row) {
    QPointer<DevicesPage> self = this;
    Work work = [self, row]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        if (self->inSession())
            throw std::runtime_error("End the current session first.");
        co_await self->closePreview();
        if (!self)
            co_return;
        self->showNotice(zorv::tr(self->arabic(), "Asked. Waiting for an answer on %1.",
                                  "تم الطلب. بانتظار الرد من %1.")
                             .arg(nameOf(row)));
        QPointer<Workspace> w = self->_workspace;
        const std::string id = json::string(row, "id").value_or("");
        auto cancelled = [self] { return !self || self->_disposed; };
        RemoteSession* session = nullptr;
        try {
            session = co_await askToShare(w->api, id, cancelled);
        } catch (const ShareAskDeclined&) {
            throw std::runtime_error("The host declined the request.");
        } catch (const ShareAskExpired&) {
            if (!self || self->_disposed)
                co_return;
            throw std::runtime_error("The host did not reply within two minutes.");
        }
        handOver(self, w, session, id);
    };
    co_await run(std::move(work));
}

QCoro::Task<void> DevicesPage::wake(Json row) {
    QPointer<DevicesPage> self = this;
    Work work = [self, row]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        QPointer<Workspace> w = self->_workspace;
        const std::string id = json::string(row, "id").value_or("");
        const Workspace::WakeResult result = co_await w->wakeDevice(id);
        if (!self || self->_disposed)
            co_return;
        const bool ar = self->arabic();
        const QString relay = QString::fromStdString(result.relay.value_or(""));
        if (!result.relay)
            self->showNotice(zorv::tr(ar, "Wake requested. Waiting for the computer to come online.",
                                      "تم طلب الإيقاظ. بانتظار أن يصبح الحاسوب متصلًا."));
        else if (result.confirmed)
            self->showNotice(zorv::tr(ar, "Sent through %1. A computer can take a minute or two to wake.",
                                      "تم الإرسال عبر %1. قد يستغرق إيقاظ الحاسوب دقيقة أو دقيقتين.")
                                 .arg(relay));
        else
            self->showNotice(zorv::tr(ar, "Wake requested through %1. Waiting for the computer to come online.",
                                      "تم طلب الإيقاظ عبر %1. بانتظار أن يصبح الحاسوب متصلًا.")
                                 .arg(relay));
        // On the monotonic clock: a step of the wall clock neither ends nor stretches the watch.
        const std::int64_t deadline = monotonicNowMs() + kWakeWatchMs;
        auto& waking = self->_waking;
        std::erase_if(waking, [&](const auto& entry) { return entry.first == id; });
        waking.emplace_back(id, deadline);
        if (!self->_wakeTimer)
            self->armWakeTimer();
        self->rebuild();
    };
    co_await run(std::move(work));
}

QCoro::Task<void> DevicesPage::checkWaking() {
    if (_checkingWake || _disposed)
        co_return;
    QPointer<DevicesPage> self = this;
    QPointer<Workspace> w = _workspace;
    _checkingWake = true;
    try {
        co_await w->refresh();
    } catch (...) {
        if (self)
            self->_checkingWake = false;
        co_return;  // retried at the next tick
    }
    if (!self || self->_disposed || !w)
        co_return;
    self->_checkingWake = false;
    const std::int64_t now = monotonicNowMs();
    const bool ar = w->arabic;
    std::vector<std::pair<std::string, std::int64_t>> left;
    for (const auto& [id, deadline] : self->_waking) {
        const Json* device = nullptr;
        for (const Json& row : w->devices)
            if (json::string(row, "id") == id) {
                device = &row;
                break;
            }
        const QString name = device ? nameOf(*device) : QString();
        if (device && json::boolean(*device, "online").value_or(false)) {
            self->showNotice(zorv::tr(ar, "%1 is online.", "%1 متصل الآن.").arg(name));
        } else if (deadline < now) {
            self->_error = zorv::tr(ar,
                                    "Zorv didn’t see %1 come online. Check its power, network "
                                    "connection and Wake-on-LAN settings.",
                                    "لم يرصد Zorv اتصال %1. تحقّق من الطاقة واتصال "
                                    "الشبكة وإعدادات Wake-on-LAN.")
                               .arg(name);
            self->_signInAgain = false;
        } else {
            left.emplace_back(id, deadline);
        }
    }
    self->_waking = std::move(left);
    if (self->_waking.empty())
        self->_wakeTimer.reset();
    self->rebuild();
}

QCoro::Task<void> DevicesPage::restart(std::string deviceId) {
    QPointer<DevicesPage> self = this;
    const bool ar = arabic();
    const bool confirmed = co_await confirmAction(
        this,
        zorv::tr(ar, "The device shows a 30-second countdown first. Anyone using it can cancel, "
                     "and unsaved work may delay it.",
                 "يعرض الجهاز أولًا عدًّا تنازليًا مدته 30 ثانية. يمكن لأي شخص يستخدمه الإلغاء، "
                 "وقد يؤخره العمل غير المحفوظ."),
        zorv::tr(ar, "Restart", "إعادة التشغيل"),
        zorv::tr(ar, "Restart this device?", "هل تريد إعادة تشغيل هذا الجهاز؟"), true);
    if (!confirmed || !self || self->_disposed)
        co_return;
    Work work = [self, deviceId]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->closePreview();
        if (!self)
            co_return;
        co_await requestUnattendedRestart(self->_workspace->api, deviceId);
        if (self && !self->_disposed)
            self->showNotice(zorv::tr(self->arabic(), "The restart countdown has started.",
                                      "بدأ العد التنازلي لإعادة التشغيل."));
    };
    co_await self->run(std::move(work));
}

// ---- the device's record ----

QCoro::Task<void> DevicesPage::toggleFavorite(Json row) {
    QPointer<Workspace> w = _workspace;
    const std::string id = json::string(row, "id").value_or("");
    const bool favorite = json::integer(row, "favorite") == 1;
    Json fields = Json::object();
    fields["favorite"] = !favorite;
    Work work = [w, id, fields]() -> QCoro::Task<void> {
        if (w)
            co_await w->updateDevice(id, fields);
    };
    co_await action(std::move(work));
}

QCoro::Task<void> DevicesPage::setArchived(Json row, bool archive) {
    QPointer<DevicesPage> self = this;
    if (archive) {
        const bool ar = arabic();
        const bool confirmed = co_await confirmAction(
            this,
            zorv::tr(ar, "Archiving keeps this device and its session history. Restore it when "
                         "you want to use it again.",
                     "تحتفظ الأرشفة بهذا الجهاز وسجل جلساته. استعِده عندما تريد استخدامه مرة أخرى."),
            zorv::tr(ar, "Archive device", "أرشفة الجهاز"),
            zorv::tr(ar, "Archive device", "أرشفة الجهاز"), false);
        if (!confirmed || !self || self->_disposed)
            co_return;
    }
    QPointer<Workspace> w = self->_workspace;
    const std::string id = json::string(row, "id").value_or("");
    Json fields = Json::object();
    fields["group"] = archive ? std::string("Archived") : std::string("Personal");
    Work work = [w, id, fields]() -> QCoro::Task<void> {
        if (w)
            co_await w->updateDevice(id, fields);
    };
    co_await self->action(std::move(work));
}

QCoro::Task<void> DevicesPage::confirmedDelete(QString message, QString label, std::string path,
                                               QCoro::Task<void> (Workspace::*reload)()) {
    QPointer<DevicesPage> self = this;
    const bool confirmed = co_await confirmAction(this, message, label, label, true);
    if (!confirmed || !self || self->_disposed)
        co_return;
    QPointer<Workspace> w = self->_workspace;
    Work work = [w, path, reload]() -> QCoro::Task<void> {
        if (!w)
            co_return;
        co_await w->api.request("DELETE", path);
        if (w)
            co_await (w.data()->*reload)();
    };
    co_await self->action(std::move(work));
}

QCoro::Task<void> DevicesPage::removeDevice(Json row) {
    const bool ar = arabic();
    QString message =
        zorv::tr(ar,
                 "Remove %1 from your linked devices? Devices with session or access records can "
                 "be archived to keep their history.",
                 "هل تريد إزالة %1 من أجهزتك المرتبطة؟ يمكن أرشفة الأجهزة التي لها سجلات جلسات أو "
                 "وصول للاحتفاظ بسجلها.")
            .arg(nameOf(row));
    QString label = zorv::tr(ar, "Unlink device", "إلغاء ربط الجهاز");
    std::string path = "/api/devices/" + Api::pathSegment(json::string(row, "id").value_or(""));
    co_await confirmedDelete(std::move(message), std::move(label), std::move(path),
                             &Workspace::refresh);
}

QCoro::Task<void> DevicesPage::revokeStartup(Json row) {
    const bool ar = arabic();
    QString message =
        zorv::tr(ar,
                 "This PC will stop appearing online before Windows sign-in. You can pair the "
                 "startup service again from the PC.",
                 "سيتوقف ظهور هذا الحاسوب متصلًا قبل تسجيل الدخول إلى Windows. يمكنك إقران خدمة "
                 "بدء التشغيل مرة أخرى من الحاسوب.");
    QString label = zorv::tr(ar, "Remove startup access", "إزالة الوصول عند بدء التشغيل");
    std::string path = "/api/devices/" +
                       Api::pathSegment(json::string(row, "id").value_or("")) +
                       "/startup-presence";
    co_await confirmedDelete(std::move(message), std::move(label), std::move(path),
                             &Workspace::refreshDeviceStatuses);
}

QCoro::Task<void> DevicesPage::editDevice(Json row) {
    QPointer<DevicesPage> self = this;
    QPointer<Workspace> w = _workspace;
    const bool ar = arabic();
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    auto* nameLabel = plainLabel(zorv::tr(ar, "Device name", "اسم الجهاز"));
    auto* name = new QLineEdit(QString::fromStdString(json::string(row, "name").value_or("")));
    name->setMaxLength(100);
    name->setAccessibleName(nameLabel->text());
    auto* groupLabel = plainLabel(zorv::tr(ar, "Group", "المجموعة"));
    auto* group =
        new QLineEdit(QString::fromStdString(json::string(row, "group_name").value_or("")));
    group->setMaxLength(100);
    group->setAccessibleName(groupLabel->text());
    auto* notice = new InlineNotice({}, true);
    notice->hide();
    layout->addWidget(nameLabel);
    layout->addWidget(name);
    layout->addWidget(groupLabel);
    layout->addWidget(group);
    layout->addWidget(notice);
    layout->addStretch(1);
    auto* cancel = new QPushButton(zorv::tr(ar, "Cancel", "إلغاء"));
    cancel->setProperty("zorvButton", QStringLiteral("text"));
    auto* save = new QPushButton(zorv::tr(ar, "Save changes", "حفظ التغييرات"));
    save->setProperty("zorvButton", QStringLiteral("filled"));
    auto* panel = new ToolPanel(zorv::tr(ar, "Rename device", "إعادة تسمية الجهاز"), body,
                                {cancel, save}, 440, 480);
    QObject::connect(name, &QLineEdit::returnPressed, group, [group] { group->setFocus(); });
    QPointer<DialogRoute> route = ToolPanel::open(this, panel);
    QObject::connect(cancel, &QPushButton::clicked, panel, [route] {
        if (route)
            route->close();
    });
    auto saving = std::make_shared<bool>(false);
    // "Save changes" does nothing while another workspace action runs, so it is not offered then.
    auto sync = [save, cancel, name, group, saving, w, ar] {
        const bool busy = *saving;
        save->setText(busy ? zorv::tr(ar, "Saving…", "جارٍ الحفظ…")
                           : zorv::tr(ar, "Save changes", "حفظ التغييرات"));
        save->setEnabled(!busy && w && !w->busy);
        cancel->setEnabled(!busy);
        name->setEnabled(!busy);
        group->setEnabled(!busy);
    };
    sync();
    if (w)
        QObject::connect(w, &Workspace::changed, panel, sync);
    const std::string id = json::string(row, "id").value_or("");
    QObject::connect(save, &QPushButton::clicked, panel, [=] {
        const QString newName = name->text().trimmed();
        const QString newGroup = group->text().trimmed();
        QString problem;
        if (newName.isEmpty())
            problem = zorv::tr(ar, "Enter a device name.", "أدخل اسم الجهاز.");
        else if (newGroup.isEmpty())
            problem = zorv::tr(ar, "Enter a group.", "أدخل مجموعة.");
        notice->setVisible(!problem.isEmpty());
        notice->setMessage(problem);
        if (!problem.isEmpty() || !w)
            return;
        *saving = true;
        sync();
        auto store = [](QPointer<Workspace> w, std::string id, Json fields,
                        QPointer<DialogRoute> route, QPointer<InlineNotice> notice,
                        std::shared_ptr<bool> saving, std::function<void()> sync,
                        bool ar) -> QCoro::Task<void> {
            Workspace::Action update = [w, id, fields]() -> QCoro::Task<void> {
                if (w)
                    co_await w->updateDevice(id, fields);
            };
            const bool ok = w ? co_await w->run(std::move(update)) : false;
            if (!route || route->isClosed())
                co_return;
            if (ok) {
                route->close();
                co_return;
            }
            *saving = false;
            sync();
            if (notice) {
                notice->setVisible(w && w->error.has_value());
                if (w && w->error)
                    notice->setMessage(errorText(*w->error, ar));
            }
        };
        Json fields = Json::object();
        fields["name"] = newName.toStdString();
        fields["group"] = newGroup.toStdString();
        async::spawn(store(w, id, std::move(fields), route, notice, saving, sync, ar),
                     "rename device");
    });
    if (route)
        co_await route->closed();
    Q_UNUSED(self);
}

QCoro::Task<void> DevicesPage::setWake(bool value, bool relay) {
    if (_savingWake || !_workspace)
        co_return;
    QPointer<DevicesPage> self = this;
    QPointer<Workspace> w = _workspace;
    _savingWake = true;
    _wakeError.reset();
    rebuild();
    std::optional<bool> stored;
    try {
        if (relay) {
            co_await w->setWakeRelayEnabled(value);
        } else {
            stored = co_await w->setWakeEnabled(value);
        }
    } catch (...) {
        if (self && !self->_disposed)
            self->_wakeError = errorText(std::current_exception(), self->arabic());
    }
    if (!self || self->_disposed)
        co_return;
    self->_savingWake = false;
    if (stored == false)
        self->_wakeError = zorv::tr(self->arabic(),
                                    "Zorv could not read this computer's network card address.",
                                    "تعذّر على Zorv قراءة عنوان بطاقة الشبكة في هذا الحاسوب.");
    self->rebuild();
}

// ---- the preview panel ----

bool DevicesPage::previewStale(const std::shared_ptr<int>& token,
                               const std::optional<std::string>& workspaceId) const {
    return _disposed || !_workspace || _previewToken != token ||
           _workspace->api.workspaceHeader != workspaceId || _workspace->switching || inSession();
}

void DevicesPage::openPreview(std::string deviceId) {
    if (_previewDevice || inSession() || !_workspace || _workspace->switching)
        return;
    auto token = std::make_shared<int>(0);
    _previewToken = token;
    _previewDevice = deviceId;
    _previewError.reset();
    rebuild();
    const auto workspaceId = _workspace->api.workspaceHeader;
    QPointer<DevicesPage> self = this;
    auto load = std::make_shared<async::Shared<void>>(
        [self, deviceId, token, workspaceId]() -> QCoro::Task<void> {
            co_await loadPreview(self, deviceId, token, workspaceId);
        });
    _previewLoad = load;
    auto drive = [](QPointer<DevicesPage> self,
                    std::shared_ptr<async::Shared<void>> load) -> QCoro::Task<void> {
        co_await load->get();
        if (self && self->_previewLoad == load)
            self->_previewLoad.reset();
    };
    async::spawn(drive(self, load), "preview load");
}

QCoro::Task<void> DevicesPage::loadPreview(QPointer<DevicesPage> self, std::string deviceId,
                                           std::shared_ptr<int> token,
                                           std::optional<std::string> workspaceId) {
    auto stale = [self, token, workspaceId] {
        return !self || self->previewStale(token, workspaceId);
    };
    try {
        const bool confirmed =
            co_await AppLock::instance().confirm(QString::fromUtf8(kConfirmReason));
        if (stale())
            co_return;
        if (!confirmed) {
            self->_previewDevice.reset();
            self->_previewToken.reset();
            self->rebuild();
            co_return;
        }
        Api& api = self->_workspace->api;
        const auto addresses = self->_in.addresses;
        std::optional<DevicePreview> preview =
            co_await requestDevicePreview(api, deviceId, stale, workspaceId, addresses);
        if (!preview)
            co_return;
        if (stale()) {
            co_await stopPreview(*preview);
            co_return;
        }
        self->_preview = preview;
        self->rebuild();
        self->_workspace->watchDeviceThumbnail(deviceId, preview->session);
    } catch (...) {
        if (!stale()) {
            self->_previewError = errorText(std::current_exception(), self->arabic());
            self->rebuild();
        }
    }
}

QCoro::Task<void> DevicesPage::stopPreview(DevicePreview preview) {
    QPointer<RemoteSession> session = preview.session;
    auto end = [](QPointer<RemoteSession> session) -> QCoro::Task<void> {
        try {
            if (session)
                co_await session->end();
        } catch (...) {
        }
    };
    std::vector<QCoro::Task<void>> both;
    both.push_back(end(session));
    both.push_back(preview.revoke());
    try {
        co_await async::whenAll(std::move(both));
    } catch (...) {
    }
    if (session) {
        session->dispose();
        session->deleteLater();
    }
}

QCoro::Task<void> DevicesPage::closePreview(bool update) {
    if (!_previewDevice)
        co_return;
    QPointer<DevicesPage> self = this;
    std::optional<DevicePreview> running = std::move(_preview);
    std::shared_ptr<async::Shared<void>> load = std::move(_previewLoad);
    _preview.reset();
    _previewLoad.reset();
    _previewToken.reset();
    _previewDevice.reset();
    _previewError.reset();
    if (update)
        rebuild();
    else if (_panel)
        _panel->update(arabic(), std::nullopt, nullptr);  // lets go of the session at once
    if (running)
        co_await stopPreview(*running);
    if (load)
        co_await load->get();
}

}  // namespace zorv
