// A session page's named parts, looked up as the page holds them: whether one shows within the
// page (whether or not the window is on screen) and the text of a label or button.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace zorv::test {

inline bool shown(QWidget* page, const char* name) {
    auto* w = page->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisibleTo(page);
}

inline QString textOf(QWidget* page, const char* name) {
    auto* w = page->findChild<QWidget*>(QString::fromLatin1(name));
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        return button->text();
    }
    return {};
}

}  // namespace zorv::test
