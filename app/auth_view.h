// The one sign-in dialog: sign in and sign up with a password, the e-mail and authenticator
// codes, password reset, and sign-in with a provider in the system browser.
//
// The dialog holds only what is typed and what is on screen; every server operation is a
// sign-in operation of `Workspace`, which keeps the pending answer that outlives the dialog.
// A step change shows and hides parts of one form, so the typed fields keep their widgets.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/one_time_code.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class InlineNotice;
class Divider;

namespace zorv {

class BrowserSignIn;
class ClockTimer;
class Workspace;

class AuthDialog : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    enum class Step { login, signup, verify, authenticator, forgot, reset, browser };
    using Action = std::function<QCoro::Task<void>()>;

    // Seconds a provider attempt lives when the server names none.
    static constexpr int kAttemptSeconds = 180;
    static constexpr int kPollMs = 2000;
    static constexpr int kResendSeconds = 60;

    AuthDialog(Workspace& workspace, bool signUp, QWidget* parent = nullptr);
    ~AuthDialog() override;

    // Opens a web page; the system browser by default. False when it did not open.
    std::function<bool(const QUrl&)> openUrl;
    // Brings the app's window forward after the browser returned ("shell.show").
    std::function<QCoro::Task<void>()> showWindow;
    // Why the dialog asks, in the language given, when an opener asks for a sign-in again (a
    // write that waits for it); shown under the title.
    void setReason(std::function<QString(bool arabic)> reason);

    Step step() const { return _step; }
    bool busy() const { return _busy; }
    bool pollInFlight() const { return _polling; }
    QString title() const;
    QString subtitle() const;
    QString submitLabel() const;
    QString error() const { return _error.value_or(QString()); }
    QString message() const { return _message.value_or(QString()); }
    int resendSeconds() const { return _resendSeconds; }
    const std::optional<Json>& attempt() const { return _attempt; }
    BrowserSignIn* browserReturn() const { return _receiver.get(); }
    bool browserOpened() const { return _browserOpened; }
    bool attemptEnded() const { return _attemptEnded; }

