// "All tools": every tool the shell offers in three searchable sections. The dialog shows the
// entries that apply to the user and closes with the chosen one; the shell carries it out.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <optional>
#include <vector>

#include "app/widgets.h"

class QLineEdit;
class QVBoxLayout;

namespace zorv {

class Workspace;

enum class WorkspaceTool {
    join,
    devices,
    history,
    support,
    workspaces,
    team,
    plan,
    ai,
    tokens,
    vpn,
    startup,
    connection,
    downloads
};

class WorkspaceToolsDialog : public QWidget {
    Q_OBJECT
public:
    struct Entry {
        WorkspaceTool tool;
        ZorvIcon icon;
        QString title;
        QString description;
    };
    struct Section {
        QString title;
        std::vector<Entry> entries;
    };

    explicit WorkspaceToolsDialog(Workspace& workspace, QWidget* parent = nullptr);
    ~WorkspaceToolsDialog() override;

    // The sections listed for the current query, each with its listed entries.
    std::vector<Section> listed() const;
    void setQuery(const QString& text);
    QLineEdit* searchField() const { return _search; }

Q_SIGNALS:
    void chosen(zorv::WorkspaceTool tool);

private:
    // The entries shown for this user, by section, before the search.
    std::vector<Section> visibleSections() const;
    void buildTools();

    QPointer<Workspace> _workspace;
    QString _query;
    QLineEdit* _search;
    QVBoxLayout* _list;
    QWidget* _listHost;
};

// Opens the dialog over the window of `context` and completes with the chosen tool, or none
// when it was closed.
QCoro::Task<std::optional<WorkspaceTool>> showWorkspaceToolsDialog(QWidget* context,
                                                                   Workspace& workspace);

}  // namespace zorv
