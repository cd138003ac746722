#pragma once
// Text that an agent put in a JSON string reaches the user's terminal through
// our renderers. Control characters in it could clear the screen, set the
// window title or write the clipboard, so every renderer of decoded text
// shows them visibly instead; raw output of an agent is not touched.
#include <string>
#include <string_view>

namespace opforge {

// C0 controls other than tab and line feed, and DEL, in caret notation (ESC
// as "^[", carriage return as "^M", DEL as "^?"); C1 controls (U+0080 to
// U+009F) as "\u0080" to "\u009f". Everything else is kept byte for byte.
std::string with_visible_controls(std::string text);

}  // namespace opforge
