// Two-step sign-in of an account: its authenticator secret ("mfaSecret", base32) and its
// recovery codes, shared by the sign-in challenge, the enrolment routes and the step-up.
#pragma once

#include "state.h"

#include <string>

namespace zorv::devserver {

// A TOTP of the account's "mfaSecret" (one step of drift either side), or, when
// `recoveryAllowed`, one of its unused "recoveryCodes" (24 hex characters, either case), which
// is then used up. False for an account without a secret.
bool acceptAuthenticatorCode(Json& account, const std::string& code, bool recoveryAllowed = true);

// The account row's "mfaEnabled" is the boolean true.
bool mfaEnabled(const Json& account);

}  // namespace zorv::devserver
