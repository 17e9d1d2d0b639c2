// Whether the first bytes of a headerless input are text rather than
// 16-bit samples: the check that refuses a CSV or a log given by mistake
// in place of a signal, and never a signal a user would measure.
#pragma once

#include <cstddef>

namespace tarvik {

// Bytes fewer than this hold too few samples to tell text from a signal:
// such an input is always read as samples.
constexpr size_t kTextLeastBytes = 64;

// True when `bytes` (the first `size` bytes of an input, `look_bytes` being
// how many were asked for) are text: at least kTextLeastBytes long, every
// byte printable ASCII, a blank, a tab, a line end or part of a UTF-8
// sequence (one cut by the end of a full look-ahead counts), at least one
// line end among them, and their whole 16-bit samples taking three values
// or more. A constant level or a square wave of two values is a signal
// whatever its bytes spell: 18 % of the 65,536 constants are two printable
// bytes.
bool looks_like_text(const unsigned char* bytes, size_t size, size_t look_bytes);

}  // namespace tarvik
