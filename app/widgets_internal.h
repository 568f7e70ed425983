// Helpers shared by the widget sources; not part of the widgets' interface.
#pragma once

#include "app/design.h"

#include <QColor>

class QWidget;

namespace zorv::widgets_detail {

const ZorvTheme& theme();
QColor withAlpha(QColor color, double opacity);
// Installs the accessible roles Qt cannot infer from these views' classes (once).
void installAccessibleRoles();
// A live region: tell assistive technology that the text changed.
void announce(QWidget* widget);
void repolish(QWidget* widget);
void paintCard(QWidget* widget, qreal radius);

}  // namespace zorv::widgets_detail
