// The shell of the signed-in app inside the app-lock gate. For now it shows the loading screen
// until the workspace has started, then who is signed in to which workspace.
#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QStackedLayout;

class Brand;
class LoadingState;

namespace zorv {

class Workspace;

class WorkspaceView : public QWidget {
    Q_OBJECT

public:
    explicit WorkspaceView(Workspace& workspace, QWidget* parent = nullptr);

    // Whether the loading screen is shown (until the workspace has started).
    bool loading() const;
    QLabel* statusLabel() const { return _status; }
    QLabel* detailLabel() const { return _detail; }

private:
    void update();

    QPointer<Workspace> _workspace;
    QStackedLayout* _stack;
    LoadingState* _loadingView;
    QWidget* _ready;
    QLabel* _status;
    QLabel* _detail;
};

}  // namespace zorv
