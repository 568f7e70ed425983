// The "Workspace VPN" tool dialog: the state of this computer's tunnel, the gateways it may use
// and, for administrators, gateway registration, device approval and removal with the
// authenticator step-up the server may ask for. The dialog is pinned to the VPN model's scope
// revision it opened with: once the scope changes it shows only that VPN access is unavailable.
//
// The view keeps its widgets and updates them in place on every change of the model or the
// workspace (vpn_view.cpp); the administrator blocks, the add-gateway form and the step-up
// dialog live in vpn_view_admin.cpp.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class DialogRoute;
class InlineNotice;
class ListRow;
class RowGroup;
class StatusPill;
class CopyButton;
class CopyableText;

namespace zorv {

struct TextPair;

// Texts both halves of the dialog show.
namespace vpn_texts {
extern const TextPair kSetupHeading;
extern const TextPair kSetupText;
extern const TextPair kEligibilityUnknown;
}  // namespace vpn_texts

class VpnAccess;
class Workspace;
struct VpnGateway;

// Opens the dialog over the window of `context`. The shell's and the settings page's
// "Workspace VPN" entries call this (shown only while `workspace.vpn().canOpen()`).
DialogRoute* openVpnDialog(QWidget* context, Workspace& workspace);

// The hour and minute of a wall-clock instant in local time, as the "jm" pattern shows them,
// with Latin digits in both languages.
QString shortTime(std::int64_t epochMs, bool arabic);

// The entries' subtitle.
QString vpnSettingsSubtitle(const VpnAccess& vpn, bool arabic);

// The text of a failed VPN change (server codes first, then statuses).
QString vpnError(std::exception_ptr failure, bool arabic);

class VpnDialog : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    explicit VpnDialog(Workspace& workspace, QWidget* parent = nullptr);
    ~VpnDialog() override;

    // The panel's one action ("Refresh"); the panel owns it.
    QPushButton* refreshAction() const { return _refresh; }
    std::int64_t revision() const { return _revision; }
    // The registration token while it is shown here (memory only), else empty.
    bool holdsRegistration() const { return _registration.has_value(); }

    // Asks for the authenticator code over this dialog; true when the server took it. Also the
    // step-up of lease requests.
    QCoro::Task<bool> confirmAuthenticator();

private:
    struct Registration {
        std::string gatewayId;
        std::string token;
    };

    bool _sameScope() const;
    bool _current() const;
    bool _changing() const;
    std::shared_ptr<const VpnGateway> _gateway() const;

    void _build();
    void _update();
    void _scopeChanged();
    void _updateConnection();
    void revealStatus();
    void _updateGateway(const std::shared_ptr<const VpnGateway>& gateway);

    // ---- administration (vpn_view_admin.cpp) ----
    void _buildAdministration(QVBoxLayout* column);
    void _updateAdministration(const std::shared_ptr<const VpnGateway>& gateway);
    void _updateRegistration();
    void _updateManagement(const std::shared_ptr<const VpnGateway>& gateway);
    QCoro::Task<void> _mutate(std::string method, std::string path, QString success);
    // The request, repeated once after a passed step-up; none when the step-up did not pass.
    QCoro::Task<std::optional<Json>> _authorized(std::function<QCoro::Task<Json>()> request);
    QCoro::Task<void> _addGateway();
    QCoro::Task<void> _revokeDevice(std::string deviceId);
    QCoro::Task<void> _removeGateway(std::shared_ptr<const VpnGateway> gateway);

    Workspace& _workspace;
    VpnAccess& _vpn;
    const std::int64_t _revision;
    bool _shown = true;

    std::optional<std::string> _selectedGatewayId;
    std::optional<std::string> _selectedDeviceId;
    std::optional<QString> _changeError;
    std::optional<QString> _changeNotice;
    std::optional<Registration> _registration;
    bool _busy = false;
    bool _showToken = false;

