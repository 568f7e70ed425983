// The session screen's choosers and its connection details: one option picker (a dialog over
// the window, awaited until it closes, never a nested event loop), and the "Connection details"
// panel with its copy and save actions.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/session_status.h"

class DialogRoute;
class QWidget;
class ToolPanel;

namespace zorv {

struct PickEntry {
    QString label;
    QString hint;  // empty: none
};

// Opens the picker over the window of `context`; the chosen index, or none when dismissed.
QCoro::Task<std::optional<int>> pickIndex(QWidget* context, QString title,
                                          std::vector<PickEntry> options, int selected);

// The generic form: values compared by equality.
template <typename T>
QCoro::Task<std::optional<T>> pickOption(QWidget* context, QString title,
                                         std::vector<std::pair<T, QString>> options, T selected,
                                         std::optional<std::map<T, QString>> hints = std::nullopt) {
    std::vector<PickEntry> entries;
    int selectedIndex = -1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        PickEntry e{options[i].second, {}};
        if (hints) {
            if (auto it = hints->find(options[i].first); it != hints->end()) {
                e.hint = it->second;
            }
        }
        if (options[i].first == selected) {
            selectedIndex = int(i);
        }
        entries.push_back(std::move(e));
    }
    const std::optional<int> index =
        co_await pickIndex(context, std::move(title), std::move(entries), selectedIndex);
    if (!index || *index < 0 || *index >= int(options.size())) {
        co_return std::nullopt;
    }
    co_return options[std::size_t(*index)].first;
}

// The "Connection details" panel: the lines, the security code line (left to right) when
// there is a code, the note, and Close, "Copy troubleshooting prompt", "Save report".
ToolPanel* makeConnectionDetails(const ConnectionFacts& facts,
                                 const std::optional<std::string>& securityCode, bool arabic,
                                 std::function<void()> saveReport);

}  // namespace zorv
