// One call to the loaded app of a running zorv_remote through the program's test hook (the
// socket ZORV_TEST_CHANNEL names): a JSON line out, a JSON line back.
#pragma once

#include <QString>

#include <string>

#include "common/codec.h"

namespace zorv::test {

// Connects (retrying while the program starts) and waits up to `timeoutMs` for the reply; an
// error reply "NO_HOOK" or "BAD_REPLY" when the hook is not there or answers nonsense.
codec::Reply callAppThroughHook(const QString& hookPath, const std::string& method,
                                int timeoutMs = 10000);

}  // namespace zorv::test
