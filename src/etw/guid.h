#pragma once
// GUID text forms used in messages, session names and recorded events.

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/etw/etw_api.h"

namespace ostrel::etw {

using Guid = platform::etw::Guid;

// Braces, upper-case hexadecimal, 8-4-4-4-12 groups: {3D6FA8D0-FE05-11D0-9DDA-00C04FD7BA7C}.
std::string GuidString(const Guid& guid);
// Accepts the 36-character form in either case, with or without braces.
core::Result<Guid> ParseGuid(std::string_view text);

}  // namespace ostrel::etw
