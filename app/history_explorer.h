// "All activity" and "Find older sessions": the server's history paged behind opaque cursors,
// narrowed by a search, a date range and (for sessions) a status, with the page on screen
// exported as JSON.
#pragma once

#include <QDate>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/history_query.h"

class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

class DialogRoute;

namespace zorv {

class Api;

class HistoryExplorer : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    HistoryExplorer(Api& api, bool arabic, bool audit, bool canExport, QWidget* parent = nullptr);

    // Opens the explorer over the window of `context` and loads the newest page.
    static DialogRoute* open(QWidget* context, Api& api, bool arabic, bool audit, bool canExport);

    QCoro::Task<void> fetch();
    QCoro::Task<void> apply();
    QCoro::Task<void> chooseDates();
    QCoro::Task<void> exportPage();
    QString shortDate(QDate date) const;

    void setRange(std::optional<std::pair<QDate, QDate>> range) { _range = std::move(range); }
    const std::vector<Json>& rows() const { return _rows; }
    int pageNumber() const { return int(_cursors.size()); }
    bool loading() const { return _loading; }
    const std::optional<QString>& error() const { return _error; }
    history::Query query() const;

private:
    void build();
    void refresh();
    void list();

    Api* _api;
    bool _arabic, _audit, _canExport;
    std::vector<std::optional<QString>> _cursors{std::nullopt};
    std::vector<Json> _rows;
    std::optional<std::pair<QDate, QDate>> _range;
    QString _status = QStringLiteral("all");
    QString _applied;
    std::optional<QString> _next;
    std::optional<QString> _error;
    bool _loading = true;
    std::string _listKey;

    QLineEdit* _search;
    QToolButton* _searchButton;
    QPushButton* _dates;
    QWidget* _rangeChip;
    QPushButton* _rangeText;
    QToolButton* _rangeClear;
    std::vector<QPushButton*> _statusChips;
    QVBoxLayout* _listBox;
    QWidget* _listContent = nullptr;
    QPushButton *_newer, *_older, *_export = nullptr;
};

}  // namespace zorv
