// The probe's anytime-access commands: connect, a timed preview, the stored thumbnails and the
// device access model.
#pragma once

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {
class Workspace;
}  // namespace zorv

namespace probe {

// Whether the commands need a renderer (and so a QApplication, offscreen).
bool needsRenderer(const std::vector<std::string>& commands);
void setLoopback(bool on);

// None when `name` is no anytime-access command; else its result.
QCoro::Task<std::optional<nlohmann::ordered_json>> runUnattended(zorv::Workspace& w,
                                                                 std::string name,
                                                                 std::vector<std::string>& args,
                                                                 std::size_t& i);

}  // namespace probe
