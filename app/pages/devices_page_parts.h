// The views of the Devices page's rows and of its preview panel (app/pages/devices_page*.cpp).
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class InlineNotice;
class ListRow;
class QLabel;
class QMenu;
class QPushButton;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;
class StatusPill;

namespace zorv {

class DevicesPage;
class DeviceThumbnailTile;
class RemoteSession;
class IconTileHolder;

// The values of one row, worked out afresh on every rebuild.
struct DeviceRowFacts {
    std::string id;
    bool thisDevice = false;
    bool archived = false;
    bool waiting = false;  // the startup service is online, the app is not
    bool online = false;
    std::optional<nlohmann::ordered_json> grant;
    std::optional<nlohmann::ordered_json> host;
    bool reachable = false;
    bool canManage = false;
    bool startupRemovable = false;
    bool waking = false;
};

// The remote screen of a preview: the renderer's frames fitted whole inside a 16:9 frame on
// black with rounded corners, drawn fast, taking no pointer input.
class PreviewPicture : public QWidget {
    Q_OBJECT
public:
    explicit PreviewPicture(QWidget* parent = nullptr);
    void setSession(RemoteSession* session);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 9 / 16; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPointer<RemoteSession> _session;
    QMetaObject::Connection _frames;
};

// The panel under a row: "Live screen preview · View only", a close button, and the waiting
// text, the failure, the end or the picture.
class DevicePreviewPanel : public QWidget {
    Q_OBJECT
public:
    explicit DevicePreviewPanel(std::function<void()> onClose, QWidget* parent = nullptr);
    // error: the panel's failure; session: the live preview or none.
    void update(bool arabic, const std::optional<QString>& error, RemoteSession* session);
    QString stateText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    QLabel* _title;
    QToolButton* _close;
    InlineNotice* _errorNotice;
    QLabel* _waiting;
    PreviewPicture* _picture;
    bool _arabic = false;
    std::optional<QString> _error;
    QPointer<RemoteSession> _session;
    QMetaObject::Connection _changes;
};

// One device row with its actions; the page's rows by device id, updated in place.
class DeviceRowView : public QWidget {
    Q_OBJECT
public:
    DeviceRowView(DevicesPage& page, QWidget* parent = nullptr);
    void update(const nlohmann::ordered_json& row);
    const std::string& deviceId() const { return _id; }
    // Holds the preview panel under the row while it is open.
    void setPanel(QWidget* panel);
    ListRow* listRow() const { return _row; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    QToolButton* iconButton(const QString& name);
    QPushButton* textButton(const QString& name);

    DevicesPage& _page;
    std::string _id;
    nlohmann::ordered_json _data;
    ListRow* _row;
    DeviceThumbnailTile* _tile;
    QWidget* _ownTile;
    QLabel* _details;
    StatusPill* _pill;
    QWidget* _actions;
    QPushButton* _preview;
    QPushButton* _wake;
    QPushButton* _ask;
    QPushButton* _connect;
    QToolButton* _restart;
    QToolButton* _favorite;
    QToolButton* _rename;
    QToolButton* _archive;
    QToolButton* _more;
    QMenu* _menu;
    QVBoxLayout* _outer;
    QPointer<QWidget> _panel;
};

}  // namespace zorv
