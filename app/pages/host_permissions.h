// Whether this computer can be shared and controlled: the settings page's "This device" card,
// and the home page's banner slot, which has nothing to say on this platform.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include "common/codec.h"

class QLabel;
class QVBoxLayout;
class InlineNotice;
class ListRow;
class StatusPill;

namespace zorv {

class HostPermissionsPane : public QWidget {
    Q_OBJECT
public:
    // One row: granted is none until the first answer.
    struct Permission {
        QString title;
        QString reason;
        std::optional<bool> granted;
        QString grantedLabel;
        QString missingLabel;
    };

    // `framed`: the section heading and the card around the rows (the settings page's form).
    HostPermissionsPane(bool arabic, bool framed, QWidget* parent = nullptr);

    // Reads the permissions once; a late answer after the pane is gone is dropped.
    void check();
    std::vector<Permission> rows() const;
    int checks() const { return _checks; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    bool _arabic;
    bool _framed;
    bool _observing = false;
    int _checks = 0;
    std::optional<codec::Value> _permissions;
    std::optional<QString> _error;
    InlineNotice* _notice;
    QLabel* _about = nullptr;
    QVBoxLayout* _rowsLayout;
    std::vector<ListRow*> _rowViews;
    std::vector<StatusPill*> _pills;
};

// The home page's slot for a permissions banner: an empty box of no size that makes no call.
class HostPermissionsBanner : public QWidget {
    Q_OBJECT
public:
    explicit HostPermissionsBanner(bool arabic, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {0, 0}; }

private:
    bool _arabic;
};

}  // namespace zorv
