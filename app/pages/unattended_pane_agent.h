// What the anytime-access pane reads of and asks of the user-mode agent, in one place.
#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/unattended_agent.h"

namespace zorv::pane_agent {

using Approved = UnattendedAgent::DisplayMap;

// Forwards the pane's reads and requests to UnattendedAgent, so the pane depends on these few
// functions instead of the agent's own interface. The read functions return what the agent reports
// at the moment of the call; onChange tells the pane when to read again. Settings gathers one
// complete set of values, which configure passes on in a single call.
struct Settings {
    bool enabled = false;
    std::optional<std::string> display;
    std::optional<Approved> approved;
    std::optional<bool> lockOnEnd;  // none keeps the agent's own value
    bool clipboard = false;
};

inline bool enabled(const UnattendedAgent& agent) {
    return agent.enabled();
}
inline std::optional<std::string> display(const UnattendedAgent& agent) {
    return agent.display();
}
// A null map from the agent becomes nullopt, which stays distinct from an empty map. A non-null
// map is copied, so the result does not follow later changes.
inline std::optional<Approved> approved(const UnattendedAgent& agent) {
    const Approved* map = agent.approved();
    return map ? std::optional<Approved>(*map) : std::nullopt;
}
inline bool lockOnEnd(const UnattendedAgent& agent) {
    return agent.lockOnEnd();
}
inline bool clipboard(const UnattendedAgent& agent) {
    return agent.clipboard();
}
inline bool privilegedHost(const UnattendedAgent& agent) {
    return agent.privilegedHost();
}
inline std::optional<std::string> lastError(const UnattendedAgent& agent) {
    return agent.lastError();
}
inline QObject* notifier(UnattendedAgent& agent) {
    return &agent;
}
// The context bounds the connection: when it or the agent is destroyed, run is no longer called.
inline void onChange(UnattendedAgent& agent, QObject* context, std::function<void()> run) {
    QObject::connect(&agent, &UnattendedAgent::changed, context, std::move(run));
}
// Settings comes by value, so the coroutine frame owns its copy while it is suspended.
inline QCoro::Task<void> configure(UnattendedAgent& agent, Settings s) {
    QCoro::Task<void> storing =
        agent.configure(s.enabled, s.display, s.approved, s.lockOnEnd, s.clipboard);
    co_await std::move(storing);
}
// `configure(false)` with nothing else given.
inline QCoro::Task<void> configureOff(UnattendedAgent& agent) {
    QCoro::Task<void> storing = agent.configure(false);
    co_await std::move(storing);
}

}  // namespace zorv::pane_agent
