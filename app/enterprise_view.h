// The "Company sign-in" card's Microsoft Entra settings and the SCIM directory connection with
// its one-time directory key.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class InlineNotice;
class StatusPill;
class LoadingState;
class ErrorState;

namespace zorv {

class Workspace;

// A Microsoft organisation id: a GUID in 8-4-4-4-12 hexadecimal groups, no braces.
bool validTenant(const QString& text);

class EnterpriseIdentityPane : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    explicit EnterpriseIdentityPane(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<bool> perform(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> load();
    void accept(const Json& settings);
    QCoro::Task<void> save();
    QCoro::Task<void> credential();
    QCoro::Task<void> disconnect();
    QCoro::Task<void> signInAgain();

    const std::optional<Json>& settings() const { return _settings; }
    bool busy() const { return _busy; }
    QLineEdit* tenantField() const { return _tenant; }
    // The SCIM address given to a company directory.
    QString endpoint() const;

private:
    void refresh();
    QPointer<Workspace> _workspace;
    std::optional<Json> _settings;
    std::optional<QString> _error;
    bool _busy = false;
    LoadingState* _loading;
    ErrorState* _loadError;
    QWidget* _form;
    InlineNotice* _recent;
    QPushButton* _signInAgain;
    InlineNotice* _notice;
    QLineEdit* _tenant;
    QLabel* _tenantError;
    QCheckBox* _enforced;
    QPushButton* _save;
    StatusPill* _pill;
    QWidget* _scim;
    QLabel* _scimText;
    QPushButton *_newKey, *_disconnect;
};

// Shows the directory key once, over the window of `context`; completes when closed.
QCoro::Task<void> showDirectoryKey(QWidget* context, bool arabic, QString endpoint, QString key);

}  // namespace zorv
