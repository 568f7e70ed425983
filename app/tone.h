// The five status tones. Apart from the design, so the label helpers and the models below the
// screens can name a tone without the theme and its widgets.
#pragma once

// Status tones, in their fixed order (index 0 to 4).
enum class ZorvTone { success, warning, danger, info, neutral };
