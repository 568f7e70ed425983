// "Support requests": the workspace's requests in an open and a closed queue, taken, put back
// and closed by members, and new requests filed from a small form.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QPushButton;
class QToolButton;
class QVBoxLayout;
class InlineNotice;

class DialogRoute;

namespace zorv {

class Workspace;

// Whether most of the text's strong characters read right to left (QString::isRightToLeft
// looks only at the first one).
bool mostlyRightToLeft(const QString& text);

class SupportDesk : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Step = std::function<QCoro::Task<void>()>;

    explicit SupportDesk(Workspace& workspace, QWidget* parent = nullptr);

    // Opens the desk over the window of `context` and loads the open queue.
    static DialogRoute* open(QWidget* context, Workspace& workspace);

    // Runs `first` (when given), then reloads the shown queue; false when `first` failed (its
    // text then in `firstError` when given, else the desk's error).
    QCoro::Task<bool> refresh(Step first = {}, QString* firstError = nullptr);
    QCoro::Task<void> show(bool closed);
    QCoro::Task<void> action(Json request, std::string word);
    QCoro::Task<void> create();

    const std::vector<Json>& rows() const { return _rows; }
    bool closedQueue() const { return _closed; }
    bool busy() const { return _busy; }
    bool loaded() const { return _loaded; }
    const std::optional<QString>& error() const { return _error; }

private:
    QCoro::Task<void> post(Json body);
    static QCoro::Task<std::optional<QString>> fileRequest(QPointer<SupportDesk> self, Json body);
    void build();
    void redraw();
    void list();
    QWidget* row(const Json& request);

    QPointer<Workspace> _workspace;
    bool _arabic;
    std::vector<Json> _rows;
    bool _closed = false;
    bool _busy = false;
    bool _loaded = false;
    std::optional<QString> _error;
    std::map<std::string, bool> _expanded;
    std::string _listKey;

    QPushButton *_openChip, *_closedChip;
    QToolButton* _refresh;
    InlineNotice* _notice;
    QVBoxLayout* _listBox;
    QWidget* _listContent = nullptr;
    QPushButton* _new;
};

}  // namespace zorv
