// The signed-in user's own tools: their data and its deletion (YourDataDialog), the plan and
// usage of the current workspace (PlanUsageDialog), the workspace's plan and invoices
// (BillingPane, inside the data pane) and personal access tokens (ApiTokensDialog).
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/team_settings_view.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class InlineNotice;
class RowGroup;
class ToolPanel;

namespace zorv {

// ---- your data ----

class YourDataDialog : public AdminPane {
    Q_OBJECT

public:
    explicit YourDataDialog(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> cancelDeletion(Json request);
    QCoro::Task<void> deleteAccount();
    // "Delete my account", or "Remove my membership" inside a workspace.
    QString removeButton() const;
    // Inside a workspace (the client sends a workspace header): membership mode.
    bool membership() const;
    QString title() const;

    const std::optional<std::vector<Json>>& requests() const { return _requests; }
    long long graceDays() const { return _graceDays; }

Q_SIGNALS:
    void titleChanged(const QString& title);

protected:
    void refresh() override;

private:
    std::optional<std::vector<Json>> _requests;
    long long _graceDays = 7;
    std::vector<Json> _shown;
    bool _shownMembership = false;
    QLabel* _intro;
    QVBoxLayout* _notices;
    QPushButton* _download;
    QPushButton* _remove;
    std::vector<QPushButton*> _cancelButtons;
};

void openYourData(QWidget* context, Workspace& workspace);

// ---- plan, usage and billing ----

// "2 min 5 sec" (minutes are never turned into hours).
QString duration(double seconds, bool arabic);
// The invoice's amount in its currency's minor unit, then a space and the currency.
QString invoiceAmount(const nlohmann::ordered_json& invoice);
// Decimal places of an ISO 4217 currency's minor unit: 0, 2 or 3.
int currencyDecimals(const std::string& currency);

class PlanUsageView : public QWidget {
    Q_OBJECT

public:
    explicit PlanUsageView(Workspace& workspace, QWidget* parent = nullptr);
    QCoro::Task<void> load();
    void openPricing();
    bool loaded() const { return _plan.has_value(); }
    bool failed() const { return _failure.has_value(); }

private:
    void show(const nlohmann::ordered_json& plan, const nlohmann::ordered_json& plans);
    void clear();

    QPointer<Workspace> _workspace;
    std::optional<nlohmann::ordered_json> _plan;
    std::optional<QString> _failure;
    QVBoxLayout* _layout;
    int _generation = 0;
};

void openPlanUsage(QWidget* context, Workspace& workspace);

class BillingPane : public QWidget {
    Q_OBJECT

public:
    explicit BillingPane(Workspace& workspace, QWidget* parent = nullptr);
    QCoro::Task<void> load();
    const std::optional<nlohmann::ordered_json>& billing() const { return _billing; }

private:
    void show();

    QPointer<Workspace> _workspace;
    std::optional<nlohmann::ordered_json> _billing;
};

// ---- access tokens ----

// The user text of a token scope; an unknown key is returned unchanged.
QString scopeLabel(std::string_view key, bool arabic);

class ApiTokensView : public QWidget {
    Q_OBJECT

public:
    explicit ApiTokensView(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> create();
    QCoro::Task<void> remove(nlohmann::ordered_json token);
    QPushButton* createButton() const { return _create; }
    const std::optional<std::vector<nlohmann::ordered_json>>& tokens() const { return _tokens; }
    const std::optional<QString>& error() const { return _error; }
    bool busy() const { return _busy; }

private:
    void refresh();

    QPointer<Workspace> _workspace;
    std::optional<std::vector<nlohmann::ordered_json>> _tokens;
    std::vector<std::string> _scopes;
    bool _busy = false;
    bool _loading = false;
    std::optional<QString> _error;
    std::vector<nlohmann::ordered_json> _shown;
    InlineNotice* _errorNotice;
    QWidget* _loadingView;
    QLabel* _empty;
    RowGroup* _rows;
    QPushButton* _create;
};

// The two faces of a new token: the form, then the token shown once.
class NewTokenDialog : public QWidget {
    Q_OBJECT

public:
    NewTokenDialog(Workspace& workspace, std::vector<std::string> scopes, QWidget* parent = nullptr);
    QCoro::Task<void> create();
    const std::vector<std::string>& chosen() const { return _chosen; }
    int days() const { return _days; }
    bool tokenShown() const { return _token.has_value(); }
    QLineEdit* nameField() const { return _name; }

Q_SIGNALS:
    void finished(bool issued);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void update();
    void showToken();

    QPointer<Workspace> _workspace;
    std::vector<std::string> _scopes;
    std::vector<std::string> _chosen;
    int _days = 90;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _token;
    QWidget* _form;
    QWidget* _tokenFace = nullptr;
    QLabel* _title;
    QLineEdit* _name;
    std::vector<QCheckBox*> _boxes;
    QComboBox* _lifetime;
    InlineNotice* _errorNotice;
    QPushButton* _cancel;
    QPushButton* _createButton;
    QVBoxLayout* _layout;
};

// Only for a signed-in user whose role is not "viewer".
void openApiTokens(QWidget* context, Workspace& workspace);

}  // namespace zorv
