// The Sessions page: the workspace's sessions with search and filters, notes, ends, the export,
// the history explorer and the support desk.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class PageBody;
class PageHeading;
class RowGroup;

namespace zorv {

class Workspace;
class SignInRequired;

// Whether the signed-in user may manage a session row (its note and its end).
bool mayManageSession(const Workspace& workspace, const nlohmann::ordered_json& session);
bool activeSessionStatus(const std::string& status);

class SessionsPage : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    SessionsPage(Workspace& workspace, std::function<void(bool signUp)> authDialog,
                 QWidget* parent = nullptr);

    QCoro::Task<void> loadHelped();
    QCoro::Task<void> endSession(Json session);
    QCoro::Task<void> editNote(Json session);
    // The rows that pass the filter and the search.
    std::vector<Json> shownRows() const;

    const std::vector<Json>& helped() const { return _helped; }
    QString filter() const { return _filter; }
    void setFilter(const QString& key);
    QLineEdit* searchField() const { return _search; }

private:
    void build();
    void refresh();
    void refreshRows();

    QPointer<Workspace> _workspace;
    std::function<void(bool)> _authDialog;
    std::vector<Json> _helped;
    QString _filter = QStringLiteral("all");
    std::string _rowsKey;

    SignInRequired* _signedOut;
    PageBody* _body;
    PageHeading* _heading;
    QPushButton *_support, *_export;
    QWidget* _filters;
    QLineEdit* _search;
    QToolButton* _clearSearch;
    std::vector<QPushButton*> _chips;
    QVBoxLayout* _rowsBox;
    QWidget* _rowsContent = nullptr;
    QPushButton* _older;
};

}  // namespace zorv
