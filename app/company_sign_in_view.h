// The "Company sign-in" card's SAML pane and its dialog, and the directory-group role mappings.
// Only the owner changes them; every write runs through the recent sign-in retry.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class InlineNotice;
class StatusPill;

namespace zorv {

class Workspace;

// The text a SAML save sends, keys in the server's order; the next certificate only when set.
nlohmann::ordered_json samlBody(const QString& entity, const QString& url, const QString& certificate,
                                const QString& next, bool enabled, bool enforced);

class SamlPane : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    explicit SamlPane(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> edit();
    QCoro::Task<void> remove();
    const std::optional<Json>& settings() const { return _settings; }
    bool busy() const { return _busy; }

private:
    void refresh();
    QPointer<Workspace> _workspace;
    std::optional<Json> _settings;
    std::optional<QString> _error;
    bool _busy = false;
    StatusPill* _pill;
    InlineNotice* _notice;
    QWidget* _addresses;
    QVBoxLayout* _addressBox;
    std::string _addressKey;
    QPushButton *_edit, *_remove;
};

// The chooser value of a group row: "custom:" + id, "role:" + role, or the empty text.
std::string mappingOf(const nlohmann::ordered_json& group);

class DirectoryGroupsPane : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    explicit DirectoryGroupsPane(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> setMapping(Json group, std::string value);
    QCoro::Task<void> setDefaultRole(std::string role);
    const std::optional<std::vector<Json>>& groups() const { return _groups; }
    bool busy() const { return _busy; }

private:
    QCoro::Task<void> change(std::string method, std::string path, std::optional<Json> body);
    void refresh();
    QPointer<Workspace> _workspace;
    std::optional<std::vector<Json>> _groups;
    std::vector<Json> _roles;
    std::string _defaultRole = "technician";
    std::optional<QString> _error;
    bool _busy = false;
    std::string _choosersKey;
    QWidget* _content;
    InlineNotice* _notice;
    InlineNotice* _loadError;
    QComboBox* _default;
    QVBoxLayout* _groupBox;
    QLabel* _noGroups;
    std::vector<QComboBox*> _choosers;
};

}  // namespace zorv