    // ---- widgets ----
    QPushButton* _refresh = nullptr;
    QProgressBar* _progress = nullptr;
    InlineNotice* _loadError = nullptr;
    QLabel* _unavailable = nullptr;
    InlineNotice* _discoveryNotice = nullptr;
    QWidget* _setup = nullptr;
    QWidget* _working = nullptr;
    // connection block
    QWidget* _pillRow = nullptr;
    StatusPill* _pill = nullptr;
    QLabel* _expires = nullptr;
    InlineNotice* _issueNotice = nullptr;
    InlineNotice* _notInstalled = nullptr;
    InlineNotice* _noDevice = nullptr;
    QPushButton* _stop = nullptr;
    // change results
    InlineNotice* _changeErrorNotice = nullptr;
    InlineNotice* _changeNoticeView = nullptr;
    // registration block
    RowGroup* _registrationGroup = nullptr;
    ListRow* _registrationIdRow = nullptr;
    CopyableText* _registrationId = nullptr;
    CopyButton* _registrationIdCopy = nullptr;
    CopyableText* _tokenText = nullptr;
    QPushButton* _showTokenButton = nullptr;
    CopyButton* _tokenCopy = nullptr;
    QPushButton* _doneToken = nullptr;
    // gateway block
    QLabel* _noGateway = nullptr;
    QWidget* _gatewayBlock = nullptr;
    QComboBox* _gatewayList = nullptr;
    std::vector<std::string> _gatewayListIds;
    std::string _gatewayListKey;  // ids, names and the shown one: the list is rebuilt on change
    RowGroup* _details = nullptr;
    CopyableText* _endpoint = nullptr;
    QLabel* _routes = nullptr;
    ListRow* _tunnelRow = nullptr;
    CopyableText* _tunnel = nullptr;
    ListRow* _idRow = nullptr;
    CopyableText* _gatewayIdText = nullptr;
    CopyButton* _gatewayIdCopy = nullptr;
    InlineNotice* _eligibilityNotice = nullptr;
    InlineNotice* _notApproved = nullptr;
    QPushButton* _connect = nullptr;
    // administration
    QPushButton* _addGatewayButton = nullptr;
    QWidget* _management = nullptr;
    QVBoxLayout* _approvedList = nullptr;
    QLabel* _noneApproved = nullptr;
    InlineNotice* _managementEligibility = nullptr;
    QLabel* _noCandidates = nullptr;
    QComboBox* _candidates = nullptr;
    std::vector<std::string> _candidateIds;
    std::string _candidateKey;
    std::string _approvedKey;
    QPushButton* _approve = nullptr;
    QPushButton* _removeGatewayButton = nullptr;
};

// The add-gateway form: checked on Save, sent through the given callback (none: the step-up
// did not pass, the form stays without a message).
class VpnGatewayForm : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using Save = std::function<QCoro::Task<std::optional<Json>>(Json body)>;

    VpnGatewayForm(bool arabic, std::vector<std::string> existing, Save save,
                   QWidget* parent = nullptr);

    // The routes rule: none when valid, else its message.
    static std::optional<QString> validateRoutes(const QString& tunnel, const QString& routes,
                                                 const std::vector<std::string>& existing,
                                                 bool arabic);

Q_SIGNALS:
    // The server's reply, or none for Cancel.
    void finished(std::optional<nlohmann::ordered_json> reply);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QCoro::Task<void> _save();
    void _setSaving(bool saving);

    bool _arabic;
    std::vector<std::string> _existing;
    Save _saveCallback;
    bool _saving = false;
    QProgressBar* _progress;
    InlineNotice* _formError;
    QLineEdit* _name;
    QLineEdit* _endpoint;
    QLineEdit* _key;
    QLineEdit* _tunnel;
    QPlainTextEdit* _routes;
    QLabel* _nameError;
    QLabel* _endpointError;
    QLabel* _keyError;
    QLabel* _tunnelError;
    QLabel* _routesError;
    QPushButton* _cancel;
    QPushButton* _saveButton;
};

// Asks for the six-digit authenticator code and sends it through the callback.
class VpnAuthenticatorDialog : public QWidget {
    Q_OBJECT

public:
    using Verify = std::function<QCoro::Task<void>(std::string code)>;

    VpnAuthenticatorDialog(bool arabic, Verify verify, QWidget* parent = nullptr);
    QLineEdit* codeField() const { return _field; }

Q_SIGNALS:
    void finished(bool passed);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QCoro::Task<void> _verify();
    void _refresh();

    bool _arabic;
    Verify _callback;
    QString _code;
    bool _busy = false;
    QProgressBar* _progress;
    InlineNotice* _error;
    QLineEdit* _field;
    QPushButton* _cancel;
    QPushButton* _confirm;
};

}  // namespace zorv
