// Small views that help the host decide whom to let in: what an AI agent that asks to join may
// do and for how long (`AgentModeChoice`), and the server's caution about the other party's
// account (`SignalNotice`). They talk to nobody: choices go back through a callback.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/widgets.h"

class QButtonGroup;
class QLabel;
class QPushButton;

namespace zorv {

// The notice's text and tone for an abuse signal ({"level", "reasons"}), or none when there is
// nothing to say: a level other than "caution" or "high", or "caution" without a known reason.
// "reasons" that is not a list counts as an empty one.
struct SignalNoticeText {
    QString text;
    ZorvTone tone;
};
std::optional<SignalNoticeText> signalNoticeText(const nlohmann::ordered_json& signal, bool arabic);

// An inline notice of the signal; hidden (taking no space) when there is nothing to say.
class SignalNotice : public InlineNotice {
    Q_OBJECT
public:
    explicit SignalNotice(QWidget* parent = nullptr);
    void setSignal(const nlohmann::ordered_json& signal, bool arabic);
};

// "Supervised" or "Full control" for 15, 30 or 60 minutes. Starts at supervised, 15, whatever
// the agent asked for, and reports that first choice once when first shown; every change is
// reported with both values, the mode first. Going back to supervised keeps the minutes.
class AgentModeChoice : public QWidget {
    Q_OBJECT
public:
    using Changed = std::function<void(const std::string& mode, int minutes)>;
    AgentModeChoice(const std::string& requestedMode, bool arabic, Changed onChanged,
                    QWidget* parent = nullptr);
    const std::string& mode() const { return _mode; }
    int minutes() const { return _minutes; }
    void choose(const std::string& mode);
    void chooseMinutes(int minutes);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    std::string _requested;
    bool _arabic;
    Changed _onChanged;
    std::string _mode = "supervised";
    int _minutes = 15;
    bool _reported = false;
    QLabel* _asks;
    QLabel* _title;
    QPushButton* _supervised;
    QPushButton* _full;
    QLabel* _description;
    QWidget* _duration;
    QLabel* _durationTitle;
    QPushButton* _chips[3];
};

}  // namespace zorv
