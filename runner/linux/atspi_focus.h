// The focused element of a program on this desktop, read over the accessibility bus (AT-SPI over
// D-Bus): its role, states and screen extents. The text of a password field is never read; a
// selection only for the element that was asked for.
//
// Every call blocks for at most a quarter second in all; no answer in that time is no element.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "runner/core/desktop_jobs.h"

namespace zorv::runner {

class AtspiFocus {
public:
    static constexpr int kBudgetMs = 250;

    struct Element {
        QString bus;
        QString path;
        std::string roleName;
        bool focused = false;
        bool editable = false;
        bool readOnly = false;
        bool enabled = false;
        // Whether the element is a password field: true or false once the bus told, none
        // when nothing it published tells (its kind is then "unknown", never "editable").
        std::optional<bool> password;
        DesktopRect extents;  // screen pixels

        std::string id() const { return bus.toStdString() + path.toStdString(); }
        // "editable", "protected", "other" or "unknown" (a read-only text field sets
        // `readOnly`).
        std::string kind(bool* readOnlyField) const;
        bool sameAs(const Element& other) const;
    };

    AtspiFocus() = default;
    ~AtspiFocus();

    // Whether the accessibility bus can be reached (asked once, then remembered while it works).
    bool available();
    // The element of the program `pid` that has the keyboard focus.
    std::optional<Element> focused(std::uint32_t pid);
    // The element `id` read again; none when it is gone.
    std::optional<Element> reread(const Element& element);
    // Whether the element named by its id still has the keyboard focus.
    bool stillFocused(const std::string& id);
    // The element's first selected text range; none for a password field, without a
    // selection or when the element has no text interface.
    std::optional<std::string> selectedText(const Element& element);

private:
    bool connect();
    std::optional<Element> read(const QString& bus, const QString& path, int budgetMs);

    std::optional<QDBusConnection> _bus;
    bool _triedAddress = false;
};

}  // namespace zorv::runner
