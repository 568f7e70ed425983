// The Devices page of the shell: the workspace's devices merged with the anytime hosts the
// user holds a grant for, with presence, search and filters; from a row the user connects,
// asks a phone to share, wakes, restarts, renames, archives or unlinks, or watches a live
// view-only preview under the row. Below the list, this computer's wake switches.
//
// The page keeps its widgets and updates them in place whenever the workspace or its
// `DeviceAccess` announces a change; a row is one widget per device id, so typed search text,
// focus and scroll survive. Everything that waits re-checks afterwards that the page still
// lives (`_disposed`), and a preview load its token.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/unattended.h"
#include "webrtc/peer_connection.h"

class EmptyState;
class ErrorState;
class InlineNotice;
class LoadingState;
class PageBody;
class PageHeading;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class RowGroup;
class SectionHeading;

namespace zorv {

class ClockTimer;
class DeviceRowView;
struct DeviceRowFacts;
class DevicePreviewPanel;
class RemoteSession;
class SignInRequired;
class UnattendedAgent;
class Workspace;
enum class Lifecycle;

class DevicesPage : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    struct Inputs {
        UnattendedAgent* agent = nullptr;
        std::function<bool()> inSession;
        std::function<void(RemoteSession*)> onSession;
        std::function<QCoro::Task<void>(bool signUp)> authDialog;
        std::function<void(const QString&)> notice;
        webrtc::AddressPolicy addresses = webrtc::AddressPolicy::AllInterfaces;
    };

    // Waking watch: 120 s per device, one 10 s timer for all.
    static constexpr std::int64_t kWakeWatchMs = 120'000;
    static constexpr std::int64_t kWakeTickMs = 10'000;
    static constexpr std::int64_t kStatusPollMs = 10'000;
    // Rows narrower than this (times the text scale) put the pill and actions on a line below.
    static constexpr int kWideRow = 760;

    DevicesPage(Workspace& workspace, Inputs inputs, QWidget* parent = nullptr);
    ~DevicesPage() override;

    // ---- what the page shows (read by tests and the probe) ----
    std::vector<Json> allDevices() const;
    std::vector<Json> shownDevices() const;
    // The platform a row is named by: this computer's own row names the system it runs on.
    std::string shownPlatform(const Json& row) const;
    const std::string& filter() const { return _filter; }
    QLineEdit* searchField() const { return _search; }
    bool filtersShown() const;
    DeviceAccess& access() const { return *_access; }
    std::optional<std::string> previewDevice() const { return _previewDevice; }
    bool busy() const { return _busy; }
    std::optional<QString> error() const { return _error; }
    const std::vector<std::pair<std::string, std::int64_t>>& waking() const { return _waking; }
    RemoteSession* previewSession() const;

    // ---- operations ----
    void showLocalSettings();
    QCoro::Task<void> refresh();
    QCoro::Task<void> connect(std::string deviceId);
    QCoro::Task<void> askShare(Json row);
    QCoro::Task<void> wake(Json row);
    QCoro::Task<void> restart(std::string deviceId);
    QCoro::Task<void> toggleFavorite(Json row);
    QCoro::Task<void> editDevice(Json row);
    QCoro::Task<void> setArchived(Json row, bool archive);
    QCoro::Task<void> removeDevice(Json row);
    QCoro::Task<void> revokeStartup(Json row);
    QCoro::Task<void> setWake(bool value, bool relay = false);
    void openPreview(std::string deviceId);
    QCoro::Task<void> closePreview(bool update = true);
    QCoro::Task<void> checkWaking();
    void setFilter(const std::string& filter);
    void dispose();

private:
    friend class DeviceRowView;
    using Work = std::function<QCoro::Task<void>()>;

    void build();
    void rebuild();
    DeviceRowFacts facts(const Json& row) const;
    void updateRows(const std::vector<Json>& merged, const std::vector<Json>& shown);
    void updateSettings();
    void lifecycleChanged(Lifecycle state);
    // One-shot clock timers re-armed after each tick.
    void armStatusTimer();
    void armWakeTimer();
    QCoro::Task<void> refreshStartupStatus();
    QCoro::Task<void> run(Work work);
    QCoro::Task<void> action(Work work);
    // Asks to confirm `label` (the button and the title alike) over `message`, then sends
    // DELETE `path` as the page's action and, once it is done, runs `reload` on the workspace.
    QCoro::Task<void> confirmedDelete(QString message, QString label, std::string path,
                                      QCoro::Task<void> (Workspace::*reload)());
    static QCoro::Task<void> loadPreview(QPointer<DevicesPage> self, std::string deviceId,
                                         std::shared_ptr<int> token,
                                         std::optional<std::string> workspaceId);
    static QCoro::Task<void> stopPreview(DevicePreview preview);
    static void handOver(QPointer<DevicesPage> self, QPointer<Workspace> w, RemoteSession* session,
                         const std::string& deviceId);
    bool previewStale(const std::shared_ptr<int>& token,
                      const std::optional<std::string>& workspaceId) const;
    bool inSession() const { return _in.inSession && _in.inSession(); }
    void showNotice(const QString& text);
    bool arabic() const;

    QPointer<Workspace> _workspace;
    Inputs _in;
    bool _disposed = false;

    // ---- state ----
    std::string _filter = "all";
    bool _busy = false;
    std::optional<QString> _error;
    bool _signInAgain = false;
    std::vector<std::pair<std::string, std::int64_t>> _waking;  // id, monotonic deadline
    std::unique_ptr<ClockTimer> _wakeTimer;
    std::unique_ptr<ClockTimer> _statusTimer;
    bool _refreshingStatus = false;
    bool _checkingWake = false;
    bool _savingWake = false;
    std::optional<QString> _wakeError;
    std::optional<std::string> _previewDevice;
    std::shared_ptr<int> _previewToken;
    std::optional<QString> _previewError;
    std::optional<DevicePreview> _preview;
    // The running load of the current opening, awaited by a close.
    std::shared_ptr<async::Shared<void>> _previewLoad;
    DeviceAccess* _access = nullptr;

    // ---- widgets ----
    SignInRequired* _signedOut = nullptr;
    PageBody* _body = nullptr;
    PageHeading* _heading = nullptr;
    QPushButton* _localButton = nullptr;
    QPushButton* _refresh = nullptr;
    QWidget* _filters = nullptr;
    QLineEdit* _search = nullptr;
    QToolButton* _clearSearch = nullptr;
    std::vector<std::pair<std::string, QPushButton*>> _chips;
    InlineNotice* _notice = nullptr;
    QPushButton* _signInAgainButton = nullptr;
    LoadingState* _loadingState = nullptr;
    EmptyState* _nothingMatches = nullptr;
    QPushButton* _clearAll = nullptr;
    EmptyState* _noDevices = nullptr;
    RowGroup* _rows = nullptr;
    std::map<std::string, DeviceRowView*> _rowViews;
    ErrorState* _accessError = nullptr;
    QLabel* _hint = nullptr;
    SectionHeading* _localHeading = nullptr;
    QWidget* _unattendedPane = nullptr;
    QString _unattendedKey;
    UnattendedAgent* _unattendedAgent = nullptr;
    QWidget* _wakeCard = nullptr;
    QCheckBox* _wakeSwitch = nullptr;
    QLabel* _wakeText = nullptr;
    QCheckBox* _relaySwitch = nullptr;
    QLabel* _relayText = nullptr;
    InlineNotice* _wakeNotice = nullptr;
    DevicePreviewPanel* _panel = nullptr;
};

}  // namespace zorv
