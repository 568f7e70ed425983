// Unguessable texts the server hands out: tickets, tokens, codes and ids.
#pragma once

#include <string>

namespace zorv::devserver {

// `bytes` bytes from the system's secure generator, in base64url without padding.
std::string randomText(int bytes);

}  // namespace zorv::devserver
