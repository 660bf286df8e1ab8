#pragma once
// Edits one member of a serialised JSON object in place, without decoding the document: held
// events are summarised by changing a few members of their text rather than rebuilding records.
//
//   json::SetRaw(doc, "ostrel.repeat.count", "4");
//
// A path is a chain of member names joined by dots ("event.start", "@timestamp"); a name that
// itself holds a dot cannot be addressed. When the member exists, its value is replaced where it
// stands, the other bytes untouched. When it does not, it is appended at the end of the enclosing
// object, together with every missing parent object: setting "ostrel.repeat.count" in a document
// without "ostrel" appends "ostrel":{"repeat":{"count":4}} as the document's last member. With
// duplicate names the first one is edited.
//
// The document is scanned, not validated: malformed text gives an error or an edit of the text as
// it stands, never a read outside it. The scan keeps no stack, so nesting depth costs nothing.
//
// Thread-safety: the function keeps no state.

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel::json {

// Sets the member at `path` of the JSON object `doc` to `value`, which must be complete JSON text
// (a quoted string, a number, ...); it is inserted as given. Errors (doc left unchanged): an empty
// path or path member, a document that is not an object, a parent on the path that is not an
// object, text that ends early or holds an unexpected character where a member should be.
[[nodiscard]] core::Error SetRaw(std::string& doc, std::string_view path, std::string_view value);

}  // namespace ostrel::json
