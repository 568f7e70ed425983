// "Two-step sign-in": turns the authenticator on (a setup key shown as a QR code of its
// provisioning address and as text, the first code, then the recovery codes until the person
// says they saved them) or off (one code or an unused recovery code).
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QPushButton;
class InlineNotice;
class CopyButton;
class CopyableText;
class LoadingState;
class ErrorState;
class StatusPill;

namespace zorv {

class SupportQrCode;
class Workspace;

// How the setup closed. `done` is the "yes" of a turn-off or of "I saved them" without a new
// token; `signedInAgain` is "I saved them" after the enrol answer's new token was accepted, so
// an opener that signs out must do it with the server call to revoke that token.
enum class AuthenticatorResult { none, done, signedInAgain };

class AuthenticatorView : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    enum class Content { loading, loadError, codes, on, off, setup };

    explicit AuthenticatorView(Workspace& workspace, QWidget* parent = nullptr);

    Content content() const;
    bool busy() const { return _busy; }
    bool enabled() const { return _enabled; }
    bool codeValid() const;
    QString error() const { return _error.value_or(QString()); }
    // The provisioning address of the setup key, "otpauth://totp/...".
    QString scanData() const;
    const std::optional<std::vector<QString>>& recoveryCodes() const { return _recoveryCodes; }

    QLineEdit* codeField() const { return _field; }
    QPushButton* closeButton() const { return _close; }
    QPushButton* mainButton() const { return _main; }
    SupportQrCode* qrCode() const { return _qr; }
    CopyButton* copyCodesButton() const { return _copyCodes; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void finished(zorv::AuthenticatorResult result);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool workspaceRequires() const;
    QCoro::Task<void> work(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> load();
    QCoro::Task<void> start();
    QCoro::Task<void> enable();
    QCoro::Task<void> disable();
    QCoro::Task<void> savedCodes();
    void runMain();
    void build();
    void finish(AuthenticatorResult result);

    QPointer<Workspace> _workspace;
    bool _busy = true;
    bool _enabled = false;
    bool _loaded = false;
    bool _done = false;
    std::optional<Json> _setup;
    std::optional<Json> _signIn;
    std::optional<std::vector<QString>> _recoveryCodes;
    std::optional<QString> _error;
    QString _code;
    bool _fieldShown = false;

    LoadingState* _loading;
    ErrorState* _loadError;
    QWidget* _codesView;
    CopyableText* _codesText;
    CopyButton* _copyCodes;
    QWidget* _onView;
    QLabel* _offText;
    QWidget* _setupView;
    SupportQrCode* _qr;
    CopyableText* _keyText;
    CopyButton* _copyKey;
    QLabel* _fieldLabel;
    QLineEdit* _field;
    InlineNotice* _notice;
    QPushButton* _close;
    QPushButton* _main;
};

// Opens the setup over the window of `context` (a click outside does not close it) and
// completes with how it closed.
QCoro::Task<AuthenticatorResult> openAuthenticatorView(QWidget* context, Workspace& workspace);

}  // namespace zorv