    QLineEdit* emailField() const { return _email; }
    QLineEdit* passwordField() const { return _password; }
    QLineEdit* nameField() const { return _name; }
    QLineEdit* teamCodeField() const { return _teamCode; }
    QLineEdit* codeField() const { return _code; }
    QLineEdit* authenticatorField() const { return _authCode; }
    QPushButton* submitButton() const { return _submit; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* resendButton() const { return _resend; }

    // The "Cancel" button: abandons the pending answer and any provider attempt.
    QCoro::Task<void> close();
    // Back or Escape: refused while busy, polling or with a provider attempt held (which asks
    // "Cancel signing in?" when neither busy nor polling).
    void back();
    // Whether the window's own back request may dismiss the dialog now.
    bool mayDismiss() const;

Q_SIGNALS:
    // The dialog is done; the route closes. Openers look at `Workspace` afterwards.
    void finished();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    QSize sizeHint() const override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Field;

    std::function<QString(bool arabic)> _reason;

    void buildHeader(QVBoxLayout* column);
    void buildFooter(QVBoxLayout* outer);
    void buildForm(QVBoxLayout* column);
    void buildProviders(QVBoxLayout* column);
    void buildBrowserStep(QVBoxLayout* column);
    void redraw();
    void redrawProviders();
    void redrawBrowserStep();
    void retranslate();

    bool signInCode() const;
    bool shown() const;
    void change(Step step);
    void startCountdown();
    void scheduleCountdown();
    void countdownTick();
    bool validate();
    QCoro::Task<void> perform(Action action);
    QCoro::Task<void> submit();
    QCoro::Task<void> afterAuthentication();
    QCoro::Task<void> requiredEnrollment();
    QCoro::Task<void> policy(QString path);
    QCoro::Task<void> backToSignIn();
    void dispose();
    void finish();

    // Provider sign-in.
    QCoro::Task<void> social(QString provider);
    QCoro::Task<void> launchPairingBrowser();
    QCoro::Task<void> restartPairing();
    QCoro::Task<void> confirmCancelPairing();
    QCoro::Task<void> pollTick();
    QCoro::Task<void> showZorvWindow();
    void startPollTimer();
    void closeBrowserReturn();

    QPointer<Workspace> _workspace;
    Step _step = Step::login;
    bool _busy = false;
    bool _closing = false;
    bool _disposed = false;
    bool _drawn = false;
    bool _enrollAfterDraw = false;
    bool _passwordShown = false;
    bool _teamCodeShown = false;
    std::optional<QString> _error;
    std::optional<QString> _message;
    int _resendSeconds = 0;
    std::unique_ptr<ClockTimer> _resendTimer;

    // Provider attempt.
    std::optional<Json> _attempt;
    std::unique_ptr<BrowserSignIn> _receiver;
    std::unique_ptr<ClockTimer> _pollTimer;
    std::int64_t _deadlineMs = 0;
    bool _polling = false;
    bool _browserOpened = false;
    bool _attemptEnded = false;
    bool _loopback = false;

    // Header.
    QWidget* _headerBox;
    QPushButton* _language;
    QLabel* _title;
    QLabel* _subtitle;
    QScrollArea* _scroll;
    QVBoxLayout* _formColumn = nullptr;
    QVBoxLayout* _resetSlot = nullptr;
    Divider* _divider;

    // Form parts, in their order.
    QWidget* _providerBox;
    QVBoxLayout* _providerButtons;
    QList<QPushButton*> _providerList;
    QLabel* _orLine;
    QStringList _providerNames;
    std::unique_ptr<Field> _nameBox, _emailBox, _passwordBox, _teamBox, _codeBox, _authBox;
    QLabel* _forgotText;
    QPushButton* _forgotLink;
    QPushButton* _teamLink;
    QLabel* _repeatedText;
    QLabel* _sentTo;
    QLabel* _address;
    QPushButton* _resend;
    QLabel* _authText;
    QWidget* _browserBox;
    QLabel* _loopbackText;
    QWidget* _pairingBox;
    QLabel* _pairingTitle;
    QLabel* _pairingCode;
    QLabel* _pairingText;
    QLabel* _waiting;
    bool _waitingAnnounced = false;
    QPushButton* _openBrowser;
    QPushButton* _startAgain;
    InlineNotice* _messageNotice;
    InlineNotice* _errorNotice;
    QPushButton* _switchLink;
    QPushButton* _backLink;
    QWidget* _policyRow;
    QPushButton* _privacy;
    QPushButton* _terms;
    QLineEdit* _name;
    QLineEdit* _email;
    QLineEdit* _password;
    QLineEdit* _teamCode;
    QLineEdit* _code;
    QLineEdit* _authCode;
    QAction* _eye;

    QPushButton* _cancel;
    QPushButton* _submit;
};

// A filled button with the Apple mark before its label: at least 140 by 48, black on a light
// theme and white on a dark one.
class AppleSignInButton : public QPushButton {
    Q_OBJECT
public:
    AppleSignInButton(const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// Opens the sign-in dialog over the window of `context` (a click outside does not close it) and
// completes once it has closed, however it closed. `prepare` may set the dialog's hooks.
QCoro::Task<void> openAuthDialog(QWidget* context, Workspace& workspace, bool signUp = false,
                                 std::function<void(AuthDialog*)> prepare = {});

// A one-time code field: each edit is normalised first, then filtered (`digitsOnly`), then cut
// to `limit`, with the caret at its end, so a pasted "١٢٣ ٤٥٦" keeps all six digits.
void makeCodeField(QLineEdit* field, int limit, bool digitsOnly);
void setCodeFieldLimit(QLineEdit* field, int limit);

}  // namespace zorv
