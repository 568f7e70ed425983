// The gallery's entries for the session screen's keyboard and quick menu.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <map>

namespace zorv::gallery {

// Name to maker; the makers read `arabic` when they run.
std::map<QString, std::function<QWidget*()>> sessionMakers(const bool& arabic);

}  // namespace zorv::gallery
