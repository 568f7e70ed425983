// The session's tool windows that act on the remote computer's data: the "Session clipboard"
// dialog and the "Remote files" browser of the folder the host published.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zorv {

class SegmentedControl;
class SessionModel;

// The host's switch for the helper's clipboard under control, by whether copying is offered.
QString controlClipboardTitle(bool offersControlCopy, bool arabic);

// The dialog's content: the automatic sync and its direction, the control switch, the received
// item, sending the copied text, image or files, copy and paste, and the status line. One
// action at a time; its result stays as the status line.
class ClipboardTools : public QWidget {
    Q_OBJECT
public:
    ClipboardTools(SessionModel* session, bool arabic, std::function<void()> sendFile,
                   QWidget* parent = nullptr);
    void refresh();
    bool busy() const { return _busy; }
    std::optional<QString> message() const { return _message; }

    // Offers the files copied on this device as file transfers, after asking over `context`
    // (or `confirm`, given the "name · size" lines, where a test driver answers for the
    // person); answers the text to show. Temporary copies not offered are discarded on every
    // way out.
    using ConfirmFiles = std::function<QCoro::Task<bool>(QStringList lines)>;
    static QCoro::Task<QString> _offerCopiedFiles(QPointer<QWidget> context,
                                                  QPointer<SessionModel> session, bool arabic,
                                                  ConfirmFiles confirm = {});
    // A wall time (ms) as the local 24-hour "HH:mm".
    static QString _clock(std::int64_t wallMs);

Q_SIGNALS:
    void closeRequested();

private:
    QPushButton* button(const QString& text, const char* name, bool outlined, bool inColumn = true);
    // Runs one action; its answer is an outcome word, or with `localized` the text itself.
    void run(std::function<QCoro::Task<std::string>()> action, bool localized = false);
    QPointer<SessionModel> _session;
    bool _arabic;
    std::function<void()> _sendFile;
    bool _busy = false;
    std::optional<QString> _message;
    QWidget* _syncRow;
    QCheckBox* _syncSwitch;
    QWidget* _controlRow;
    QCheckBox* _controlSwitch;
    QLabel* _controlHint;
    QLabel* _unavailable;
    QLabel* _syncStatus;
    QWidget* _directionRow;
    SegmentedControl* _direction;
    QLabel* _lastSent;
    QLabel* _lastReceived;
    QPushButton* _received;
    QPushButton* _shareItem;
    QPushButton* _sendText;
    QWidget* _filesRow;
    QPushButton* _sendFiles;
    QPushButton* _choose;
    QPushButton* _copy;
    QPushButton* _paste;
    QPushButton* _pasteShortcut;
    QPushButton* _getText;
    QLabel* _status;
};

// The "Remote files" dialog's content: the folders walked into, one page of the current folder,
// and a download of one file through the session's folder requests. One request at a time.
class SharedFolderBrowser : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    SharedFolderBrowser(SessionModel* session, bool arabic, QWidget* parent = nullptr);

    // Asks for the current folder's current page, or downloads the entry `download`.
    void load(std::optional<std::string> download = std::nullopt);
    void refresh();
    int page() const { return _page; }
    bool loading() const { return _loading; }
    bool failed() const { return _failed; }
    // The names of the folders walked into, the root first.
    QStringList pathNames() const;
    // Goes into a folder entry or back to the parent; both start at page 0.
    void enter(const std::string& id, const QString& name);
    void up();
    // Whether a size fits: not negative, and at most the session's limit capped at 10 GiB.
    static bool sendable(std::int64_t size, std::int64_t sessionLimit);

Q_SIGNALS:
    // A download started; the dialog then closes with true.
    void downloadStarted();

private:
    void showListing();
    QPointer<SessionModel> _session;
    bool _arabic;
    std::vector<std::pair<std::string, QString>> _path;
    int _page = 0;
    bool _loading = true;
    bool _failed = false;
    Json _listing = Json::object();
    int _requestSerial = 0;
    QToolButton* _back;
    QLabel* _folder;
    QStackedWidget* _body;
    QLabel* _ended;
    QWidget* _spinner;
    QPushButton* _retry;
    QLabel* _empty;
    QWidget* _rows;
    QWidget* _pager;
    QPushButton* _previous;
    QLabel* _pageLabel;
    QPushButton* _next;
};

}  // namespace zorv
